// The pair limiter: a sliding-window limit on pairing attempts per client
// address and over all addresses together, whose memory survives restarts in
// "pair_limiter.json". One per process, created at start-up and shared by
// every pairing request. The overall limit stops guessing through addresses
// that change with every attempt (a loopback forwarder lets a client name
// any address), and with it bounds the file.
#ifndef KAVRO_AUTH_PAIR_LIMITER_H_
#define KAVRO_AUTH_PAIR_LIMITER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/time.h"

namespace kavro::auth {

class PairLimiter {
 public:
  using Clock = std::function<common::Time()>;

  PairLimiter(const PairLimiter&) = delete;
  PairLimiter& operator=(const PairLimiter&) = delete;

  // Whether this attempt of the client at `address` is admitted: fewer than
  // max_attempts admitted attempts of the same address, and fewer than
  // global_max_attempts of all addresses, within the window. `address` is the
  // text that keys per-address limits (http::ClientAddressText), so that a
  // forwarded value that is not an address counts as the peer's; invalid
  // UTF-8 in it is replaced, as the file would write it. Only admitted
  // attempts are remembered and saved, so a client that keeps trying is
  // admitted again as soon as the oldest admitted attempt in its way leaves
  // the window. A refusal puts in
  // `retry_after` (when given) the whole seconds, at least 1, until then.
  bool Allow(std::string_view address, std::chrono::seconds* retry_after = nullptr)
      EXCLUDES(mu_);

 private:
  friend std::unique_ptr<PairLimiter> NewPairLimiter(std::chrono::nanoseconds window,
                                                     int64_t max_attempts,
                                                     int64_t global_max_attempts,
                                                     std::string store_path, Clock clock);
  PairLimiter(std::chrono::nanoseconds window, int64_t max_attempts, int64_t global_max_attempts,
              std::string store_path, Clock clock);

  common::Status Load() EXCLUDES(mu_);
  common::Status SaveLocked() REQUIRES(mu_);

  common::Mutex mu_;
  const std::chrono::nanoseconds window_;
  const int64_t max_attempts_;
  const int64_t global_max_attempts_;  // zero: no overall limit
  // Per client address, the times of its admitted attempts, oldest first.
  std::map<std::string, std::vector<common::Time>> buckets_ GUARDED_BY(mu_);
  const std::string store_path_;  // empty: memory only
  const Clock clock_;
};

// A window of zero or less becomes 60 seconds, a maximum of zero or less 5;
// an overall maximum of zero or less means no overall limit. The history
// is loaded from `store_path` (empty: kept in memory only); a missing,
// unreadable or malformed file gives an empty history. `clock` defaults to
// the wall clock.
std::unique_ptr<PairLimiter> NewPairLimiter(std::chrono::nanoseconds window,
                                            int64_t max_attempts, int64_t global_max_attempts,
                                            std::string store_path,
                                            PairLimiter::Clock clock = {});

}  // namespace kavro::auth

#endif  // KAVRO_AUTH_PAIR_LIMITER_H_
