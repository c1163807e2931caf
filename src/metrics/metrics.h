// The process-wide counters and their Prometheus text exposition. One
// Collector exists per process; every component counts into it from any
// thread. The plain counters are atomic; only the four audit-event maps
// share a mutex.
#ifndef KAVRO_METRICS_METRICS_H_
#define KAVRO_METRICS_METRICS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"

namespace kavro::metrics {

// What the connection layer counts itself: connections refused, by cause,
// and WebSocket sessions closed because their client fell behind.
struct TransportCounts {
  uint64_t refused_over_total = 0;
  uint64_t refused_over_address = 0;
  uint64_t refused_accept_failed = 0;
  uint64_t refused_no_resources = 0;
  uint64_t slow_sessions = 0;
};

class Collector {
 public:
  Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void IncHTTP(int status);
  void IncWSTotal() { ws_total.fetch_add(1); }
  void IncWSCurrent(int64_t delta) { ws_current.fetch_add(delta); }
  void IncWSDisconnects() { ws_disconnects.fetch_add(1); }
  void IncWSAuthFailures() { ws_auth_failures.fetch_add(1); }
  void IncCommandsSent() { commands_sent.fetch_add(1); }
  void IncCommandsBlocked() { commands_blocked.fetch_add(1); }
  void IncTmuxPollCycle() { tmux_poll_cycles.fetch_add(1); }
  void IncTmuxPollError() { tmux_poll_errors.fetch_add(1); }
  void IncTmuxCaptureError() { tmux_capture_errors.fetch_add(1); }
  void IncPairCreated() { pair_created.fetch_add(1); }
  void IncPairRateLimited() { pair_rate_limited.fetch_add(1); }
  void IncDeviceRevoked() { device_revoked.fetch_add(1); }
  void IncAuditReadRequests() { audit_read_requests.fetch_add(1); }
  void IncDeviceAuthFailures() { device_auth_failures.fetch_add(1); }
  void IncAdminAuthFailures() { admin_auth_failures.fetch_add(1); }
  void IncAuthRateLimited() { auth_rate_limited.fetch_add(1); }
  void IncAuditSuppressed() { audit_suppressed.fetch_add(1); }
  void IncAuditEvent(std::string_view source, std::string_view action,
                     std::string_view result) EXCLUDES(mu_);

  // Where the transport counters are read from when rendering; until it is
  // set they render as zero.
  void SetTransportSource(std::function<TransportCounts()> source) EXCLUDES(mu_);

  // The whole exposition text: the fifteen counter lines, then the four
  // audit families (source, action, result, source-and-action), then the
  // guessing counters and the transport counters (each added later, after
  // what was there, so that the lines before them stay as they were).
  std::string RenderPrometheus() EXCLUDES(mu_);

  std::atomic<uint64_t> http_requests{0};
  std::atomic<uint64_t> http_errors{0};
  std::atomic<uint64_t> ws_total{0};
  std::atomic<int64_t> ws_current{0};
  std::atomic<uint64_t> ws_disconnects{0};
  std::atomic<uint64_t> ws_auth_failures{0};
  std::atomic<uint64_t> commands_sent{0};
  std::atomic<uint64_t> commands_blocked{0};
  std::atomic<uint64_t> tmux_poll_cycles{0};
  std::atomic<uint64_t> tmux_poll_errors{0};
  std::atomic<uint64_t> tmux_capture_errors{0};
  std::atomic<uint64_t> pair_created{0};
  std::atomic<uint64_t> pair_rate_limited{0};
  std::atomic<uint64_t> device_revoked{0};
  std::atomic<uint64_t> audit_read_requests{0};
  // Failed device-token checks, over HTTP and WebSocket "auth".
  std::atomic<uint64_t> device_auth_failures{0};
  // Failed admin-token checks.
  std::atomic<uint64_t> admin_auth_failures{0};
  // Requests and WebSocket "auth" messages refused by the guessing limit.
  std::atomic<uint64_t> auth_rate_limited{0};
  // Failed authentications left out of the audit trail by its throttle.
  std::atomic<uint64_t> audit_suppressed{0};

 private:
  using CountMap = std::unordered_map<std::string, uint64_t>;
  common::Mutex mu_;
  CountMap audit_by_source_ GUARDED_BY(mu_);
  CountMap audit_by_action_ GUARDED_BY(mu_);
  CountMap audit_by_result_ GUARDED_BY(mu_);
  CountMap audit_action_by_source_ GUARDED_BY(mu_);
  std::function<TransportCounts()> transport_ GUARDED_BY(mu_);
};

std::unique_ptr<Collector> NewCollector();

// Backslash, double quote and line feed escaped for a label value.
std::string EscapeLabel(std::string_view value);

}  // namespace kavro::metrics

#endif  // KAVRO_METRICS_METRICS_H_
