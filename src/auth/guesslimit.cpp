/*
 * Counts failed checks per address in a fixed window that begins at the address's first failure,
 * and tells how long an address at the limit must wait. Slots sit in a list with new ones appended
 * at the back. A map finds each slot by a view of the slot's own address string. Each call first
 * prunes expired slots from the front, under the mutex.
 */
#include "auth/guesslimit.h"

#include <algorithm>
#include <utility>

namespace kavro::auth {

// Clamping to at least 1 keeps the window positive and lets eviction always make room.
GuessLimiter::GuessLimiter(Limits limits, Clock clock)
    : limits_{std::max<int64_t>(limits.max_failures, 1),
              std::max(limits.window, std::chrono::nanoseconds(1)),
              std::max<size_t>(limits.max_addresses, 1)},
      clock_(clock ? std::move(clock) : Clock(std::chrono::steady_clock::now)) {}

void GuessLimiter::PruneLocked(TimePoint now) {
  // A slot expires at exactly start plus window: with 60 seconds, one started at t=0 is gone at
  // t=60.
  while (!order_.empty() && order_.front().start + limits_.window <= now) {
    // The index entry is erased first because its key views the string that pop_front destroys.
    index_.erase(order_.front().address);
    order_.pop_front();
  }
}

void GuessLimiter::Failure(std::string_view address) {
  const TimePoint now = clock_();
  common::MutexLock lock(mu_);
  PruneLocked(now);
  auto found = index_.find(address);
  if (found == index_.end()) {
    // Full: the oldest window goes. Only addresses spread over more than
    // max_addresses get past the limit this way, and they could as well use
    // a fresh address each.
    if (order_.size() >= limits_.max_addresses) {
      index_.erase(order_.front().address);
      order_.pop_front();
    }
    Slot& added = order_.emplace_back();
    added.address = std::string(address);
    added.start = now;
    // The key views the list's own string, which std::list never moves, so it stays valid until
    // the slot is popped.
    found = index_.emplace(order_.back().address, std::prev(order_.end())).first;
  }
  ++found->second->failures;
}

std::optional<std::chrono::seconds> GuessLimiter::Refused(std::string_view address) {
  const TimePoint now = clock_();
  common::MutexLock lock(mu_);
  PruneLocked(now);
  auto found = index_.find(address);
  if (found == index_.end() || found->second->failures < limits_.max_failures) return std::nullopt;
  const auto left = found->second->start + limits_.window - now;
  // Rounded up: 49.2 seconds left gives 50, so a client waiting that long finds its window gone.
  auto secs = std::chrono::ceil<std::chrono::seconds>(left);
  return std::max(secs, std::chrono::seconds(1));
}

}  // namespace kavro::auth
