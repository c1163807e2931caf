// See quote.h.
#include "tmux/quote.h"

#include <system_error>

namespace kavro::tmux {

// Each byte is written in one of three ways: as octal, behind a backslash, or as itself. For
// example "a\tb" becomes "a\011b" inside quotes, because tab is 0x09: 0x09>>6 is 0, (0x09>>3)&7 is
// 1, and 0x09&7 is 1.
common::Result<std::string> QuoteArgument(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out.push_back('"');
  for (const char ch : arg) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 0) {
      return common::Error("argument holds a NUL byte",
                           std::make_error_code(std::errc::invalid_argument));
    }
    // The highest byte, 0xff, gives \377, so the first digit always stays within tmux's 0-3 range.
    if (b < 0x20 || b >= 0x7f) {
      // Octal: tmux reads exactly three digits, the first 0-3, as one byte.
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + (b >> 6)));
      out.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
      out.push_back(static_cast<char>('0' + (b & 7)));
    } else if (ch == '\\' || ch == '"' || ch == '$' || ch == '~') {
      out.push_back('\\');
      out.push_back(ch);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// `empty` tracks whether the current command has an argument yet. A leading ";", two ";" in a row,
// or a trailing ";" therefore fail. For example {"a", ";", "b"} gives "a" ; "b" (each quoted) with
// `commands` = 2.
common::Result<std::string> CommandLine(const std::vector<std::string>& args, int& commands) {
  std::string line;
  commands = 1;
  bool empty = true;
  for (const std::string& arg : args) {
    if (arg == ";") {
      if (empty) return common::Error::New("empty command");
      line += " ;";
      ++commands;
      empty = true;
      continue;
    }
    common::Result<std::string> quoted = QuoteArgument(arg);
    if (!quoted) return quoted.error();
    if (!line.empty()) line.push_back(' ');
    line += *quoted;
    empty = false;
  }
  if (empty) return common::Error::New("empty command");
  return line;
}

std::string ArgvArgument(std::string arg) {
  // The size check leaves the lone ";" separator alone, while "ls;" becomes "ls\;".
  if (arg.size() > 1 && arg.back() == ';') arg.insert(arg.size() - 1, 1, '\\');
  return arg;
}

}  // namespace kavro::tmux
