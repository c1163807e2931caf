/*
 * Sends each audit entry to the counters and then the logger. A failure goes through the throttle
 * first when one is set, and every entry the throttle returns, summaries included, passes through
 * Write.
 */
#include "audit/recorder.h"

#include <utility>
#include <vector>

#include "audit/throttle.h"
#include "metrics/metrics.h"

namespace kavro::audit {

void Recorder::Write(Entry e) const {
  if (metrics_ != nullptr) metrics_->IncAuditEvent(e.source, e.action, e.result);
  if (log_ != nullptr) log_->Write(std::move(e));
}

void Recorder::WriteFailure(std::string_view address, Entry e) const {
  if (failures_ == nullptr) {
    Write(std::move(e));
    return;
  }
  std::vector<Entry> out = failures_->Failure(address, std::move(e));
  // An empty result means the failure was suppressed.
  if (out.empty() && metrics_ != nullptr) metrics_->IncAuditSuppressed();
  for (Entry& x : out) Write(std::move(x));
}

}  // namespace kavro::audit
