/*
 * Converts between seconds-plus-nanoseconds instants, UTC calendar fields and RFC 3339 text.
 * Parsing checks the fixed layout and field ranges, applies the offset, and refuses instants
 * outside years 0000..9999. Formatting goes through ToCivilUTC, whose day count comes from
 * CivilFromDays, with floor division keeping instants before 1970 on the correct day.
 */
#include "common/time.h"

#include <time.h>

#include <limits>

#include <fmt/format.h>

namespace kavro::common {
namespace {

// Howard Hinnant's days_from_civil / civil_from_days (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so February is the last month and a leap day falls at the end of the
  // year.
  y -= m <= 2;
  // Floor division into 400-year eras, so negative years land in the era below rather than in era
  // 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives 0, January 1 gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Shifts the origin to the Unix epoch: 1970-01-01 gives y=1969, era 4, yoe 369, doe 135080, and
  // 4*146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Truncating division rounds toward zero; a nonzero remainder with opposite signs steps down
  // once, so FloorDiv(-1, 86400) is -1, not 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Parses exactly `n` decimal digits at s[pos..].
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::string FormatDateTime(const CivilTime& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month,
                     c.day, c.hour, c.minute, c.second);
}

}  // namespace

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Bounds leave room for nsec to be added: sec up to 9223372035 gives at most
  // 9223372035999999999.
  if (sec > kMax / 1000000000 - 1) return kMax;
  if (sec < kMin / 1000000000 + 1) return kMin;
  return sec * 1000000000 + nsec;
}

Time Time::FromUnixNano(int64_t ns) {
  Time t;
  // Flooring keeps nsec in 0..999999999 for negative counts: -1 ns gives sec -1, nsec 999999999.
  t.sec = FloorDiv(ns, 1000000000);
  t.nsec = static_cast<int32_t>(ns - t.sec * 1000000000);
  return t;
}

Time Time::AddNanos(int64_t ns) const {
  Time t;
  // ns is split by truncation, so its remainder may be negative and total lies in (-1e9, 2e9);
  // FloorDiv carries it into the seconds. nsec 500000000 plus -700000000 gives total -200000000,
  // one second fewer, nsec 800000000.
  int64_t total = static_cast<int64_t>(nsec) + ns % 1000000000;
  t.sec = sec + ns / 1000000000 + FloorDiv(total, 1000000000);
  t.nsec = static_cast<int32_t>(total - FloorDiv(total, 1000000000) * 1000000000);
  return t;
}

Time Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

CivilTime ToCivilUTC(Time t) {
  int64_t days = FloorDiv(t.sec, 86400);
  // rem stays in 0..86399 because days is floored: sec -1 gives 1969-12-31 23:59:59.
  int64_t rem = t.sec - days * 86400;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

std::string FormatRFC3339Nano(Time t) {
  std::string out = FormatDateTime(ToCivilUTC(t));
  if (t.nsec != 0) {
    // 314150000 ns prints as "314150000" and trims to "31415".
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Sec(Time t) { return FormatDateTime(ToCivilUTC(t)) + "Z"; }

std::string NowText() { return FormatRFC3339Nano(Now()); }

std::optional<Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Digits bounds-checks the year itself; the size check then guards every fixed index up to
  // position 18.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' ||
      !Digits(s, 5, 2, month) || s[7] != '-' || !Digits(s, 8, 2, day) ||
      s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth fraction digit fails rather than being rounded or cut off.
      if (digits == 9) return std::nullopt;
      nsec = nsec * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".5" gives 500000000.
    for (size_t i = digits; i < 9; ++i) nsec *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // pos + 3 < size is checked before s[pos + 3] is read; Digits bounds-checks the two digit
    // pairs.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    // Skips the six characters of "+hh:mm".
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month),
                               static_cast<unsigned>(day));
  Time t;
  // Subtracting the offset turns local time into UTC: 10:00:00+02:00 gives 08:00:00Z.
  t.sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nsec = nsec;
  // An offset can carry the instant out of the four-digit years, where it
  // has no RFC 3339 text: it could be read but never written back.
  static const int64_t kFirst = DaysFromCivil(0, 1, 1) * 86400;
  static const int64_t kEnd = DaysFromCivil(10000, 1, 1) * 86400;
  if (t.sec < kFirst || t.sec >= kEnd) return std::nullopt;
  return t;
}

}  // namespace kavro::common
