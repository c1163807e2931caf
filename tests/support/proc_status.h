// Figures of a running process from /proc/<pid>/status (Linux only; -1
// where it cannot be read), for tests that watch the agent's resources.
#ifndef KAVRO_TESTS_SUPPORT_PROC_STATUS_H_
#define KAVRO_TESTS_SUPPORT_PROC_STATUS_H_

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace kavro::testing {

// The number after `key` (e.g. "VmRSS:") on its line, or -1.
inline int64_t ProcStatusField(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

// Resident memory in KiB.
inline int64_t ResidentKiB(pid_t pid) { return ProcStatusField(pid, "VmRSS:"); }

inline int ThreadsOf(pid_t pid) { return static_cast<int>(ProcStatusField(pid, "Threads:")); }

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_PROC_STATUS_H_
