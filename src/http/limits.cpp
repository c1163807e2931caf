#include "http/limits.h"

#include <sys/resource.h>

#include <algorithm>

#include "config/config.h"

namespace kavro::http {

Limits LimitsFromEnv() {
  Limits l;
  l.max_connections = config::envIntMin("KAVRO_MAX_CONNECTIONS", 1024, 16);
  l.max_per_address = config::envIntMin("KAVRO_MAX_CONNECTIONS_PER_ADDR", 64, 1);
  // A day at most: the values become timer durations.
  constexpr int64_t kMaxSec = 86400;
  l.idle = std::chrono::seconds(std::min(config::envIntMin("KAVRO_HTTP_IDLE_SEC", 60, 1), kMaxSec));
  l.body = std::chrono::seconds(std::min(config::envIntMin("KAVRO_HTTP_BODY_SEC", 30, 1), kMaxSec));
  l.workers = std::min<int64_t>(config::envIntMin("KAVRO_HTTP_WORKERS", 8, 1), 256);
  return l;
}

WebSocketLimits WebSocketLimitsFromEnv() {
  WebSocketLimits l;
  constexpr int64_t kMaxSec = 86400;
  l.auth_deadline =
      std::chrono::seconds(std::min(config::envIntMin("KAVRO_WS_AUTH_SEC", 30, 1), kMaxSec));
  l.send_age =
      std::chrono::seconds(std::min(config::envIntMin("KAVRO_WS_SEND_SEC", 10, 1), kMaxSec));
  l.send_queue_bytes =
      std::min<int64_t>(config::envIntMin("KAVRO_WS_SEND_QUEUE_MB", 8, 1), 4096) << 20;
  l.reply_queue_bytes =
      std::min<int64_t>(config::envIntMin("KAVRO_WS_REPLY_QUEUE_KB", 1024, 64), 4 << 20) << 10;
  return l;
}

uint64_t RaiseDescriptorLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != rl.rlim_max) {
    struct rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    // macOS refuses RLIM_INFINITY for descriptors; OPEN_MAX is its ceiling.
#ifdef OPEN_MAX
    if (want.rlim_cur == RLIM_INFINITY || want.rlim_cur > OPEN_MAX) want.rlim_cur = OPEN_MAX;
#endif
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return DescriptorLimit();
}

uint64_t DescriptorLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(rl.rlim_cur);
}

int64_t ConnectionCapFor(int64_t wanted, uint64_t descriptors) {
  if (descriptors == 0) return wanted;
  // 64 for the agent's own files and tmux pipes, and a sixteenth for
  // sessions handed over (each brings its own event descriptors).
  const uint64_t reserve = 64 + descriptors / 16;
  const int64_t fits = descriptors > reserve ? static_cast<int64_t>(descriptors - reserve) : 1;
  return std::max<int64_t>(1, std::min(wanted, fits));
}

}  // namespace kavro::http
