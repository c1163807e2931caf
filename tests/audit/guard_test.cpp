// The guards of the audit trail against clients: the field bounder (also as
// the logger applies it) and the failure throttle.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/audit_test_util.h"
#include "audit/bound.h"
#include "audit/logger.h"
#include "audit/throttle.h"

namespace kavro::audit {
namespace {

using namespace std::chrono_literals;

// ---- field bounder ---------------------------------------------------------

TEST(BoundFieldTest, Table) {
  const std::string million(1000000, 'x');
  struct Case {
    std::string in;
    size_t bound;
    std::string want;
  } cases[] = {
      {"", 64, ""},
      {std::string(64, 'a'), 64, std::string(64, 'a')},
      {std::string(32, 'h') + "!" + std::string(32, 't'), 64,
       std::string(32, 'h') + "\u2026[cut, 1 bytes]" + std::string(32, 't')},
      // A bound below the smallest counts as the smallest.
      {std::string(32, 'h') + "!" + std::string(32, 't'), 1,
       std::string(32, 'h') + "\u2026[cut, 1 bytes]" + std::string(32, 't')},
      {"HEAD" + million + "TAIL", 4096,
       "HEAD" + std::string(2044, 'x') + "\u2026[cut, 995912 bytes]" + std::string(2044, 'x') +
           "TAIL"},
      // Neither end splits a character: the cut grows by the pieces.
      {std::string(31, 'h') + "\xe2\x82\xac" + std::string(40, 'm') + "\xe2\x82\xac" +
           std::string(31, 't'),
       64,
       std::string(31, 'h') + "\u2026[cut, 46 bytes]" + std::string(31, 't')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoundField(c.in, c.bound), c.want) << c.in.substr(0, 80);
  }
}

TEST(BoundFieldTest, LoggerBoundsEveryFieldAndKeepsShortOnes) {
  TempDir dir;
  auto l = NewLogger(dir.path(), 0, 0, 4096);
  ASSERT_TRUE(l);
  const std::string big = "rm -rf /" + std::string(1000000, ' ') + "; echo done";
  Entry e;
  e.source = "ws";
  e.device_id = big;
  e.pane_id = big;
  e.action = "input";
  e.command = big;
  e.result = "blocked";
  e.rule = "deny:rm";
  e.error = "pane not found: " + big;
  (*l)->Write(e);
  const std::string line = ReadAll(dir / "audit.log");
  EXPECT_LT(line.size(), 4 * 4200 + 200u);
  auto page = (*l)->ReadEntriesBackward("audit.log", -1, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  const Entry& got = page->entries[0].entry;
  for (const std::string* f : {&got.device_id, &got.pane_id, &got.command, &got.error}) {
    EXPECT_LE(f->size(), 4096u + 32);
    EXPECT_NE(f->find("\u2026[cut, "), std::string::npos);
    EXPECT_EQ(f->substr(f->size() - 11), "; echo done");
  }
  EXPECT_EQ(got.command.substr(0, 8), "rm -rf /");
  EXPECT_EQ(got.error.substr(0, 16), "pane not found: ");
  EXPECT_EQ(got.source, "ws");
  EXPECT_EQ(got.rule, "deny:rm");
  EXPECT_EQ(got.result, "blocked");
}

// ---- failure throttle ------------------------------------------------------

struct FakeClock {
  std::atomic<int64_t> ns{0};
  FailureThrottle::Clock Fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)); };
  }
  void Set(std::chrono::nanoseconds d) { ns = d.count(); }
};

Entry Failed(std::string device) {
  Entry e;
  e.source = "http";
  e.action = "auth";
  e.result = "failed";
  e.device_id = std::move(device);
  return e;
}

std::vector<std::string> Describe(const std::vector<Entry>& out) {
  std::vector<std::string> d;
  for (const Entry& e : out) {
    d.push_back(e.source + "/" + e.action + "/" + e.result + "/" + e.device_id + "/" + e.error);
  }
  return d;
}

TEST(FailureThrottleTest, AFewPerWindowThenOneSummaryWithTheNextAllowed) {
  FakeClock clock;
  FailureThrottle t({3, 60s, 100}, clock.Fn());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Describe(t.Failure("192.0.2.1", Failed("d"))),
              std::vector<std::string>{"http/auth/failed/d/"});
  }
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(t.Failure("192.0.2.1", Failed("d")).empty());
  // Another address has its own budget.
  EXPECT_EQ(t.Failure("192.0.2.2", Failed("e")).size(), 1u);
  clock.Set(59s);
  EXPECT_TRUE(t.Failure("192.0.2.1", Failed("d")).empty());
  clock.Set(60s);
  EXPECT_EQ(Describe(t.Failure("192.0.2.1", Failed("x"))),
            (std::vector<std::string>{
                "http/auth/failed//501 more failures from 192.0.2.1 suppressed",
                "http/auth/failed/x/"}));
  // The count started over with the summary.
  EXPECT_EQ(t.Failure("192.0.2.1", Failed("y")).size(), 1u);
}

TEST(FailureThrottleTest, MemoryIsBoundedAndForgottenCountsAreStillReported) {
  FakeClock clock;
  FailureThrottle t({1, 60s, 16, 1 << 20}, clock.Fn());
  t.Failure("10.0.0.0", Failed("a"));
  t.Failure("10.0.0.0", Failed("a"));  // suppressed
  size_t written = 0;
  std::vector<std::string> summaries;
  for (int i = 1; i <= 1000; ++i) {
    for (const Entry& e : t.Failure("10.0." + std::to_string(i / 256) + "." +
                                        std::to_string(i % 256),
                                    Failed("b"))) {
      ++written;
      if (!e.error.empty()) summaries.push_back(e.error);
    }
  }
  // Every new address gets its one entry; the first address's count is
  // reported when it is pushed out, not lost.
  EXPECT_EQ(written, 1001u);
  EXPECT_EQ(summaries, std::vector<std::string>{"1 more failures from 10.0.0.0 suppressed"});
  // Old windows are dropped as time moves on.
  clock.Set(61s);
  EXPECT_EQ(t.Failure("10.0.0.0", Failed("a")).size(), 1u);
}

// A client that invents a new address for every try meets the budget over
// all addresses: the trail grows by at most that much per window.
TEST(FailureThrottleTest, NewAddressesForEveryTryMeetTheBudgetOverAllAddresses) {
  FakeClock clock;
  FailureThrottle t({5, 60s, 4096, 100}, clock.Fn());
  size_t written = 0;
  for (int i = 0; i < 10000; ++i) {
    written += t.Failure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                         Failed("b"))
                   .size();
  }
  EXPECT_EQ(written, 100u);
  // The next window's first entry carries the count of what was left out.
  clock.Set(60s);
  EXPECT_EQ(Describe(t.Failure("192.0.2.9", Failed("z"))),
            (std::vector<std::string>{
                "http/auth/failed//9900 more failures from other addresses suppressed",
                "http/auth/failed/z/"}));
}

}  // namespace
}  // namespace kavro::audit
