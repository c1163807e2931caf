// The audit field bounder: a field that came from a client is cut to a bound
// before it is written, keeping its head and its tail with a marker between
// them, so that padding can make a line neither huge nor hide what ran.
#ifndef KAVRO_AUDIT_BOUND_H_
#define KAVRO_AUDIT_BOUND_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::audit {

// The smallest bound a field may be given; below it the marker would be
// most of what is kept.
inline constexpr size_t kMinFieldBytes = 64;
// The bound of every written field unless the logger is given another.
inline constexpr size_t kDefaultFieldBytes = 4096;

// `s` unchanged when it holds at most `max_bytes` bytes; otherwise its first
// and last bytes (about half the bound each, never splitting a UTF-8
// sequence) with "…[cut, N bytes]" between them, N the number of bytes left
// out. A bound below kMinFieldBytes counts as kMinFieldBytes.
std::string BoundField(std::string_view s, size_t max_bytes);

}  // namespace kavro::audit

#endif  // KAVRO_AUDIT_BOUND_H_
