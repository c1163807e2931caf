// The audit recorder: the one way entries reach the audit trail, for the
// router, the live channel and the pane-action path alike. Each entry is
// counted in the audit counters and then appended; failed authentications
// go through the failure throttle first. One per process, built at start-up
// over the logger, the throttle and the counters, which outlive it.
#ifndef KAVRO_AUDIT_RECORDER_H_
#define KAVRO_AUDIT_RECORDER_H_

#include <string_view>

#include "audit/logger.h"

namespace kavro::metrics {
class Collector;
}

namespace kavro::audit {

class FailureThrottle;

class Recorder {
 public:
  // Any of them may be null: without a logger nothing is appended (entries
  // are still counted), without a throttle every failure is written,
  // without a collector nothing is counted.
  Recorder(Logger* log, FailureThrottle* failures, metrics::Collector* metrics)
      : log_(log), failures_(failures), metrics_(metrics) {}
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Counts `e` in the audit counters, then appends it. What the caller
  // answers never depends on it. Any thread.
  void Write(Entry e) const;

  // One failed authentication `e` from `address`: through the throttle,
  // so maybe after a summary of the failures it left out, maybe not at all
  // (then counted as suppressed). Any thread.
  void WriteFailure(std::string_view address, Entry e) const;

 private:
  Logger* const log_;
  FailureThrottle* const failures_;
  metrics::Collector* const metrics_;
};

}  // namespace kavro::audit

#endif  // KAVRO_AUDIT_RECORDER_H_
