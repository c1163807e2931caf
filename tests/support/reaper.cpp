#include "support/reaper.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

extern char** environ;

namespace kavro::testing {
namespace {

std::mutex mu;
int guard_fd = -1;  // the write end of the guard's standard input
bool tried = false;
int next_id = 1;

// Starts the guard once; its standard input is a pipe whose write end only
// this process holds (close-on-exec, so no child of the test holds it too).
bool StartGuardLocked() {
  if (tried) return guard_fd >= 0;
  tried = true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // The guard gone, a write must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char sh[] = "sh";
  char script[] = KAVRO_REAPER_SH;
  char* argv[] = {sh, script, nullptr};
  pid_t pid;
  const int rc = posix_spawnp(&pid, "sh", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return false;
  }
  // The shell leaves the guard running in its background and exits.
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  guard_fd = fds[1];
  return true;
}

bool SendLocked(const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(guard_fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int Add(const std::string& what) {
  std::lock_guard<std::mutex> lock(mu);
  if (!StartGuardLocked()) return 0;
  const int id = next_id++;
  return SendLocked("+" + std::to_string(id) + " " + what + "\n") ? id : 0;
}

}  // namespace

int EndWithThisProcess(pid_t pid) { return Add("pid " + std::to_string(pid)); }

int EndWithThisProcess(pid_t tmux_server, const std::string& socket_dir) {
  return Add("tmux " + std::to_string(tmux_server) + " " + socket_dir);
}

void Forget(int id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(mu);
  if (guard_fd >= 0) SendLocked("-" + std::to_string(id) + "\n");
}

}  // namespace kavro::testing
