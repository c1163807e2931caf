// The guessing limit: failures per address in fixed windows, refusals with
// the seconds left, bounded memory.
#include "auth/guesslimit.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

namespace kavro::auth {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::atomic<int64_t> ns{0};
  GuessLimiter::Clock Fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)); };
  }
  void Set(std::chrono::nanoseconds d) { ns = d.count(); }
};

TEST(GuessLimiterTest, RefusedFromTheLimitUntilTheWindowEnds) {
  FakeClock clock;
  GuessLimiter g({3, 60s, 100}, clock.Fn());
  const std::string a = "192.0.2.1";
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(g.Refused(a)) << i;
    g.Failure(a);
  }
  struct Case {
    std::chrono::nanoseconds at;
    std::optional<std::chrono::seconds> want;
  } cases[] = {
      {0s, 60s}, {1500ms, 59s}, {59s, 1s}, {59999ms, 1s}, {60s, std::nullopt},
  };
  for (const Case& c : cases) {
    clock.Set(c.at);
    EXPECT_EQ(g.Refused(a), c.want) << c.at.count();
    EXPECT_FALSE(g.Refused("192.0.2.2"));
  }
  // A new window counts from zero.
  g.Failure(a);
  g.Failure(a);
  EXPECT_FALSE(g.Refused(a));
  g.Failure(a);
  EXPECT_EQ(g.Refused(a), 60s);
}

TEST(GuessLimiterTest, MemoryIsBounded) {
  FakeClock clock;
  GuessLimiter g({1, 60s, 16}, clock.Fn());
  g.Failure("10.0.0.0");
  for (int i = 1; i < 16; ++i) g.Failure("10.0.0." + std::to_string(i));
  EXPECT_TRUE(g.Refused("10.0.0.0"));
  EXPECT_TRUE(g.Refused("10.0.0.15"));
  // The seventeenth address pushes out the oldest.
  g.Failure("10.0.1.0");
  EXPECT_FALSE(g.Refused("10.0.0.0"));
  EXPECT_TRUE(g.Refused("10.0.0.1"));
  EXPECT_TRUE(g.Refused("10.0.1.0"));
}

}  // namespace
}  // namespace kavro::auth
