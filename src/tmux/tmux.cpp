// The tmux runner, the pane listing and capture, the pane identifier helpers
// and the pane control commands. Every operation is one (SendInput: several)
// child process of the tmux command-line client, ended by the call deadline;
// nothing else is kept between calls, not even where tmux lives.
#include "tmux/tmux.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "tmux/args.h"
#include "tmux/paneformat.h"

extern char** environ;

namespace kavro::tmux {
namespace {

using common::Error;

constexpr const char kProgram[] = "tmux";

using Clock = std::chrono::steady_clock;

// The deadline of every call, in milliseconds; set once at start-up.
std::atomic<int64_t> g_call_timeout_ms{kDefaultCallTimeout.count()};

// What one tmux child left behind: everything it wrote to stdout and stderr,
// and the reason it failed (exit status, signal, or why it never started).
struct ChildResult {
  std::string output;
  std::optional<Error> failure;
};

// Owns a file descriptor for the few lines between pipe2 and close.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The wording a Go-built agent would print for a failed start, so operators
// and clients see the same texts whichever agent they run.
Error startError(int err) {
  if (err == ENOENT || err == EACCES || err == ENOTDIR) {
    return Error(fmt::format("exec: \"{}\": executable file not found in $PATH", kProgram),
                 std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return Error(fmt::format("fork/exec {}: {}", kProgram, strerror(err)),
               std::error_code(err, std::generic_category()));
}

Error waitStatusError(int status) {
  if (WIFEXITED(status)) {
    return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    // strsignal is thread-safe on glibc for known signals; Go's signal names
    // are the same descriptions with a lower-case first letter.
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] += 'a' - 'A';
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::New(std::move(text));
  }
  return Error::New(fmt::format("wait status {}", status));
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

// Milliseconds from now to `deadline` for poll(), at least 0; rounded up so
// that a wait never ends just short of the deadline and spins.
int msUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Appends what `fd` yields to `out` until its end. False when the deadline
// came first; a read error ends the reading with `read_errno` set.
bool readUntil(int fd, Clock::time_point deadline, std::string& out, int& read_errno) {
  char buf[65536];
  for (;;) {
    const int wait_ms = msUntil(deadline);
    if (wait_ms == 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_errno = errno;
      return true;
    }
    if (ready == 0) continue;  // the deadline is checked above
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR && errno != EAGAIN) {
      read_errno = errno;
      return true;
    }
  }
}

// Reaps `pid` into `status`; false when it is still running at the deadline.
// POSIX has no wait with a timeout: poll with short sleeps that grow.
Result<bool> reapUntil(pid_t pid, Clock::time_point deadline, int& status) {
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return true;
    if (waited < 0 && errno != EINTR) return common::ErrnoError(errno, "wait");
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

// Runs tmux with `args`, stdin from /dev/null and stdout and stderr on one
// pipe, reads the pipe to its end and then reaps the child. Past the call
// deadline the child and its process group are killed and reaped, and the
// failure carries std::errc::timed_out.
ChildResult execTmux(const std::vector<std::string>& args) {
  ChildResult result;
  const std::chrono::milliseconds timeout = CallTimeout();
  const Clock::time_point deadline = Clock::now() + timeout;
  int fds[2];
  // Close-on-exec from the start: a child spawned by another thread at this
  // moment must not inherit our write end, or our read would wait for that
  // child too.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.failure = common::ErrnoError(errno, "pipe");
    return result;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) {
    result.failure = common::ErrnoError(rc, "posix_spawn_file_actions_init");
    return result;
  }
  setup.have_actions = true;
  // The dup2s come before the open of fd 0: if the pipe ended up on fds 0-2
  // (a process started with closed standard streams), the open must not
  // clobber the write end before it is copied. dup2 clears close-on-exec on
  // the copies (glibc also does so when source and target are the same fd).
  rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDERR_FILENO);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null",
                                          O_RDONLY, 0);
  }
  if (rc != 0) {
    result.failure = common::ErrnoError(rc, "posix_spawn_file_actions");
    return result;
  }

  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) {
    result.failure = common::ErrnoError(rc, "posix_spawnattr_init");
    return result;
  }
  setup.have_attr = true;
  // The child starts with no blocked signals and SIGPIPE at its default, as
  // any program expects, whatever the agent's threads block or ignore.
  sigset_t empty_mask, default_signals;
  sigemptyset(&empty_mask);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
  // A process group of its own, so that a call past its deadline kills the
  // child together with anything it started that still holds the pipe.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(kProgram));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH as it stands now: nothing is cached.
  rc = posix_spawnp(&pid, kProgram, &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    result.failure = startError(rc);
    return result;
  }
  // Only the child may hold the write end now, so EOF means it (and anything
  // it handed its output to) is done writing.
  write_end.Close();

  int read_errno = 0;
  bool timed_out = !readUntil(read_end.get(), deadline, result.output, read_errno);
  read_end.Close();

  int status = 0;
  if (!timed_out) {
    // The pipe is at its end (or failed): the child exits at once as a rule,
    // but one that closed its output and went on must not hold us either.
    Result<bool> reaped = reapUntil(pid, deadline, status);
    if (!reaped) {
      result.failure = reaped.error();
      return result;
    }
    timed_out = !*reaped;
  }
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    // The whole group is gone with SIGKILL, so this wait is short.
    pid_t waited;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    result.failure = Error(fmt::format("timed out after {} ms", timeout.count()),
                           std::make_error_code(std::errc::timed_out));
    return result;
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.failure = waitStatusError(status);
  } else if (read_errno != 0) {
    result.failure = common::ErrnoError(read_errno, "read");
  }
  return result;
}

// The argument list as "[a b c]".
std::string bracketed(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  out.push_back(']');
  return out;
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      pieces.push_back(s);
      return pieces;
    }
    pieces.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

// The one pane that new-window and split-window print with -P -F.
Result<Pane> parseCreatedPane(const PaneFormat& format, std::string_view output) {
  std::vector<Pane> panes = format.Parse(output);
  if (panes.size() != 1) {
    return common::Errorf("unexpected tmux output: {}", common::Quote(common::TrimSpace(output)));
  }
  return std::move(panes.front());
}

Error invalidPaneID(std::string_view trimmed) {
  return common::Errorf("invalid pane id: {}", common::Quote(trimmed));
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

void SetCallTimeout(std::chrono::milliseconds timeout) {
  g_call_timeout_ms.store(std::max<int64_t>(timeout.count(), 1), std::memory_order_relaxed);
}

std::chrono::milliseconds CallTimeout() {
  return std::chrono::milliseconds(g_call_timeout_ms.load(std::memory_order_relaxed));
}

Result<std::string> run(const std::vector<std::string>& args) {
  ChildResult r = execTmux(args);
  if (r.failure) {
    std::string text = fmt::format("tmux {}: {} ({})", bracketed(args),
                                   r.failure->message(), r.output);
    return Error::Wrap(std::move(text), std::move(*r.failure));
  }
  return std::move(r.output);
}

Status runNoOutput(const std::vector<std::string>& args) {
  Result<std::string> r = run(args);
  if (!r) return r.error();
  return {};
}

Status CheckAvailable() {
  ChildResult r = execTmux({"-V"});
  if (r.failure) {
    std::string text =
        fmt::format("tmux not available: {} ({})", r.failure->message(), r.output);
    return Error::Wrap(std::move(text), std::move(*r.failure));
  }
  return {};
}

bool isNoServer(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
  // macOS: "error connecting to /private/tmp/tmux-501/default (No such file
  // or directory)". Elsewhere (Linux, or TMUX_TMPDIR) the socket lives under
  // another path and tmux says the same with that path, or "no server running
  // on <path>" when a stale socket file is left behind.
  if (contains(lower, "error connecting to") && contains(lower, "no such file or directory")) {
    return true;
  }
  return contains(lower, "no server running on ");
}

Result<std::vector<Pane>> ListPanes() {
  const PaneFormat format = PaneFormat::Fresh();
  Result<std::string> out = run(listPanesArgs(format.text()));
  if (!out) {
    if (isNoServer(out.error().message())) return std::vector<Pane>{};
    return out.error();
  }
  return format.Parse(*out);
}

Result<std::string> CapturePaneLines(std::string_view pane_id, int64_t lines) {
  if (lines <= 0) lines = 1;
  return run({"capture-pane", "-p", "-t", std::string(pane_id), "-S",
              fmt::format("-{}", lines)});
}

Result<std::string> sessionNameFromPaneID(std::string_view pane_id) {
  std::string_view id = common::TrimSpace(pane_id);
  if (id.empty()) return Error::New("empty pane id");
  size_t colon = id.find(':');
  if (colon == std::string_view::npos || common::TrimSpace(id.substr(0, colon)).empty()) {
    return invalidPaneID(id);
  }
  return std::string(id.substr(0, colon));
}

Result<std::string> windowTargetFromPaneID(std::string_view pane_id) {
  std::string_view id = common::TrimSpace(pane_id);
  if (id.empty()) return Error::New("empty pane id");
  size_t colon = id.find(':');
  size_t dot = id.rfind('.');
  if (colon == std::string_view::npos || dot == std::string_view::npos || dot < colon) {
    return invalidPaneID(id);
  }
  std::string_view session = id.substr(0, colon);
  std::string_view window = id.substr(colon + 1, dot - colon - 1);
  if (common::TrimSpace(session).empty() || common::TrimSpace(window).empty()) {
    return invalidPaneID(id);
  }
  return fmt::format("{}:{}", session, window);
}

Status SendCommand(std::string_view pane_id, std::string_view command) {
  if (common::TrimSpace(command).empty()) return Error::New("empty command");
  return runNoOutput(sendLineArgs(pane_id, command));
}

Status SendInput(std::string_view pane_id, std::string_view input) {
  // CR LF first, then lone CRs, so CR CR LF is two line breaks.
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
      text.push_back('\n');
    } else {
      text.push_back(input[i]);
    }
  }
  if (text.empty()) return {};

  std::vector<std::string_view> pieces = splitAll(text, '\n');
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) {
      Status s = runNoOutput(sendTextArgs(pane_id, pieces[i]));
      if (!s) return s;
    }
    if (i + 1 < pieces.size()) {
      Status s = runNoOutput(sendEnterArgs(pane_id));
      if (!s) return s;
    }
  }
  return {};
}

Status ResizePane(std::string_view pane_id, int64_t cols, int64_t rows) {
  if (cols < 20 || rows < 5) return {};
  return runNoOutput({"resize-pane", "-t", std::string(pane_id), "-x", fmt::format("{}", cols),
                      "-y", fmt::format("{}", rows)});
}

Result<Pane> NewWindowFromPane(std::string_view pane_id, std::string_view window_name) {
  Result<std::string> session = sessionNameFromPaneID(pane_id);
  if (!session) return session.error();
  const PaneFormat format = PaneFormat::Fresh();
  const std::string_view name = common::TrimSpace(window_name).empty() ? "" : window_name;
  Result<std::string> out = run(newWindowArgs(*session, format.text(), name));
  if (!out) return out.error();
  return parseCreatedPane(format, *out);
}

Result<Pane> SplitPane(std::string_view pane_id, std::string_view direction) {
  std::string dir(common::TrimSpace(direction));
  for (char& c : dir) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
  const char* flag = (dir == "v" || dir == "vertical") ? "-v" : "-h";
  const PaneFormat format = PaneFormat::Fresh();
  Result<std::string> out = run(splitWindowArgs(pane_id, flag, format.text()));
  if (!out) return out.error();
  return parseCreatedPane(format, *out);
}

Status RenameWindowFromPane(std::string_view pane_id, std::string_view window_name) {
  std::string_view name = common::TrimSpace(window_name);
  if (name.empty()) return Error::New("empty window name");
  Result<std::string> target = windowTargetFromPaneID(pane_id);
  if (!target) return target.error();
  return runNoOutput(renameWindowArgs(*target, name));
}

Status KillPane(std::string_view pane_id) {
  return runNoOutput({"kill-pane", "-t", std::string(pane_id)});
}

}  // namespace kavro::tmux
