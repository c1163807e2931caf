// The audit recorder: what reaches the log and the counters, for plain
// entries and for failed authentications through the failure throttle.
#include "audit/recorder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/audit_test_util.h"
#include "audit/logger.h"
#include "audit/throttle.h"
#include "metrics/metrics.h"

namespace kavro::audit {
namespace {

using namespace std::chrono_literals;

// Builds the kind of entry WriteFailure receives in these tests: source "http", result "failed"
// and the given action. The parameter is taken by value and moved into the entry.
Entry Failed(std::string action) {
  Entry e;
  e.source = "http";
  e.action = std::move(action);
  e.result = "failed";
  return e;
}

// Reads one page of up to 100 entries backward from "audit.log" and walks it in reverse, so the
// list comes out in write order, each entry as "action:result". A failed read gives an empty list,
// so the comparisons that follow fail instead of dereferencing nothing.
std::vector<std::string> ActionsWritten(Logger& log) {
  std::vector<std::string> out;
  auto page = log.ReadEntriesBackward("audit.log", -1, 100);
  if (!page) return out;
  for (auto it = page->entries.rbegin(); it != page->entries.rend(); ++it) {
    out.push_back(it->entry.action + ":" + it->entry.result);
  }
  return out;
}

// The newline is appended so that a sample must end right after its value; otherwise an expected
// count of 1 would also match a rendered 10 or 13.
bool Rendered(metrics::Collector& m, const std::string& line) {
  return m.RenderPrometheus().find(line + "\n") != std::string::npos;
}

TEST(RecorderTest, CountsThenWritesEveryEntry) {
  TempDir dir;
  auto log = NewLogger(dir.path(), 0, 0);
  ASSERT_TRUE(log);
  metrics::Collector counters;
  // No throttle is passed, so WriteFailure has nothing to suppress with, and the suppression
  // counter must stay at zero.
  const Recorder r(log->get(), nullptr, &counters);
  Entry e;
  e.source = "ws";
  e.action = "input";
  e.result = "sent";
  r.Write(e);
  // Without a throttle every failure is written.
  for (int i = 0; i < 3; ++i) r.WriteFailure("192.0.2.1", Failed("auth"));
  EXPECT_EQ(ActionsWritten(**log),
            (std::vector<std::string>{"input:sent", "auth:failed", "auth:failed", "auth:failed"}));
  // The three failures carry source "http", so the "ws" source counts only the plain entry.
  EXPECT_TRUE(Rendered(counters, R"(kavro_audit_events_by_source_total{source="ws"} 1)"));
  EXPECT_TRUE(Rendered(counters, R"(kavro_audit_events_by_result_total{result="failed"} 3)"));
  EXPECT_EQ(counters.audit_suppressed.load(), 0u);
}

TEST(RecorderTest, FailuresGoThroughTheThrottleAndSuppressionsAreCounted) {
  TempDir dir;
  auto log = NewLogger(dir.path(), 0, 0);
  ASSERT_TRUE(log);
  metrics::Collector counters;
  FailureThrottle throttle({1, 3600s, 100, 100});
  const Recorder r(log->get(), &throttle, &counters);
  r.WriteFailure("192.0.2.1", Failed("auth"));
  r.WriteFailure("192.0.2.1", Failed("auth"));
  r.WriteFailure("192.0.2.1", Failed("admin_auth"));
  r.WriteFailure("192.0.2.2", Failed("auth"));
  EXPECT_EQ(ActionsWritten(**log), (std::vector<std::string>{"auth:failed", "auth:failed"}));
  EXPECT_EQ(counters.audit_suppressed.load(), 2u);
  // Only what was written is counted as an audit event.
  EXPECT_TRUE(Rendered(counters, R"(kavro_audit_events_by_result_total{result="failed"} 2)"));
}

TEST(RecorderTest, WithoutALogEntriesAreStillCounted) {
  metrics::Collector counters;
  // With a null logger, nothing can be read back, but the entry must still reach the per-action
  // counter.
  const Recorder r(nullptr, nullptr, &counters);
  r.WriteFailure("192.0.2.1", Failed("auth"));
  EXPECT_TRUE(Rendered(counters, R"(kavro_audit_events_by_action_total{action="auth"} 1)"));
}

}  // namespace
}  // namespace kavro::audit
