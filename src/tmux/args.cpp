// See args.h.
#include "tmux/args.h"

#include <charconv>

namespace kavro::tmux {
namespace {

// Global flag for the commands whose output is parsed: without it a tmux
// client that does not find UTF-8 in LC_ALL, LC_CTYPE or LANG prints every
// non-ASCII byte of a name as '_', and the pane could not be named again.
constexpr const char kUTF8Output[] = "-u";

// Ends tmux's option parsing: whatever follows is an argument even when it
// starts with '-' ("-N5" would otherwise repeat the keys five times).
constexpr const char kEndOfOptions[] = "--";

// The start directory of new windows and panes: the session's own, whoever
// asks (a tmux child would start them in the agent's directory, a
// control-mode client in the session's).
constexpr const char kSessionPath[] = "#{session_path}";

// A lone ";" in argv is tmux's command separator, whatever the command; so
// a lone ";" to be typed goes as its character code (send-keys -H), and a
// window name ";" as a literal format.
constexpr const char kSeparator[] = ";";
constexpr const char kSemicolonHex[] = "3b";
constexpr const char kEnterHex[] = "0d";

std::string NameArgument(std::string_view name) {
  std::string literal = LiteralFormatText(name);
  return literal == kSeparator ? "#{l:;}" : literal;
}

Args SemicolonArgs(std::string_view pane_id) {
  return {"send-keys", "-t", std::string(pane_id), "-H", kSemicolonHex};
}

}  // namespace

std::string LiteralFormatText(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '#') {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] == '#') ++end;
    // tmux copies a run of '#' before '[' unchanged (a style, drawn later),
    // so doubling it would show twice as many; every other '#' is doubled.
    const bool style = end < text.size() && text[end] == '[';
    out.append((end - i) * (style ? 1 : 2), '#');
    i = end;
  }
  return out;
}

Args SendTextArgs(std::string_view pane_id, std::string_view text) {
  if (text == kSeparator) return SemicolonArgs(pane_id);
  return {"send-keys", "-t", std::string(pane_id), kEndOfOptions, std::string(text)};
}

Args SendLineArgs(std::string_view pane_id, std::string_view text) {
  Args args = SendTextArgs(pane_id, text);
  args.push_back(text == kSeparator ? kEnterHex : "C-m");
  return args;
}

Args SendEnterArgs(std::string_view pane_id) { return {"send-keys", "-t", std::string(pane_id), "C-m"}; }

std::vector<Args> SendKeysArgs(std::string_view pane_id, const std::vector<KeyInput>& keys) {
  std::vector<Args> calls;
  for (size_t i = 0; i < keys.size();) {
    if (keys[i].value == kSeparator) {
      calls.push_back(SemicolonArgs(pane_id));
      ++i;
      continue;
    }
    const KeyInput::Kind kind = keys[i].kind;
    Args args = {"send-keys", "-t", std::string(pane_id)};
    if (kind == KeyInput::Kind::kText) args.push_back("-l");
    args.push_back(kEndOfOptions);
    for (; i < keys.size() && keys[i].kind == kind && keys[i].value != kSeparator; ++i) {
      args.push_back(keys[i].value);
    }
    calls.push_back(std::move(args));
  }
  return calls;
}

Args AlternateScreenArgs(std::string_view pane_id) {
  return {"display-message", "-p", "-t", std::string(pane_id), "#{pane_id} #{alternate_on}"};
}

Args CaptureStyledArgs(std::string_view pane_id, int64_t lines) {
  // A lone ";" is tmux's own separator between commands: both run in one
  // client, so the facts and the text describe the same moment. The capture
  // goes first: for a pane that is gone it fails and ends the line, where
  // display-message would print empty fields (or another pane's).
  return {"capture-pane", "-e", "-p", "-t", std::string(pane_id), "-S", "-" + std::to_string(lines),
          ";", "display-message", "-p", "-t", std::string(pane_id), kStyledFactsFormat};
}

std::optional<ScreenFacts> ParseStyledFacts(std::string_view line) {
  std::string_view fields[7];
  size_t n = 0;
  for (;;) {
    const size_t space = line.find(' ');
    if (n == std::size(fields)) return std::nullopt;
    fields[n++] = line.substr(0, space);
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  if (n != std::size(fields) || fields[0].size() < 2 || fields[0][0] != '%') return std::nullopt;
  int32_t numbers[6];
  for (size_t i = 0; i < std::size(numbers); ++i) {
    const std::string_view f = fields[i + 1];
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), numbers[i]);
    if (ec != std::errc() || end != f.data() + f.size() || numbers[i] < 0) return std::nullopt;
  }
  return ScreenFacts{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4] != 0,
                     numbers[5] != 0};
}

Args NewWindowArgs(std::string_view session, std::string_view format, std::string_view name) {
  Args args = {kUTF8Output, "new-window", "-t",         std::string(session), "-c",
               kSessionPath, "-P",         "-F",         std::string(format)};
  if (!name.empty()) {
    // An option's value is taken as it stands, even with a leading '-'.
    args.push_back("-n");
    args.push_back(NameArgument(name));
  }
  return args;
}

Args RenameWindowArgs(std::string_view window_target, std::string_view name) {
  return {"rename-window", "-t", std::string(window_target), kEndOfOptions, NameArgument(name)};
}

Args SplitWindowArgs(std::string_view pane_id, std::string_view flag, std::string_view format) {
  return {kUTF8Output, "split-window", "-t", std::string(pane_id), std::string(flag), "-c",
          kSessionPath, "-P", "-F", std::string(format)};
}

Args ListPanesArgs(std::string_view format) {
  return {kUTF8Output, "list-panes", "-a", "-F", std::string(format)};
}

Args ControlClientArgs(std::string_view session_id) {
  return {"-C", "attach-session", "-t", std::string(session_id), "-f", "ignore-size,read-only"};
}

}  // namespace kavro::tmux
