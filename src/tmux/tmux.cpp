// The rules every tmux implementation shares: the pane commands' checks and
// argument shaping, and the pane identifier helpers.
#include "tmux/tmux.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "tmux/paneformat.h"

namespace kavro::tmux {
namespace {

using common::Error;

// Empty pieces are kept, so n separators always give n+1 pieces. For example "a\n\nb" gives {"a",
// "", "b"}, and "" gives {""}.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      pieces.push_back(s);
      return pieces;
    }
    pieces.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

Error InvalidPaneId(std::string_view trimmed) {
  return common::Errorf("invalid pane id: {}", common::Quote(trimmed));
}

}  // namespace

// The one pane that new-window and split-window print with -P -F.
Result<Pane> ParseCreatedPane(const PaneFormat& format, std::string_view output) {
  std::vector<Pane> panes = format.Parse(output);
  // Zero panes and several panes are both errors, and the error quotes the trimmed output.
  if (panes.size() != 1) {
    return common::Errorf("unexpected tmux output: {}", common::Quote(common::TrimSpace(output)));
  }
  return std::move(panes.front());
}

// This default builds one entry per pane from ListPanes, with an empty activity text. A ListPanes
// failure is passed on unchanged.
Result<std::vector<PaneActivity>> Tmux::ListActivity() {
  Result<std::vector<Pane>> panes = ListPanes();
  if (!panes) return panes.error();
  std::vector<PaneActivity> out;
  out.reserve(panes->size());
  for (Pane& p : *panes) out.push_back({std::move(p.pane_id), ""});
  return out;
}

Status Tmux::Watch(EventSink&) {
  return Error("this tmux announces no events",
               std::make_error_code(std::errc::operation_not_supported));
}

// The session is the text before the first colon of the trimmed id, so " dev:1.0 " gives "dev".
// The id fails if it has no colon or the part before the colon is blank.
Result<std::string> SessionNameFromPaneId(std::string_view pane_id) {
  std::string_view id = common::TrimSpace(pane_id);
  if (id.empty()) return Error::New("empty pane id");
  size_t colon = id.find(':');
  if (colon == std::string_view::npos || common::TrimSpace(id.substr(0, colon)).empty()) {
    return InvalidPaneId(id);
  }
  return std::string(id.substr(0, colon));
}

Result<std::string> WindowTargetFromPaneId(std::string_view pane_id) {
  std::string_view id = common::TrimSpace(pane_id);
  if (id.empty()) return Error::New("empty pane id");
  size_t colon = id.find(':');
  // The last dot is used, so "a.b:3.0" gives "a.b:3". A dot that comes only before the colon
  // fails, as "dev:1" does.
  size_t dot = id.rfind('.');
  if (colon == std::string_view::npos || dot == std::string_view::npos || dot < colon) {
    return InvalidPaneId(id);
  }
  std::string_view session = id.substr(0, colon);
  std::string_view window = id.substr(colon + 1, dot - colon - 1);
  if (common::TrimSpace(session).empty() || common::TrimSpace(window).empty()) {
    return InvalidPaneId(id);
  }
  return fmt::format("{}:{}", session, window);
}

Result<std::string> Tmux::CapturePaneLines(std::string_view pane_id, int64_t lines) {
  // A count of zero or less is raised to 1, so Capture always gets at least one line.
  return Capture(pane_id, lines <= 0 ? 1 : lines);
}

Result<StyledCapture> Tmux::CaptureStyled(std::string_view pane_id, int64_t lines) {
  return CaptureWithStyle(pane_id, lines <= 0 ? 1 : lines);
}

// Drops SO/SI, removes SGR sequences, and trims trailing spaces before each newline and at the
// end. For example "ab\x1b[1;31mc  \n" gives "abc\n". Spaces hidden behind a removed SGR are
// trimmed too, because the trim looks at the output built so far.
std::string PlainFromStyled(std::string_view styled) {
  std::string out;
  out.reserve(styled.size());
  size_t i = 0;
  while (i < styled.size()) {
    const char c = styled[i];
    if (c == '\x0e' || c == '\x0f') {  // SO/SI: tmux's marks around line drawing
      ++i;
      continue;
    }
    if (c == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    if (c == '\x1b' && i + 1 < styled.size() && styled[i + 1] == '[') {
      // A pane's cells never hold ESC (the terminal in tmux acted on it), so
      // every CSI here is tmux's own; only SGR ("m") is expected.
      size_t end = i + 2;
      while (end < styled.size() && styled[end] >= 0x30 && styled[end] <= 0x3f) ++end;
      // An ESC [ that does not end in 'm' after its parameter bytes is kept as text, one byte at a
      // time.
      if (end < styled.size() && styled[end] == 'm') {
        i = end + 1;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Status Tmux::SendCommand(std::string_view pane_id, std::string_view command) {
  // Text that is only whitespace is refused. Any other text is typed as given, followed by Enter.
  if (common::TrimSpace(command).empty()) return Error::New("empty command");
  return TypeText(pane_id, command, true);
}

Status Tmux::SendInput(std::string_view pane_id, std::string_view input) {
  // CR LF first, then lone CRs, so CR CR LF is two line breaks.
  std::string text;
  text.reserve(input.size());
  // For example "a\r\r\nb" becomes "a\n\nb".
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
      text.push_back('\n');
    } else {
      text.push_back(input[i]);
    }
  }
  // Input that is empty after conversion sends nothing and succeeds.
  if (text.empty()) return {};

  // Each newline becomes a PressEnter between typed pieces. An empty piece types nothing, so
  // "a\n\nb" types a, presses Enter twice, then types b. The first failure stops the loop, and
  // what was already sent stays sent.
  std::vector<std::string_view> pieces = SplitAll(text, '\n');
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) {
      Status s = TypeText(pane_id, pieces[i], false);
      if (!s) return s;
    }
    if (i + 1 < pieces.size()) {
      Status s = PressEnter(pane_id);
      if (!s) return s;
    }
  }
  return {};
}

Status Tmux::SendKeys(std::string_view pane_id, const std::vector<KeyInput>& keys) {
  std::vector<KeyInput> steps;
  steps.reserve(keys.size());
  for (const KeyInput& k : keys) {
    // Keys with an empty value are dropped. If none remain, PressKeys is not called.
    if (!k.value.empty()) steps.push_back(k);
  }
  if (steps.empty()) return {};
  return PressKeys(pane_id, steps);
}

Result<bool> Tmux::InAlternateScreen(std::string_view pane_id) { return AlternateScreen(pane_id); }

Status Tmux::ResizePane(std::string_view pane_id, int64_t cols, int64_t rows) {
  // Sizes below 20 columns or 5 rows succeed without resizing anything.
  if (cols < 20 || rows < 5) return {};
  return Resize(pane_id, cols, rows);
}

Result<Pane> Tmux::NewWindowFromPane(std::string_view pane_id, std::string_view window_name) {
  Result<std::string> session = SessionNameFromPaneId(pane_id);
  if (!session) return session.error();
  // A blank name reaches NewWindow as "". Any other name is passed untrimmed.
  return NewWindow(*session, common::TrimSpace(window_name).empty() ? "" : window_name);
}

Result<Pane> Tmux::SplitPane(std::string_view pane_id, std::string_view direction) {
  std::string dir(common::TrimSpace(direction));
  for (char& c : dir) c = common::LowerASCII(c);
  // After trimming and lowercasing, only "v" and "vertical" mean vertical. Anything else,
  // including an empty direction, splits with vertical = false.
  return Split(pane_id, dir == "v" || dir == "vertical");
}

Status Tmux::RenameWindowFromPane(std::string_view pane_id, std::string_view window_name) {
  std::string_view name = common::TrimSpace(window_name);
  // The trimmed name is the one RenameWindow receives.
  if (name.empty()) return Error::New("empty window name");
  Result<std::string> target = WindowTargetFromPaneId(pane_id);
  if (!target) return target.error();
  return RenameWindow(*target, name);
}

Status Tmux::KillPane(std::string_view pane_id) { return Kill(pane_id); }

}  // namespace kavro::tmux
