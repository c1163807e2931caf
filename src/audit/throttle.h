// The failure throttle: failed authentications are audited at most a few
// times per client address per window; the rest are counted, and the count
// is written as one summary entry together with the next entry allowed for
// that address. Without it, anyone could push the whole trail out of its
// rotations with failed attempts. A budget over all addresses together bounds
// the trail also against a client that invents a new address for every try
// (a forwarded address behind a local tunnel). One per process, shared by the
// HTTP guards and the WebSocket sessions.
#ifndef KAVRO_AUDIT_THROTTLE_H_
#define KAVRO_AUDIT_THROTTLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audit/logger.h"
#include "common/mutex.h"

namespace kavro::audit {

class FailureThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Limits {
    int64_t per_window = 5;  // entries written per address per window
    std::chrono::nanoseconds window{std::chrono::seconds(60)};
    size_t max_addresses = 4096;  // addresses remembered at once
    int64_t total_per_window = 100;  // entries written per window, all addresses
  };

  // Values below 1 become 1. `clock` defaults to the steady clock.
  explicit FailureThrottle(Limits limits, Clock clock = {});
  FailureThrottle(const FailureThrottle&) = delete;
  FailureThrottle& operator=(const FailureThrottle&) = delete;

  // The entries to write for one failed authentication `e` from `address`,
  // in order: none when it is suppressed; otherwise a summary of the
  // failures suppressed since that address's last written entry (when there
  // were any), then `e`. When making room forgets an address that still had
  // suppressed failures, their summary comes first. Past the budget over all
  // addresses, failures are counted together and reported as one summary
  // from "other addresses" with the next entry written.
  std::vector<Entry> Failure(std::string_view address, Entry e) EXCLUDES(mu_);

  // The summary entry for `n` suppressed failures from `address`.
  static Entry Summary(std::string_view source, std::string_view action, uint64_t n,
                       std::string_view address);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Slot {
    std::string address;
    TimePoint start;        // the start of the address's current window
    int64_t written = 0;    // entries written in that window
    uint64_t suppressed = 0;  // failures left out since the last written entry
    std::string source;     // of the last suppressed failure, for its summary
    std::string action;
  };
  using Order = std::list<Slot>;  // oldest window first

  // Drops the slots at the front whose window is over and that hold nothing
  // still to report.
  void PruneLocked(TimePoint now) REQUIRES(mu_);
  // Appends `e` when the budget over all addresses allows; otherwise counts
  // the `n` failures it stands for into the shared summary.
  void EmitLocked(std::vector<Entry>& out, Entry e, uint64_t n) REQUIRES(mu_);

  // Constant after construction.
  const Limits limits_;
  const Clock clock_;

  common::Mutex mu_;
  Order order_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, Order::iterator> index_ GUARDED_BY(mu_);
  // The budget over all addresses.
  TimePoint total_start_ GUARDED_BY(mu_);
  int64_t total_written_ GUARDED_BY(mu_) = 0;
  uint64_t total_suppressed_ GUARDED_BY(mu_) = 0;
};

}  // namespace kavro::audit

#endif  // KAVRO_AUDIT_THROTTLE_H_
