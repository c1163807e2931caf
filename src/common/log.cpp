/*
 * Each log line gets a local-time prefix and a trailing line feed and goes to standard error;
 * Fatal logs and then exits.
 */
#include "common/log.h"

#include <time.h>
#include <unistd.h>

#include <string>

namespace kavro::common {

void Log(std::string_view message) {
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                                 lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                                 lt.tm_hour, lt.tm_min, lt.tm_sec);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  // Partial writes are retried from where they stopped; an error or a zero-byte write drops the
  // rest of the line without reporting it.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// _exit skips atexit handlers and stdio flushing.
void Fatal(std::string_view message) {
  Log(message);
  ::_exit(1);
}

}  // namespace kavro::common
