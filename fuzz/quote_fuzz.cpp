// Arguments quoted for tmux's command parser: a model of how the parser
// reads a double-quoted token (escapes, expansions, the bytes that end or
// break a token) must give back every byte string exactly, and a string
// holding a NUL must be refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tmux/quote.h"

namespace {

// Reads one double-quoted token at the start of `in` the way tmux's parser
// does, and fails (nullopt) wherever tmux would do anything but append a
// byte: an expansion ('$', '~'), a raw line break, control or high byte, an
// escape it rejects, or a token that does not end where the text does.
std::optional<std::string> ParseQuoted(std::string_view in) {
  if (in.empty() || in[0] != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  for (;;) {
    if (i >= in.size()) return std::nullopt;  // no closing quote
    const auto ch = static_cast<unsigned char>(in[i++]);
    if (ch == '"') break;
    if (ch == '$' || ch == '~') return std::nullopt;
    if (ch < 0x20 || ch >= 0x7f) return std::nullopt;
    if (ch != '\\') {
      out.push_back(static_cast<char>(ch));
      continue;
    }
    if (i >= in.size()) return std::nullopt;
    const char e = in[i++];
    if (e >= '4' && e <= '7') return std::nullopt;
    if (e >= '0' && e <= '3') {
      if (i + 2 > in.size()) return std::nullopt;
      const char d2 = in[i], d3 = in[i + 1];
      if (d2 < '0' || d2 > '7' || d3 < '0' || d3 > '7') return std::nullopt;
      out.push_back(static_cast<char>((e - '0') * 64 + (d2 - '0') * 8 + (d3 - '0')));
      i += 2;
      continue;
    }
    switch (e) {
      // Letters stand for other bytes, or start Unicode escapes.
      case 'a': case 'b': case 'e': case 'f': case 'n': case 'r': case 's': case 't':
      case 'v': case 'u': case 'U':
        return std::nullopt;
      default:
        if (static_cast<unsigned char>(e) < 0x20 || static_cast<unsigned char>(e) >= 0x7f) {
          return std::nullopt;
        }
        out.push_back(e);
    }
  }
  if (i != in.size()) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view arg(reinterpret_cast<const char*>(data), size);
  kavro::common::Result<std::string> quoted = kavro::tmux::QuoteArgument(arg);
  if (arg.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(!quoted, "a NUL byte was let through: {}", kavro::fuzz::Printable(arg));
    return 0;
  }
  FUZZ_CHECK(quoted.has_value(), "refused: {}", kavro::fuzz::Printable(arg));
  const std::optional<std::string> parsed = ParseQuoted(*quoted);
  FUZZ_CHECK(parsed.has_value(), "tmux would not read {} as one plain token",
             kavro::fuzz::Printable(*quoted));
  FUZZ_CHECK(*parsed == arg, "{} reads back as {}", kavro::fuzz::Printable(arg),
             kavro::fuzz::Printable(*parsed));
  return 0;
}
