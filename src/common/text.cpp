/*
 * Trims Unicode or ASCII white space, folds ASCII letter case and maps bytes to their short
 * backslash escapes, decoding UTF-8 through DecodeRune and DecodeLastRune.
 */
#include "common/text.h"

#include "common/utf8.h"

namespace kavro::common {
namespace {

constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

bool IsSpaceRune(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      // The remaining Unicode spaces, U+2000 through U+200A, form one contiguous range.
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  char32_t cp;
  while (!s.empty()) {
    const size_t n = DecodeRune(s, 0, cp);
    // A zero length means the bytes at the edge are not well-formed UTF-8; trimming stops there,
    // so those bytes and everything inside them are kept.
    if (n == 0 || !IsSpaceRune(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = DecodeLastRune(s, cp);
    if (n == 0 || !IsSpaceRune(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view TrimASCIISpace(std::string_view s) {
  const size_t b = s.find_first_not_of(kASCIISpace);
  // An empty or all-white-space view becomes an empty view.
  if (b == std::string_view::npos) return {};
  // find_last_not_of cannot return npos here, since position b holds a non-space byte.
  return s.substr(b, s.find_last_not_of(kASCIISpace) - b + 1);
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string_view ShortEscape(char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return {};
  }
}

}  // namespace kavro::common
