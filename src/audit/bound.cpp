#include "audit/bound.h"

#include <algorithm>

#include <fmt/format.h>

namespace kavro::audit {
namespace {

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

std::string BoundField(std::string_view s, size_t maxBytes) {
  maxBytes = std::max(maxBytes, kMinFieldBytes);
  if (s.size() <= maxBytes) return std::string(s);
  size_t head = maxBytes / 2;
  size_t tail = maxBytes - head;
  // Whole characters only: the head ends before a sequence that would not
  // fit, the tail starts at a sequence's first byte. Bytes that are not
  // UTF-8 at all stay as they are; the writer replaces them.
  for (int i = 0; i < 3 && head > 0 && isContinuation(s[head]); ++i) --head;
  size_t tailStart = s.size() - tail;
  for (int i = 0; i < 3 && tailStart < s.size() && isContinuation(s[tailStart]); ++i) {
    ++tailStart;
  }
  std::string out;
  out.reserve(maxBytes + 32);
  out.append(s.substr(0, head));
  fmt::format_to(std::back_inserter(out), "\u2026[cut, {} bytes]", tailStart - head);
  out.append(s.substr(tailStart));
  return out;
}

}  // namespace kavro::audit
