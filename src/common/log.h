// The process log: lines on standard error, "2026/12/16 05:59:01 message",
// local time, no level and no other prefix. Only start-up, the listener, the WebSocket send
// path and the tmux event source (when it gives way to polling) log.
#ifndef KAVRO_COMMON_LOG_H_
#define KAVRO_COMMON_LOG_H_

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kavro::common {

// Writes one log line (the message and a line feed) in a single write, so
// lines of concurrent threads never interleave.
void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the message and ends the process at once with status 1; nothing is
// cleaned up.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace kavro::common

#endif  // KAVRO_COMMON_LOG_H_
