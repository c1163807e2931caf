/*
 * Helpers shared by the fuzz targets: Fail, behind FUZZ_CHECK, ends the run with a message that
 * Printable makes readable; ScratchDir and the whole-file functions handle one temporary directory
 * per process. ReplaceInvalidUtf8 and TrimUnicodeSpace both decode through WellFormedAt, so they
 * agree on which bytes form a code point. SplitInput returns views into the caller's buffer, valid
 * only while that buffer is.
 */
#include "fuzz_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavro::fuzz {

void Fail(std::string_view what) {
  std::fprintf(stderr, "\n==== property broken ====\n%.*s\n", static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

// A backslash is doubled so that \xNN escapes stay unambiguous. Past max bytes the total size is
// appended: 500 bytes at the default max show 400 bytes, then ...(500 bytes).
std::string Printable(std::string_view s, size_t max) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (s.size() > max) out += fmt::format("...({} bytes)", s.size());
  return out;
}

namespace {

struct Scratch {
  std::string path;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp fills in the X's in place, which is why tmpl's own buffer is passed. An unset or
    // empty TMPDIR means /tmp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavro-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Fail("mkdtemp failed");
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& ScratchDir() {
  // Created on the first call; its destructor runs at exit and removes the directory.
  static Scratch s;
  return s.path;
}

void WriteWholeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) Fail("cannot write " + path);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] per the Unicode table of
// well-formed byte sequences, 0 when there is none; `cp` gets its code point.
size_t WellFormedAt(std::string_view s, size_t i, unsigned& cp) {
  // Bytes past the end read as -1, which no range below accepts, so a truncated sequence yields 0.
  auto at = [&](size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  int b0 = at(0);
  if (in(b0, 0x00, 0x7f)) {
    cp = static_cast<unsigned>(b0);
    return 1;
  }
  int b1 = at(1), b2 = at(2), b3 = at(3);
  if (in(b0, 0xc2, 0xdf) && in(b1, 0x80, 0xbf)) {
    cp = ((b0 & 0x1f) << 6) | (b1 & 0x3f);
    return 2;
  }
  // The narrowed second-byte ranges after E0, ED, F0 and F4 exclude overlong forms, surrogates and
  // code points above U+10FFFF.
  bool three = (b0 == 0xe0 && in(b1, 0xa0, 0xbf)) ||
               ((in(b0, 0xe1, 0xec) || in(b0, 0xee, 0xef)) && in(b1, 0x80, 0xbf)) ||
               (b0 == 0xed && in(b1, 0x80, 0x9f));
  if (three && in(b2, 0x80, 0xbf)) {
    cp = ((b0 & 0x0f) << 12) | ((b1 & 0x3f) << 6) | (b2 & 0x3f);
    return 3;
  }
  bool four = (b0 == 0xf0 && in(b1, 0x90, 0xbf)) ||
              (in(b0, 0xf1, 0xf3) && in(b1, 0x80, 0xbf)) ||
              (b0 == 0xf4 && in(b1, 0x80, 0x8f));
  if (four && in(b2, 0x80, 0xbf) && in(b3, 0x80, 0xbf)) {
    cp = ((b0 & 0x07) << 18) | ((b1 & 0x3f) << 12) | ((b2 & 0x3f) << 6) | (b3 & 0x3f);
    return 4;
  }
  return 0;
}

bool IsWhiteSpace(unsigned cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f:
    case 0x205f: case 0x3000:
      return true;
  }
  return cp >= 0x2000 && cp <= 0x200a;
}

}  // namespace

std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned cp = 0;
    size_t n = WellFormedAt(s, i, cp);
    // Only one byte is skipped, so the truncated E2 82 gives two U+FFFD.
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // From the front: decode rune by rune.
  size_t lo = 0;
  while (lo < s.size()) {
    unsigned cp = 0;
    size_t n = WellFormedAt(s, lo, cp);
    if (n == 0 || !IsWhiteSpace(cp)) break;
    lo += n;
  }
  // From the back: find the start of the last rune by trying each of the
  // up to four positions before the end.
  size_t hi = s.size();
  while (hi > lo) {
    bool trimmed = false;
    for (size_t n = 1; n <= 4 && n <= hi - lo; ++n) {
      unsigned cp = 0;
      // Cutting at hi makes a match of length n end exactly at hi, and n <= hi - lo keeps clear of
      // the trimmed front. For "a" C2 A0: n = 1 fails on A0, n = 2 decodes U+00A0, so hi drops to
      // 1.
      if (WellFormedAt(s.substr(0, hi), hi - n, cp) == n) {
        if (IsWhiteSpace(cp)) {
          hi -= n;
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) break;
  }
  return s.substr(lo, hi - lo);
}

Parts SplitInput(const uint8_t* data, size_t size) {
  static constexpr std::string_view kSep = "\n#--\n";
  std::string_view all(reinterpret_cast<const char*>(data), size);
  Parts p;
  // The fourth part takes the rest, separators included. "a\n#--\nb" gives "a", "b" and two empty
  // parts.
  for (int i = 0; i < 4; ++i) {
    size_t at = i == 3 ? std::string_view::npos : all.find(kSep);
    if (at == std::string_view::npos) {
      p.part[i] = all;
      break;
    }
    p.part[i] = all.substr(0, at);
    all.remove_prefix(at + kSep.size());
  }
  return p;
}

}  // namespace kavro::fuzz
