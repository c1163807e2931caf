// The pair limiter: a sliding-window limit on pairing attempts per client
// address, whose memory survives restarts in "pair_limiter.json". One per
// process, created at start-up and shared by every pairing request.
#ifndef KAVRO_SERVER_RATELIMIT_H_
#define KAVRO_SERVER_RATELIMIT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/time.h"
#include "server/httpcore.h"

namespace kavro::server {

class PairLimiter {
 public:
  using Clock = std::function<common::Time()>;

  PairLimiter(const PairLimiter&) = delete;
  PairLimiter& operator=(const PairLimiter&) = delete;

  // Whether this attempt is admitted: fewer than maxAttempts admitted
  // attempts of the same client within the window. Only admitted attempts
  // are remembered, so a client that keeps trying is admitted again as soon
  // as its oldest admitted attempt leaves the window.
  bool Allow(const Request& r) EXCLUDES(mu_);

 private:
  friend std::unique_ptr<PairLimiter> NewPairLimiter(std::chrono::nanoseconds window,
                                                     int64_t maxAttempts,
                                                     std::string storePath, Clock clock);
  PairLimiter(std::chrono::nanoseconds window, int64_t maxAttempts, std::string storePath,
              Clock clock);

  common::Status load() EXCLUDES(mu_);
  common::Status saveLocked() REQUIRES(mu_);

  common::Mutex mu_;
  const std::chrono::nanoseconds window_;
  const int64_t maxAttempts_;
  // Per client address, the times of its admitted attempts, oldest first.
  std::map<std::string, std::vector<common::Time>> buckets_ GUARDED_BY(mu_);
  const std::string storePath_;  // empty: memory only
  const Clock clock_;
};

// A window of zero or less becomes 60 seconds, a maximum of zero or less 5.
// The history is loaded from `storePath` (empty: kept in memory only); a
// missing, unreadable or malformed file gives an empty history. `clock`
// defaults to the wall clock.
std::unique_ptr<PairLimiter> NewPairLimiter(std::chrono::nanoseconds window,
                                            int64_t maxAttempts, std::string storePath,
                                            PairLimiter::Clock clock = {});

// The text that keys a client's attempts: the forwarded client from a
// loopback reverse proxy, taken as text, else the peer's host.
std::string clientIP(const Request& r);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_RATELIMIT_H_
