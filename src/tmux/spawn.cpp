// See spawn.h. KAVRO_HAVE_SPAWN_CLOSEFROM comes from the build's check of
// the system's headers (glibc 2.34 and later, FreeBSD 13.1 and later).
#include "tmux/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace kavro::tmux {
namespace {

using common::Error;

constexpr const char kProgram[] = "tmux";

// The texts of a failed start that operators and clients already know: a
// missing program reads "executable file not found in $PATH", any other
// failure "fork/exec tmux: <reason>".
Error StartError(int err) {
  if (err == ENOENT || err == EACCES || err == ENOTDIR) {
    return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", kProgram),
                 std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return Error(fmt::format("fork/exec {}: {}", kProgram, strerror(err)),
               std::error_code(err, std::generic_category()));
}

// Spawn attributes and file actions, released on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false;
  bool have_attr = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

common::Result<pid_t> SpawnTmux(const std::vector<std::string>& args, int stdin_fd,
                                int out_fd) {
  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return common::ErrnoError(rc, "posix_spawn_file_actions_init");
  setup.have_actions = true;
  // The dup2s of the output come before fd 0 is set: if the pipes ended up
  // on fds 0-2 (a process started with closed standard streams), fd 0 must
  // not be clobbered before the output end is copied. dup2 clears
  // close-on-exec on the copies (glibc also does so when source and target
  // are the same fd).
  rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDERR_FILENO);
  if (rc == 0) {
    rc = stdin_fd >= 0
             ? posix_spawn_file_actions_adddup2(&setup.actions, stdin_fd, STDIN_FILENO)
             : posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null",
                                                O_RDONLY, 0);
  }
#if defined(KAVRO_HAVE_SPAWN_CLOSEFROM)
  // Nothing else reaches the child, whatever another thread opens meanwhile
  // and whatever a library opened without close-on-exec: a connection held
  // by a long-lived control client would outlive the agent's close of it.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  // The same on macOS: only what the actions name survives; the standard
  // streams are named again in case a pipe was one of them already.
  for (int fd = STDIN_FILENO; rc == 0 && fd <= STDERR_FILENO; ++fd) {
    rc = posix_spawn_file_actions_addinherit_np(&setup.actions, fd);
  }
#endif
  if (rc != 0) return common::ErrnoError(rc, "posix_spawn_file_actions");

  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return common::ErrnoError(rc, "posix_spawnattr_init");
  setup.have_attr = true;
  // The child starts with no blocked signals and SIGPIPE at its default, as
  // any program expects, whatever the agent's threads block or ignore.
  sigset_t empty_mask, default_signals;
  sigemptyset(&empty_mask);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
  // A process group of its own, so that killing the child takes anything it
  // started that still holds its pipes, and a terminal's Ctrl-C aimed at the
  // agent does not reach it.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
#if !defined(KAVRO_HAVE_SPAWN_CLOSEFROM) && defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(kProgram));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, kProgram, &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return StartError(rc);
  return pid;
}

}  // namespace kavro::tmux
