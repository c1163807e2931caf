#include "ws/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kavro::ws {
namespace {

using namespace std::chrono_literals;
using Clock = CaptureSchedule::Clock;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ScheduleTest : public ::testing::Test {
 protected:
  // Interval 500 ms, safety pass 10 s; panes a and b listed and watched,
  // their first captures taken.
  void SetUp() override {
    ASSERT_TRUE(s_.ListDue(t0_));
    s_.Listed({"a", "b"}, t0_);
    ASSERT_TRUE(s_.Watched({"a", "b"}, t0_));
    ASSERT_EQ(Sorted(s_.Due(t0_)), (std::vector<std::string>{"a", "b"}));
  }
  Clock::time_point At(Clock::duration d) const { return t0_ + d; }

  Clock::time_point t0_ = Clock::now();
  CaptureSchedule s_{500ms, 10s, t0_};
};

TEST_F(ScheduleTest, OutputAfterAQuietMomentIsDueAtOnce) {
  EXPECT_FALSE(s_.ListDue(At(200ms)));
  EXPECT_TRUE(s_.Due(At(200ms)).empty());
  EXPECT_TRUE(s_.Output("a", At(200ms)));
  EXPECT_EQ(s_.NextWake(At(200ms)), At(200ms));
  EXPECT_EQ(s_.Due(At(200ms)), (std::vector<std::string>{"a"}));
  // Keystrokes 100 ms apart each come at once.
  EXPECT_TRUE(s_.Output("a", At(300ms)));
  EXPECT_EQ(s_.Due(At(300ms)), (std::vector<std::string>{"a"}));
  // Nothing more to do until the safety pass.
  EXPECT_EQ(s_.NextWake(At(300ms)), At(10s));
}

TEST_F(ScheduleTest, ABusyPaneIsSpacedUpToTheInterval) {
  // Output right after every capture: the gaps grow 10, 40, 160 ms, then
  // stay at the interval.
  Clock::time_point now = At(1s);
  ASSERT_TRUE(s_.Output("a", now));
  ASSERT_EQ(s_.Due(now).size(), 1u);
  std::vector<Clock::duration> gaps;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(s_.Output("a", now + 1ms));
    const Clock::time_point next = s_.NextWake(now + 1ms);
    EXPECT_TRUE(s_.Due(next - 1ms).empty());
    ASSERT_EQ(s_.Due(next), (std::vector<std::string>{"a"}));
    gaps.push_back(next - now);
    now = next;
  }
  EXPECT_EQ(gaps, (std::vector<Clock::duration>{0ms + 1ms, 10ms, 40ms, 160ms, 500ms, 500ms,
                                                500ms}));
  // Quiet for a while: the next output is due at once again.
  ASSERT_TRUE(s_.Output("a", now + 2s));
  EXPECT_EQ(s_.Due(now + 2s), (std::vector<std::string>{"a"}));
}

TEST(ScheduleBudgetTest, ManyPanesPrintingCostNoMoreCapturesThanPolling) {
  const Clock::time_point t0 = Clock::now();
  CaptureSchedule s(500ms, 60s, t0);
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back("p" + std::to_string(i));
  s.Listed(ids, t0);
  s.Watched(ids, t0);
  size_t captures = s.Due(t0).size();
  ASSERT_EQ(captures, 20u);
  // Every pane prints a line every 100 ms for 10 s.
  captures = 0;
  for (auto t = t0 + 100ms; t <= t0 + 10s; t += 100ms) {
    for (const auto& id : ids) s.Output(id, t);
    captures += s.Due(t).size();
  }
  // Polling: 20 panes every 500 ms for 10 s, 400 captures; the budget
  // takes three quarters of that.
  EXPECT_LE(captures, 300u + 20u);
  EXPECT_GE(captures, 250u);
}

TEST(ScheduleWatchTest, UnwatchedPanesAreListedAndCapturedEveryInterval) {
  const Clock::time_point t0 = Clock::now();
  CaptureSchedule s(500ms, 10s, t0);
  s.Listed({"a", "b"}, t0);
  EXPECT_FALSE(s.Watched({"a", "c"}, t0)) << "c is not listed";
  EXPECT_EQ(Sorted(s.Due(t0)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.NextWake(t0), t0 + 500ms);
  EXPECT_FALSE(s.ListDue(t0 + 499ms));
  EXPECT_TRUE(s.ListDue(t0 + 500ms));
  s.Listed({"a", "b"}, t0 + 500ms);
  EXPECT_EQ(s.Due(t0 + 500ms), (std::vector<std::string>{"b"}));
  // Output of an unlisted pane asks for a listing; once listed it is due.
  EXPECT_FALSE(s.Output("c", t0 + 600ms));
  s.Listed({"a", "b", "c"}, t0 + 600ms);
  EXPECT_EQ(s.Due(t0 + 600ms), (std::vector<std::string>{"c"}));
  // Departed panes are forgotten.
  s.Listed({"a"}, t0 + 700ms);
  EXPECT_FALSE(s.Output("b", t0 + 700ms));
}

TEST(ScheduleWatchTest, JoiningTheWatchedSetMakesAPaneDueAndTheSafetyPassListsAll) {
  const Clock::time_point t0 = Clock::now();
  CaptureSchedule s(500ms, 2s, t0);
  s.Listed({"a", "b"}, t0);
  s.Watched({}, t0);
  ASSERT_EQ(s.Due(t0).size(), 2u);
  EXPECT_TRUE(s.Watched({"a", "b"}, t0 + 100ms));
  EXPECT_EQ(Sorted(s.Due(t0 + 100ms)), (std::vector<std::string>{"a", "b"}));
  // All watched: no listing every interval, only at the safety pass.
  EXPECT_FALSE(s.ListDue(t0 + 1s));
  EXPECT_TRUE(s.Due(t0 + 1s).empty());
  EXPECT_EQ(s.NextWake(t0 + 1s), t0 + 2s);
  EXPECT_FALSE(s.SafetyDue(t0 + 1s));
  EXPECT_TRUE(s.ListDue(t0 + 2s));
  EXPECT_TRUE(s.SafetyDue(t0 + 2s));
  // The pass captures the panes whose signature moved.
  s.Moved("b", t0 + 2s);
  EXPECT_EQ(s.Due(t0 + 2s), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(s.SafetyDue(t0 + 2s));
  EXPECT_EQ(s.NextWake(t0 + 2s), t0 + 4s);
  // Nothing listed (no tmux server): the listing is tried every interval.
  s.Listed({}, t0 + 2s);
  EXPECT_TRUE(s.ListDue(t0 + 3s));
}

TEST(TickerTest, FirstTickOneIntervalAfterStart) {
  const auto t0 = Ticker::Clock::time_point() + 1h;
  Ticker t(t0, 100ms);
  EXPECT_EQ(t.Next(t0), t0 + 100ms);
  EXPECT_EQ(t.Next(t0 + 130ms), t0 + 200ms);
  EXPECT_EQ(t.Next(t0 + 250ms), t0 + 300ms);
}

TEST(TickerTest, SlowCycleIsFollowedByOneImmediateCycle) {
  const auto t0 = Ticker::Clock::time_point() + 1h;
  Ticker t(t0, 100ms);
  EXPECT_EQ(t.Next(t0), t0 + 100ms);
  // The cycle that began at 100 ms ran until 450 ms: the ticks at 200, 300
  // and 400 ms collapse into one waiting tick.
  EXPECT_EQ(t.Next(t0 + 450ms), t0 + 450ms);
  // That cycle was quick: back on the rhythm, no further catching up.
  EXPECT_EQ(t.Next(t0 + 460ms), t0 + 500ms);
  EXPECT_EQ(t.Next(t0 + 510ms), t0 + 600ms);
  // A slow immediate cycle gets one more immediate cycle, no more.
  EXPECT_EQ(t.Next(t0 + 720ms), t0 + 720ms);
  EXPECT_EQ(t.Next(t0 + 910ms), t0 + 910ms);
  EXPECT_EQ(t.Next(t0 + 911ms), t0 + 1000ms);
}

}  // namespace
}  // namespace kavro::ws
