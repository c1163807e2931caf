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
  void IncWSTotal() { WSTotal.fetch_add(1); }
  void IncWSCurrent(int64_t delta) { WSCurrent.fetch_add(delta); }
  void IncWSDisconnects() { WSDisconnects.fetch_add(1); }
  void IncWSAuthFailures() { WSAuthFailures.fetch_add(1); }
  void IncCommandsSent() { CommandsSent.fetch_add(1); }
  void IncCommandsBlocked() { CommandsBlocked.fetch_add(1); }
  void IncTmuxPollCycle() { TmuxPollCycles.fetch_add(1); }
  void IncTmuxPollError() { TmuxPollErrors.fetch_add(1); }
  void IncTmuxCaptureError() { TmuxCaptureErrors.fetch_add(1); }
  void IncPairCreated() { PairCreated.fetch_add(1); }
  void IncPairRateLimited() { PairRateLimited.fetch_add(1); }
  void IncDeviceRevoked() { DeviceRevoked.fetch_add(1); }
  void IncAuditReadRequests() { AuditReadRequests.fetch_add(1); }
  void IncDeviceAuthFailures() { DeviceAuthFailures.fetch_add(1); }
  void IncAdminAuthFailures() { AdminAuthFailures.fetch_add(1); }
  void IncAuthRateLimited() { AuthRateLimited.fetch_add(1); }
  void IncAuditSuppressed() { AuditSuppressed.fetch_add(1); }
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

  std::atomic<uint64_t> HTTPRequests{0};
  std::atomic<uint64_t> HTTPErrors{0};
  std::atomic<uint64_t> WSTotal{0};
  std::atomic<int64_t> WSCurrent{0};
  std::atomic<uint64_t> WSDisconnects{0};
  std::atomic<uint64_t> WSAuthFailures{0};
  std::atomic<uint64_t> CommandsSent{0};
  std::atomic<uint64_t> CommandsBlocked{0};
  std::atomic<uint64_t> TmuxPollCycles{0};
  std::atomic<uint64_t> TmuxPollErrors{0};
  std::atomic<uint64_t> TmuxCaptureErrors{0};
  std::atomic<uint64_t> PairCreated{0};
  std::atomic<uint64_t> PairRateLimited{0};
  std::atomic<uint64_t> DeviceRevoked{0};
  std::atomic<uint64_t> AuditReadRequests{0};
  // Failed device-token checks, over HTTP and WebSocket "auth".
  std::atomic<uint64_t> DeviceAuthFailures{0};
  // Failed admin-token checks.
  std::atomic<uint64_t> AdminAuthFailures{0};
  // Requests and WebSocket "auth" messages refused by the guessing limit.
  std::atomic<uint64_t> AuthRateLimited{0};
  // Failed authentications left out of the audit trail by its throttle.
  std::atomic<uint64_t> AuditSuppressed{0};

 private:
  using CountMap = std::unordered_map<std::string, uint64_t>;
  common::Mutex mu_;
  CountMap AuditBySource GUARDED_BY(mu_);
  CountMap AuditByAction GUARDED_BY(mu_);
  CountMap AuditByResult GUARDED_BY(mu_);
  CountMap AuditActionBySource GUARDED_BY(mu_);
  std::function<TransportCounts()> transport_ GUARDED_BY(mu_);
};

std::unique_ptr<Collector> NewCollector();

// Backslash, double quote and line feed escaped for a label value.
std::string escapeLabel(std::string_view value);

}  // namespace kavro::metrics

#endif  // KAVRO_METRICS_METRICS_H_
