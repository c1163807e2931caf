// Instants and the RFC 3339 texts used for every time stamp of the system
// (WebSocket `ts`, audit `ts`, device instants, pair limiter times).
//
// An instant is seconds and nanoseconds since the Unix epoch, so the zero
// instant of a record whose time key is missing (0001-01-01T00:00:00Z) and
// far-future query bounds are representable, unlike in a 64-bit nanosecond
// count.
#ifndef KAVRO_COMMON_TIME_H_
#define KAVRO_COMMON_TIME_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::common {

struct Time {
  int64_t sec = kZeroSec;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;        // 0..999999999

  // 0001-01-01T00:00:00Z, the instant of a missing time key.
  static constexpr int64_t kZeroSec = -62135596800;

  auto operator<=>(const Time&) const = default;
  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  // Nanoseconds since the epoch (saturates outside the int64 range).
  int64_t UnixNano() const;
  Time AddNanos(int64_t ns) const;
  static Time FromUnixNano(int64_t ns);
};

// The current wall-clock time in UTC, to the nanosecond.
Time Now();

// 2025-03-01T09:15:02.31415Z: up to nine fraction digits, trailing zeros
// dropped, and the point with them when nothing remains.
std::string FormatRFC3339Nano(Time t);
// 2026-03-01T10:15:30Z: to the second.
std::string FormatRFC3339Sec(Time t);
// FormatRFC3339Nano(Now()).
std::string NowText();

// RFC 3339 date-time with seconds: date, 'T', time, an optional fraction of
// one to nine digits, then 'Z' or a numeric offset (+02:00). Nothing else is
// accepted: no surrounding spaces, no lower-case 't' or 'z'. An instant
// whose UTC year falls outside 0000..9999 (9999-12-31T23:30:00-01:00) is
// refused, since it has no RFC 3339 text to be written back with.
std::optional<Time> ParseRFC3339(std::string_view s);

// Broken-down UTC calendar fields of an instant.
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};
CivilTime ToCivilUTC(Time t);

}  // namespace kavro::common

#endif  // KAVRO_COMMON_TIME_H_
