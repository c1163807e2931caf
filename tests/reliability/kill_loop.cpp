/*
 * Runs a test body in a forked child that reports progress as lines on a pipe, kills it with
 * SIGKILL a given delay after it reports "ready", and returns its wait status and every complete
 * line it sent. The parent reads the pipe before and during the delay, so the child never blocks
 * on a full pipe.
 */
#include "reliability/kill_loop.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace kavro::reliability {

// Loops until the whole line is written, since write may write only part of it; EINTR retries.
void Reporter::Line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      _exit(4);  // the parent is gone
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

KillResult RunAndKill(const std::function<void(Reporter&)>& body,
                      std::chrono::microseconds delay) {
  KillResult result;
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    Reporter r(fds[1]);
    body(r);
    // A body that returns gets exit status 3, so killed stays false.
    _exit(3);
  }
  ::close(fds[1]);

  // Everything the child reports is collected as it comes, so that a full
  // pipe never stalls the child.
  std::string data;
  bool ready = false;
  char buf[65536];
  auto drain = [&](bool until_eof) {
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (!ready && data.find("ready\n") != std::string::npos) {
        ready = true;
        if (!until_eof) return;
      }
    }
  };
  // If the child exits before "ready", read returns 0, ready stays false and no kill is sent.
  drain(false);  // until "ready" (or the child ended)
  std::thread reader;
  if (ready) {
    // Keeps draining until end of file, which comes once the killed child's write end is closed.
    reader = std::thread([&] { drain(true); });
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (reader.joinable()) reader.join();
  ::close(fds[0]);
  result.status = status;
  result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;

  size_t start = 0;
  for (;;) {
    size_t lf = data.find('\n', start);
    // Bytes after the last line feed are dropped.
    if (lf == std::string::npos) break;  // a line cut short by the kill
    result.lines.push_back(data.substr(start, lf - start));
    start = lf + 1;
  }
  return result;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Splits on single spaces: Word("begin validate abc", 1) is "validate"; an index past the last
// word gives an empty view.
std::string_view Word(std::string_view line, size_t index) {
  for (size_t i = 0;; ++i) {
    size_t sp = line.find(' ');
    if (i == index) return line.substr(0, sp);
    if (sp == std::string_view::npos) return {};
    line.remove_prefix(sp + 1);
  }
}

}  // namespace kavro::reliability
