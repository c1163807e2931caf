/*
 * Decides under the mutex whether a failure starts a burst; the following failures are only
 * counted, and that count is written with the next burst's first line.
 */
#include "http/burst_log.h"

#include <string>

#include "common/log.h"

namespace kavro::http {

bool BurstLog::Failure(std::string_view what) {
  const auto now = Clock::now();
  uint64_t before = 0;
  {
    common::MutexLock lock(mu_);
    // Each failure moves last_, so failures that keep arriving closer together than quiet_ stay
    // one burst indefinitely.
    const bool starts = !any_ || now - last_ >= quiet_;
    any_ = true;
    last_ = now;
    if (!starts) {
      ++unlogged_;
      return false;
    }
    before = unlogged_;
    unlogged_ = 0;
  }
  // The log write is I/O: done outside the lock.
  if (before > 0) {
    common::Logf("{} ({} more in the previous burst)", what, before);
  } else {
    common::Log(what);
  }
  return true;
}

}  // namespace kavro::http
