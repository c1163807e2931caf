#include "support/tmux_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/reaper.h"
#include "support/wait.h"

extern char** environ;

namespace kavro::testing {
namespace {

// The first executable "tmux" on PATH, or plain "tmux" when there is none
// (the helpers then fail with exit status -1).
std::string FindTmux() {
  const char* path = getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/tmux";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "tmux";
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout) {
  CommandResult result;
  if (argv.empty()) return result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    result.output = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd p = {fds[0], POLLIN, 0};
    if (!killed && left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Once killed, whatever still holds the pipe (a server it started) is
    // not waited for.
    if (killed) break;
    const int ready = poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && !killed) result.exit_status = WEXITSTATUS(status);
  return result;
}

TmuxServer::TmuxServer()
    : tmpdir_env_("TMUX_TMPDIR", dir_.path()),
      tmux_env_("TMUX", std::nullopt),
      program_(FindTmux()) {}

TmuxServer::~TmuxServer() {
  if (!started_) return;
  // A server that does not answer, or does not leave, is not waited for
  // long: its process is killed.
  RunCommand({program_, "kill-server"}, std::chrono::seconds(10));
  if (pid_ > 1 &&
      !WaitUntil([&] { return kill(pid_, 0) != 0; }, std::chrono::seconds(5),
                 std::chrono::milliseconds(20))) {
    kill(pid_, SIGKILL);
  }
  Forget(reaper_id_);
}

::testing::AssertionResult TmuxServer::Start(const Options& options) {
  session_ = options.session;
  // A server a test killed a moment ago may still be exiting (its clients
  // detaching, its panes closing): a new client would reach it and be told
  // that the server exited.
  if (pid_ > 1 && !WaitUntil([&] { return kill(pid_, 0) != 0; }, std::chrono::seconds(10),
                             std::chrono::milliseconds(10))) {
    return ::testing::AssertionFailure() << "the tmux server " << pid_ << " does not exit";
  }
  // -f /dev/null: the user's ~/.tmux.conf must not shape the test server.
  // Every pane runs a plain /bin/sh (not a login shell, whose profile would
  // reset PATH and the prompt) with the prompt "$ ".
  const char* run = getenv("KAVRO_TEST_RUN");
  CommandResult r = Tmux({"-f", "/dev/null",
                          "set-option", "-g", "default-shell", "/bin/sh", ";",
                          "set-option", "-g", "default-command", "exec env PS1='$ ' /bin/sh", ";",
                          "set-option", "-g", "@kavro_test_run", run != nullptr ? run : "", ";",
                          "new-session", "-d", "-s", session_, "-x", std::to_string(options.cols),
                          "-y", std::to_string(options.rows)});
  if (!r.ok()) {
    return ::testing::AssertionFailure()
           << "tmux new-session failed (" << r.exit_status << "): " << r.output;
  }
  started_ = true;
  CommandResult pid = Tmux({"display-message", "-p", "#{pid}"});
  Forget(reaper_id_);
  pid_ = pid.ok() ? atoi(pid.output.c_str()) : -1;
  reaper_id_ = EndWithThisProcess(pid_, dir());
  return WaitForText(FirstPane(), "$");
}

CommandResult TmuxServer::Tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program_);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv);
}

std::string TmuxServer::TmuxOrFail(const std::vector<std::string>& args) const {
  CommandResult r = Tmux(args);
  if (!r.ok()) {
    std::string joined;
    for (const std::string& a : args) joined += " " + a;
    ADD_FAILURE() << "tmux" << joined << " failed (" << r.exit_status << "): " << r.output;
  }
  return r.output;
}

::testing::AssertionResult TmuxServer::WaitForText(std::string_view pane_id, std::string_view text,
                                                   std::chrono::milliseconds timeout) const {
  CommandResult last;
  const bool shown = WaitUntil(
      [&] {
        last = Tmux({"capture-pane", "-p", "-t", std::string(pane_id)});
        return last.ok() && last.output.find(text) != std::string::npos;
      },
      timeout, std::chrono::milliseconds(50));  // each look starts a tmux client
  if (shown) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pane " << pane_id << " never showed \"" << text
                                       << "\"; last capture (" << last.exit_status
                                       << "):\n" << last.output;
}

}  // namespace kavro::testing
