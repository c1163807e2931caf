/*
 * Checks the text form of Time in both directions. FormatRFC3339Nano writes UTC with trailing
 * zeros trimmed from the fraction, FormatRFC3339Sec drops the fraction, and ParseRFC3339 accepts
 * only the strict form and turns any offset into UTC. Time holds Unix seconds and nanoseconds, and
 * a default-constructed Time is the first instant of year 0001, not the Unix epoch. The round-trip
 * tests tie the two sides together: whatever parses must format to text that parses back to the
 * same Time.
 */
#include "common/time.h"

#include <gtest/gtest.h>

namespace kavro::common {
namespace {

TEST(TimeTest, FormatDropsTrailingFractionZeros) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {{1740820502, 314150000}, "2025-03-01T09:15:02.31415Z"},
      {{1740820502, 0}, "2025-03-01T09:15:02Z"},
      {{1740820502, 1}, "2025-03-01T09:15:02.000000001Z"},
      {{0, 100000000}, "1970-01-01T00:00:00.1Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
  };
  // A nanosecond part of 314150000 prints as .31415, a part of 1 keeps all nine digits, and 0
  // prints no dot at all.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
  // Seconds formatting truncates, so 999999999 nanoseconds still print as second 02 and are never
  // rounded up.
  EXPECT_EQ(FormatRFC3339Sec({1740820502, 999999999}), "2025-03-01T09:15:02Z");
}

TEST(TimeTest, ParseAcceptsRfc3339WithSecondsOnly) {
  struct Case {
    const char* in;
    bool ok;
    Time want;
  } cases[] = {
      {"2025-03-01T09:15:02Z", true, {1740820502, 0}},
      {"2025-03-01T09:15:02.31415Z", true, {1740820502, 314150000}},
      {"2025-03-01T11:15:02+02:00", true, {1740820502, 0}},
      {"2025-03-01T04:15:02.5-05:00", true, {1740820502, 500000000}},
      {"0001-01-01T00:00:00Z", true, Time{}},
      {"2024-02-29T00:00:00Z", true, {1709164800, 0}},
      {"2025-02-29T00:00:00Z", false, {}},
      {" 2025-03-01T09:15:02Z", false, {}},
      {"2025-03-01T09:15:02Z ", false, {}},
      {"2025-03-01t09:15:02z", false, {}},
      {"2025-03-01T09:15Z", false, {}},
      {"2025-03-01T09:15:02", false, {}},
      {"2025-03-01T09:15:02.Z", false, {}},
      {"2025-03-01T09:15:02.1234567891Z", false, {}},
      {"2025-03-01 09:15:02Z", false, {}},
      {"2025-13-01T09:15:02Z", false, {}},
      {"2025-03-01T24:00:00Z", false, {}},
      {"2025-03-01T09:15:02+0200", false, {}},
      {"", false, {}},
      // Only instants that can be written back in four-digit years.
      {"0000-01-01T00:00:00Z", true, {-62167219200, 0}},
      {"0000-01-01T01:00:00+01:00", true, {-62167219200, 0}},
      {"0000-01-01T00:00:00+01:00", false, {}},
      {"9999-12-31T23:59:59.999999999Z", true, {253402300799, 999999999}},
      {"9999-12-31T23:59:59-01:00", false, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    // A result is compared only when the table and the parser both report success; a disagreement
    // about success is already reported above.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// These use extreme offsets at the edge years. For example, 9999-12-31T00:00:00-23:59 is 23:59 UTC
// on the same day, still in year 9999, so its formatted text must parse again.
TEST(TimeTest, EveryParsedTextIsWrittenBackAsOneThatParses) {
  for (const char* in : {"0000-01-01T00:00:00Z", "0000-01-01T00:59:59.5+00:59",
                         "9999-12-31T23:59:59.999999999Z", "9999-12-31T00:00:00-23:59"}) {
    auto t = ParseRFC3339(in);
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(*t)), t) << in;
  }
}

TEST(TimeTest, RoundTripAndNanos) {
  Time t{1740820502, 123456789};
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)), t);
  EXPECT_EQ(t.UnixNano(), 1740820502123456789);
  // Nanoseconds stay within 0..999999999, so -1 ns is one second back plus 999999999 ns. AddNanos
  // borrows the same way on the next line, where 123456789 minus 123456790 leaves -1 ns.
  EXPECT_EQ(Time::FromUnixNano(-1), (Time{-1, 999999999}));
  EXPECT_EQ(t.AddNanos(-123456790), (Time{1740820501, 999999999}));
  EXPECT_EQ(t.AddNanos(365LL * 24 * 3600 * 1000000000), (Time{1740820502 + 31536000, 123456789}));
}

}  // namespace
}  // namespace kavro::common
