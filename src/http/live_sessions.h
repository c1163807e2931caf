// The live sessions open now, so that the server's stop can ask each
// to go away (a close frame with 1001) and wait, within a bound, for them
// to end.
#ifndef KAVRO_HTTP_LIVE_SESSIONS_H_
#define KAVRO_HTTP_LIVE_SESSIONS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "common/mutex.h"

namespace kavro::http {

class LiveSessions {
 public:
  // Asks one live session to go away; must not wait for it.
  using GoAway = std::function<void()>;

  // Records a live session; nullopt once CloseAll has begun (the live session
  // should go away at once).
  std::optional<uint64_t> Add(GoAway go_away) EXCLUDES(mu_);
  // The live session has ended.
  void Remove(uint64_t id) EXCLUDES(mu_);
  // Asks every live session to go away, then waits until all have ended or
  // `deadline` passes; true when all ended.
  bool CloseAll(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  common::CondVar ended_;
  std::unordered_map<uint64_t, GoAway> sessions_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace kavro::http

#endif  // KAVRO_HTTP_LIVE_SESSIONS_H_
