#include "http/limits.h"

#include <sys/resource.h>

#include <algorithm>

namespace kavro::http {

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
  // connections handed over (each brings its own event descriptors).
  const uint64_t reserve = 64 + descriptors / 16;
  const int64_t fits = descriptors > reserve ? static_cast<int64_t>(descriptors - reserve) : 1;
  return std::max<int64_t>(1, std::min(wanted, fits));
}

}  // namespace kavro::http
