#include "audit/bound.h"

#include <algorithm>

#include <fmt/format.h>

namespace kavro::audit {
namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

std::string BoundField(std::string_view s, size_t max_bytes) {
  max_bytes = std::max(max_bytes, kMinFieldBytes);
  if (s.size() <= max_bytes) return std::string(s);
  size_t head = max_bytes / 2;
  size_t tail = max_bytes - head;
  // Whole characters only: the head ends before a sequence that would not
  // fit, the tail starts at a sequence's first byte. Bytes that are not
  // UTF-8 at all stay as they are; the writer replaces them.
  for (int i = 0; i < 3 && head > 0 && IsContinuation(s[head]); ++i) --head;
  size_t tail_start = s.size() - tail;
  for (int i = 0; i < 3 && tail_start < s.size() && IsContinuation(s[tail_start]); ++i) {
    ++tail_start;
  }
  std::string out;
  out.reserve(max_bytes + 32);
  out.append(s.substr(0, head));
  fmt::format_to(std::back_inserter(out), "\u2026[cut, {} bytes]", tail_start - head);
  out.append(s.substr(tail_start));
  return out;
}

}  // namespace kavro::audit
