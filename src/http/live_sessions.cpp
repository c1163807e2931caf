// The open live sessions and their stop: see live_sessions.h.
#include "http/live_sessions.h"

#include <vector>

namespace kavro::http {

std::optional<uint64_t> LiveSessions::Add(GoAway go_away) {
  common::MutexLock lock(mu_);
  if (closing_) return std::nullopt;
  const uint64_t id = next_++;
  sessions_.emplace(id, std::move(go_away));
  return id;
}

void LiveSessions::Remove(uint64_t id) {
  {
    common::MutexLock lock(mu_);
    sessions_.erase(id);
  }
  ended_.NotifyAll();
}

bool LiveSessions::CloseAll(std::chrono::steady_clock::time_point deadline) {
  std::vector<GoAway> asks;
  {
    common::MutexLock lock(mu_);
    closing_ = true;
    for (const auto& [id, go_away] : sessions_) asks.push_back(go_away);
  }
  // Outside the lock: a live session may end (and Remove itself) meanwhile.
  for (const GoAway& ask : asks) ask();
  common::MutexLock lock(mu_);
  while (!sessions_.empty()) {
    if (!ended_.WaitUntil(mu_, deadline)) return sessions_.empty();
  }
  return true;
}

}  // namespace kavro::http
