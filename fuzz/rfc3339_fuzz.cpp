// RFC 3339 time texts as they arrive in audit query parameters, audit lines,
// "devices.json" and "pair_limiter.json": a text that parses formats back to
// a text that parses to the same instant, canonical texts survive unchanged,
// and the parse agrees with the standard library's calendar.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "fuzz_support.h"

namespace {

using kavro::common::Time;
using kavro::fuzz::Printable;

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[pos + i] < '0' || s[pos + i] > '9') return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  return true;
}

// An independent reading of the accepted form, with the calendar of
// <chrono>.
std::optional<Time> Reference(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) ||
      s[7] != '-' || !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::string_view rest = s.substr(19);
  int32_t nsec = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0 || n > 9) return std::nullopt;
    for (size_t i = 0; i < 9; ++i) nsec = nsec * 10 + (i < n ? rest[i] - '0' : 0);
    rest.remove_prefix(n);
  }
  int64_t offset = 0;
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh, om;
    if (!Digits(rest, 1, 2, oh) || !Digits(rest, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  Time t;
  t.sec = static_cast<int64_t>(days) * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nsec = nsec;
  // Only instants with a four-digit UTC year, which can be written back.
  auto utc_days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(t.sec)));
  int utc_year = static_cast<int>(std::chrono::year_month_day(utc_days).year());
  if (utc_year < 0 || utc_year > 9999) return std::nullopt;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::optional<Time> got = kavro::common::ParseRFC3339(s);
  std::optional<Time> want = Reference(s);
  FUZZ_CHECK(got.has_value() == want.has_value(), "'{}': parsed {}, reference {}",
             Printable(s), got.has_value(), want.has_value());
  if (!got) return 0;
  FUZZ_CHECK(*got == *want, "'{}': {}.{} vs reference {}.{}", Printable(s), got->sec,
             got->nsec, want->sec, want->nsec);
  FUZZ_CHECK(got->nsec >= 0 && got->nsec <= 999999999, "nsec out of range");

  // What the agent writes for this instant reads back as the same instant.
  std::string text = kavro::common::FormatRFC3339Nano(*got);
  std::optional<Time> back = kavro::common::ParseRFC3339(text);
  FUZZ_CHECK(back.has_value(), "'{}' is written as '{}', which does not parse", Printable(s),
             Printable(text));
  FUZZ_CHECK(*back == *got, "'{}' round-trips through '{}' to another instant", Printable(s),
             Printable(text));
  FUZZ_CHECK(kavro::common::FormatRFC3339Nano(*back) == text, "formatting is not stable");
  std::string sec_text = kavro::common::FormatRFC3339Sec(*got);
  std::optional<Time> back_sec = kavro::common::ParseRFC3339(sec_text);
  FUZZ_CHECK(back_sec && back_sec->sec == got->sec && back_sec->nsec == 0,
             "'{}' to the second is '{}'", Printable(s), Printable(sec_text));

  // A canonical text (UTC, no trailing zeros in the fraction) is written
  // back unchanged.
  bool canonical = s.back() == 'Z' && !(s.size() > 20 && s[s.size() - 2] == '0' &&
                                        s.find('.') != std::string_view::npos) &&
                   !(s.size() > 20 && s[s.size() - 2] == '.');
  if (canonical) {
    FUZZ_CHECK(text == s, "canonical '{}' written as '{}'", Printable(s), Printable(text));
  }

  // Nanosecond arithmetic agrees with the seconds where it is in range.
  int64_t ns = got->UnixNano();
  if (got->sec > -9000000000LL && got->sec < 9000000000LL) {
    FUZZ_CHECK(Time::FromUnixNano(ns) == *got, "UnixNano round trip of '{}'", Printable(s));
    FUZZ_CHECK(got->AddNanos(1500000000).AddNanos(-1500000000) == *got, "AddNanos");
  }
  return 0;
}
