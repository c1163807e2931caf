// Logs a recurring failure once per burst: the first failure after a quiet
// spell is logged, the ones that follow it closely are only counted and
// reported with the next logged line. Used where a flood of refused
// connections would otherwise flood the log.
#ifndef KAVRO_HTTP_BURST_LOG_H_
#define KAVRO_HTTP_BURST_LOG_H_

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/mutex.h"

namespace kavro::http {

class BurstLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BurstLog(Clock::duration quiet = std::chrono::seconds(10)) : quiet_(quiet) {}
  BurstLog(const BurstLog&) = delete;
  BurstLog& operator=(const BurstLog&) = delete;

  // Records one failure; logs "<what>" when it starts a burst. True when
  // it was logged.
  bool Failure(std::string_view what) EXCLUDES(mu_);

 private:
  const Clock::duration quiet_;
  common::Mutex mu_;
  Clock::time_point last_ GUARDED_BY(mu_);
  bool any_ GUARDED_BY(mu_) = false;
  uint64_t unlogged_ GUARDED_BY(mu_) = 0;
};

}  // namespace kavro::http

#endif  // KAVRO_HTTP_BURST_LOG_H_
