/*
 * Limits failure entries per address using a list of slots kept roughly oldest window first, plus
 * a map from each address to its list node. The map key views the slot's own string. Expired slots
 * with nothing pending are pruned from the front, and the front slot is evicted when the address
 * limit is reached. A separate window bounds entries across all addresses. All state changes
 * happen under mu_, with the clock read before the lock is taken.
 */
#include "audit/throttle.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kavro::audit {

// Clamping keeps every limit usable: for example, per_window 0 becomes 1 and a window of 0ns
// becomes 1ns.
FailureThrottle::FailureThrottle(Limits limits, Clock clock)
    : limits_{std::max<int64_t>(limits.per_window, 1),
              std::max(limits.window, std::chrono::nanoseconds(1)),
              std::max<size_t>(limits.max_addresses, 1),
              std::max<int64_t>(limits.total_per_window, 1)},
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {}

Entry FailureThrottle::Summary(std::string_view source, std::string_view action, uint64_t n,
                               std::string_view address) {
  Entry e;
  e.source = std::string(source);
  e.action = std::string(action);
  e.result = "failed";
  e.error = fmt::format("{} more failures from {} suppressed", n, address);
  return e;
}

void FailureThrottle::PruneLocked(TimePoint now) {
  // Pruning stops at the first slot that is still live or still owes a summary, so expired slots
  // behind it wait until it goes.
  while (!order_.empty() && order_.front().start + limits_.window <= now &&
         order_.front().suppressed == 0) {
    // The map entry must be erased before the node is popped, because its key views that node's
    // address string.
    index_.erase(order_.front().address);
    order_.pop_front();
  }
}

void FailureThrottle::EmitLocked(std::vector<Entry>& out, Entry e, uint64_t n) {
  // Past the budget, the evicted slot's count joins the "other addresses" summary.
  if (total_written_ >= limits_.total_per_window) {
    total_suppressed_ += n;
    return;
  }
  ++total_written_;
  out.push_back(std::move(e));
}

std::vector<Entry> FailureThrottle::Failure(std::string_view address, Entry e) {
  const TimePoint now = clock_();
  std::vector<Entry> out;
  common::MutexLock lock(mu_);
  PruneLocked(now);
  if (total_start_ + limits_.window <= now) {
    total_start_ = now;
    total_written_ = 0;
  }
  auto found = index_.find(address);
  if (found == index_.end()) {
    if (order_.size() >= limits_.max_addresses) {
      // The oldest window goes; what it still had to report is reported now
      // rather than lost.
      Slot& old = order_.front();
      if (old.suppressed > 0) {
        EmitLocked(out, Summary(old.source, old.action, old.suppressed, old.address),
                   old.suppressed);
      }
      index_.erase(old.address);
      order_.pop_front();
    }
    Slot& added = order_.emplace_back();
    added.address = std::string(address);
    added.start = now;
    // Keyed by the list node's string, not the caller's view, so the key lives exactly as long as
    // the node; splice never moves nodes.
    found = index_.emplace(order_.back().address, std::prev(order_.end())).first;
  }
  Order::iterator slot = found->second;
  if (slot->start + limits_.window <= now) {
    // A new window: moved to the back, where the newest windows are.
    slot->start = now;
    slot->written = 0;
    order_.splice(order_.end(), order_, slot);
  }
  // With per_window 5, the sixth failure in a window is counted, and its source and action are
  // kept for the later summary.
  if (slot->written >= limits_.per_window) {
    ++slot->suppressed;
    slot->source = e.source;
    slot->action = e.action;
    return out;
  }
  if (total_written_ >= limits_.total_per_window) {
    // Not charged to the address: once the budget frees, it is audited again.
    ++total_suppressed_;
    return out;
  }
  ++slot->written;
  if (total_suppressed_ > 0) {
    // Written with the entry that the budget allows, as a slot's summary is.
    out.push_back(Summary(e.source, e.action, total_suppressed_, "other addresses"));
    total_suppressed_ = 0;
  }
  // Neither summary increments total_written_; only `e` does, whereas an eviction summary in
  // EmitLocked is charged.
  if (slot->suppressed > 0) {
    out.push_back(Summary(slot->source, slot->action, slot->suppressed, slot->address));
    slot->suppressed = 0;
  }
  ++total_written_;
  out.push_back(std::move(e));
  return out;
}

}  // namespace kavro::audit
