/*
 * Checks the Prometheus text the metrics Collector renders, compared as whole strings so that line
 * order and every trailing newline count. A fresh collector gives the fifteen base counters, then
 * the four guessing counters, then the five transport counters, all at zero. Audit events add four
 * labelled lines between the base block and the guessing block. The transport values come from a
 * source callback set with SetTransportSource. Counting from several threads at once must lose no
 * increment.
 */
#include "metrics/metrics.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::metrics {
namespace {

// Every expected rendering starts with these fifteen zero lines. Audit lines go after them, and
// the guessing and transport blocks follow in that order.
constexpr char kFresh[] =
    "kavro_http_requests_total 0\n"
    "kavro_http_errors_total 0\n"
    "kavro_ws_connections_total 0\n"
    "kavro_ws_connections_current 0\n"
    "kavro_ws_disconnects_total 0\n"
    "kavro_ws_auth_failures_total 0\n"
    "kavro_commands_sent_total 0\n"
    "kavro_commands_blocked_total 0\n"
    "kavro_tmux_poll_cycles_total 0\n"
    "kavro_tmux_poll_errors_total 0\n"
    "kavro_tmux_capture_errors_total 0\n"
    "kavro_pair_created_total 0\n"
    "kavro_pair_rate_limited_total 0\n"
    "kavro_device_revoked_total 0\n"
    "kavro_audit_read_requests_total 0\n";

// The guessing counters, after the audit families.
constexpr char kGuessing[] =
    "kavro_auth_device_failures_total 0\n"
    "kavro_auth_admin_failures_total 0\n"
    "kavro_auth_rate_limited_total 0\n"
    "kavro_audit_suppressed_total 0\n";

// The transport counters, last.
constexpr char kTransport[] =
    "kavro_connections_refused_total{reason=\"over_total\"} 0\n"
    "kavro_connections_refused_total{reason=\"over_address\"} 0\n"
    "kavro_connections_refused_total{reason=\"accept_failed\"} 0\n"
    "kavro_connections_refused_total{reason=\"no_resources\"} 0\n"
    "kavro_ws_slow_sessions_closed_total 0\n";

// NewCollector has no transport source, yet it still renders the transport block, with zeros.
TEST(CollectorTest, FreshRendersTheFifteenLinesThenTheGuessingAndTransportCounters) {
  EXPECT_EQ(NewCollector()->RenderPrometheus(), std::string(kFresh) + kGuessing + kTransport);
}

// The five TransportCounts fields map by position to over_total, over_address, accept_failed,
// no_resources and then slow sessions closed.
TEST(CollectorTest, TransportCountersComeFromTheirSource) {
  Collector c;
  c.SetTransportSource([] { return TransportCounts{1, 2, 3, 4, 5}; });
  EXPECT_EQ(c.RenderPrometheus(),
            std::string(kFresh) + kGuessing +
                "kavro_connections_refused_total{reason=\"over_total\"} 1\n"
                "kavro_connections_refused_total{reason=\"over_address\"} 2\n"
                "kavro_connections_refused_total{reason=\"accept_failed\"} 3\n"
                "kavro_connections_refused_total{reason=\"no_resources\"} 4\n"
                "kavro_ws_slow_sessions_closed_total 5\n");
}

// The four audit lines appear only once an event is counted, and they sit before the guessing
// block. The guessing values 1, 2, 1, 1 follow from the increments above.
TEST(CollectorTest, GuessingCountersFollowTheAuditFamilies) {
  Collector c;
  c.IncAuditEvent("http", "admin_auth", "failed");
  c.IncDeviceAuthFailures();
  c.IncAdminAuthFailures();
  c.IncAdminAuthFailures();
  c.IncAuthRateLimited();
  c.IncAuditSuppressed();
  EXPECT_EQ(c.RenderPrometheus(),
            std::string(kFresh) +
                "kavro_audit_events_by_source_total{source=\"http\"} 1\n"
                "kavro_audit_events_by_action_total{action=\"admin_auth\"} 1\n"
                "kavro_audit_events_by_result_total{result=\"failed\"} 1\n"
                "kavro_audit_events_by_source_action_total{source=\"http\",action=\"admin_auth\"} 1\n"
                "kavro_auth_device_failures_total 1\n"
                "kavro_auth_admin_failures_total 2\n"
                "kavro_auth_rate_limited_total 1\n"
                "kavro_audit_suppressed_total 1\n" +
                kTransport);
}

// Every status counts as a request, but only 400 and up count as an error. So 399 gives 1 and 0,
// and adding 400 and 503 gives 3 and 2. The current-connections gauge is signed, so taking one
// away from zero renders -1.
TEST(CollectorTest, HttpStatusThresholdAndSignedCurrent) {
  Collector c;
  c.IncHTTP(399);
  EXPECT_EQ(c.http_requests, 1u);
  EXPECT_EQ(c.http_errors, 0u);
  c.IncHTTP(400);
  c.IncHTTP(503);
  EXPECT_EQ(c.http_requests, 3u);
  EXPECT_EQ(c.http_errors, 2u);
  c.IncWSCurrent(-1);
  EXPECT_NE(c.RenderPrometheus().find("\nkavro_ws_connections_current -1\n"), std::string::npos);
}

// An event renders one line each for its source, action and result, and one for the source-action
// pair.
TEST(CollectorTest, OneAuditEventAddsFourLines) {
  Collector c;
  c.IncAuditEvent("ws", "auth", "failed");
  EXPECT_EQ(c.RenderPrometheus(),
            std::string(kFresh) +
                "kavro_audit_events_by_source_total{source=\"ws\"} 1\n"
                "kavro_audit_events_by_action_total{action=\"auth\"} 1\n"
                "kavro_audit_events_by_result_total{result=\"failed\"} 1\n"
                "kavro_audit_events_by_source_action_total{source=\"ws\",action=\"auth\"} 1\n" +
                kGuessing + kTransport);
}

TEST(CollectorTest, LabelsEscapedAndSplitAtFirstBar) {
  // A backslash, a double quote and a newline are each escaped with a backslash, the newline
  // becoming backslash-n. Tab and carriage return pass through unchanged.
  EXPECT_EQ(EscapeLabel("\\\"\n"), "\\\\\\\"\\n");
  EXPECT_EQ(EscapeLabel("a\tb\r"), "a\tb\r");
  Collector c;
  // In the pair line, the source is split at its first bar: source "a|b" with action "c" renders
  // source "a" and action "b|c". Empty labels render as empty quoted strings.
  c.IncAuditEvent("a|b", "c", "ok");
  c.IncAuditEvent("", "x", "");
  std::string text = c.RenderPrometheus();
  EXPECT_NE(text.find("kavro_audit_events_by_source_action_total{source=\"a\",action=\"b|c\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("kavro_audit_events_by_source_total{source=\"\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("kavro_audit_events_by_source_action_total{source=\"\",action=\"x\"} 1\n"),
            std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// Four threads each add 1000 commands and 1000 of the same audit event. Totals of 4000, both in
// the field and in the rendered pair line, show that no increment was lost.
TEST(CollectorTest, ConcurrentCountingLosesNothing) {
  Collector c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c.IncCommandsSent();
        c.IncAuditEvent("http", "command", "sent");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.commands_sent, 4000u);
  EXPECT_NE(c.RenderPrometheus().find("{source=\"http\",action=\"command\"} 4000\n"),
            std::string::npos);
}

}  // namespace
}  // namespace kavro::metrics
