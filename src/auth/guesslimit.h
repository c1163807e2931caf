// The guessing limit: failed credential checks (device token or admin token,
// over HTTP or the WebSocket "auth") are counted per client address in fixed
// windows. An address past the limit is refused on the admin routes, on
// pairing and on WebSocket "auth" until its window ends, whatever it sends,
// so that a guess never gets its answer. Device requests over HTTP are never
// refused by it: a stranger could otherwise lock real devices out. One per
// process, shared by the router and the WebSocket sessions.
#ifndef KAVRO_AUTH_GUESSLIMIT_H_
#define KAVRO_AUTH_GUESSLIMIT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"

namespace kavro::auth {

class GuessLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Limits {
    int64_t max_failures = 30;  // failures per address per window before refusals
    std::chrono::nanoseconds window{std::chrono::seconds(60)};
    size_t max_addresses = 4096;  // addresses remembered at once
  };

  // Values below 1 become 1. `clock` defaults to the steady clock.
  explicit GuessLimiter(Limits limits, Clock clock = {});
  GuessLimiter(const GuessLimiter&) = delete;
  GuessLimiter& operator=(const GuessLimiter&) = delete;

  // Counts one failed check of `address`.
  void Failure(std::string_view address) EXCLUDES(mu_);

  // When `address` has reached the limit in its current window: the whole
  // seconds (at least 1) until that window ends. Otherwise none.
  std::optional<std::chrono::seconds> Refused(std::string_view address) EXCLUDES(mu_);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Slot {
    std::string address;
    TimePoint start;
    int64_t failures = 0;
  };
  using Order = std::list<Slot>;  // oldest window first

  void PruneLocked(TimePoint now) REQUIRES(mu_);

  // Constant after construction.
  const Limits limits_;
  const Clock clock_;

  common::Mutex mu_;
  Order order_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, Order::iterator> index_ GUARDED_BY(mu_);
};

}  // namespace kavro::auth

#endif  // KAVRO_AUTH_GUESSLIMIT_H_
