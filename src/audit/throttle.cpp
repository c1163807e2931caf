#include "audit/throttle.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kavro::audit {

FailureThrottle::FailureThrottle(Limits limits, Clock clock)
    : limits_{std::max<int64_t>(limits.perWindow, 1),
              std::max(limits.window, std::chrono::nanoseconds(1)),
              std::max<size_t>(limits.maxAddresses, 1),
              std::max<int64_t>(limits.totalPerWindow, 1)},
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {}

Entry FailureThrottle::Summary(std::string_view source, std::string_view action, uint64_t n,
                               std::string_view address) {
  Entry e;
  e.Source = std::string(source);
  e.Action = std::string(action);
  e.Result = "failed";
  e.Error = fmt::format("{} more failures from {} suppressed", n, address);
  return e;
}

void FailureThrottle::pruneLocked(TimePoint now) {
  while (!order_.empty() && order_.front().start + limits_.window <= now &&
         order_.front().suppressed == 0) {
    index_.erase(order_.front().address);
    order_.pop_front();
  }
}

void FailureThrottle::emitLocked(std::vector<Entry>& out, Entry e, uint64_t n) {
  if (totalWritten_ >= limits_.totalPerWindow) {
    totalSuppressed_ += n;
    return;
  }
  ++totalWritten_;
  out.push_back(std::move(e));
}

std::vector<Entry> FailureThrottle::Failure(std::string_view address, Entry e) {
  const TimePoint now = clock_();
  std::vector<Entry> out;
  common::MutexLock lock(mu_);
  pruneLocked(now);
  if (totalStart_ + limits_.window <= now) {
    totalStart_ = now;
    totalWritten_ = 0;
  }
  auto found = index_.find(address);
  if (found == index_.end()) {
    if (order_.size() >= limits_.maxAddresses) {
      // The oldest window goes; what it still had to report is reported now
      // rather than lost.
      Slot& old = order_.front();
      if (old.suppressed > 0) {
        emitLocked(out, Summary(old.source, old.action, old.suppressed, old.address),
                   old.suppressed);
      }
      index_.erase(old.address);
      order_.pop_front();
    }
    Slot& added = order_.emplace_back();
    added.address = std::string(address);
    added.start = now;
    found = index_.emplace(order_.back().address, std::prev(order_.end())).first;
  }
  Order::iterator slot = found->second;
  if (slot->start + limits_.window <= now) {
    // A new window: moved to the back, where the newest windows are.
    slot->start = now;
    slot->written = 0;
    order_.splice(order_.end(), order_, slot);
  }
  if (slot->written >= limits_.perWindow) {
    ++slot->suppressed;
    slot->source = e.Source;
    slot->action = e.Action;
    return out;
  }
  if (totalWritten_ >= limits_.totalPerWindow) {
    // Not charged to the address: once the budget frees, it is audited again.
    ++totalSuppressed_;
    return out;
  }
  ++slot->written;
  if (totalSuppressed_ > 0) {
    // Written with the entry that the budget allows, as a slot's summary is.
    out.push_back(Summary(e.Source, e.Action, totalSuppressed_, "other addresses"));
    totalSuppressed_ = 0;
  }
  if (slot->suppressed > 0) {
    out.push_back(Summary(slot->source, slot->action, slot->suppressed, slot->address));
    slot->suppressed = 0;
  }
  ++totalWritten_;
  out.push_back(std::move(e));
  return out;
}

}  // namespace kavro::audit
