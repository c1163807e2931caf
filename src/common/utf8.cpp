/*
 * Decodes one well-formed UTF-8 character forward from an index or backward from the end, and
 * checks whole texts; each direction returns 0 rather than a replacement for ill-formed bytes.
 */
#include "common/utf8.h"

namespace kavro::common {

size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  // 0xc0 and 0xc1 could only begin overlong two-byte forms, and 0xf5 and above only values past
  // U+10FFFF, so they fall to the failure branch.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A lead byte whose sequence would run past the end of `s` is a cut sequence.
  if (n > s.size() - i) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

size_t DecodeLastRune(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  // The lead byte is at most three continuation bytes from the end.
  size_t start = s.size() - 1;
  // Walks back over at most three continuation bytes to a candidate lead byte.
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
    --start;
  }
  const size_t n = DecodeRune(s, start, cp);
  // The decoded character must reach exactly the end; trailing bytes beyond it, or a failed
  // decode, give 0.
  return n == s.size() - start ? n : 0;
}

bool IsValidUtf8(std::string_view s) {
  char32_t cp;
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, the usual case, without a call per byte.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = DecodeRune(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace kavro::common
