// The tmux program behind the seam: the runner of one child process per
// call, and the listing, capture and pane commands built on it.
#include "tmux/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

#include "common/descriptor.h"
#include "common/text.h"
#include "tmux/args.h"
#include "tmux/paneformat.h"
#include "tmux/spawn.h"

namespace kavro::tmux {
namespace {

using common::Error;

using Clock = std::chrono::steady_clock;

// What a call waits for: its deadline, and the stop of the whole runner.
struct CallLimits {
  std::chrono::milliseconds timeout;
  int shutdown_fd;
};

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

Error WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    return Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    // strsignal is thread-safe on glibc for known signals; the text is its
    // description with a lower-case first letter ("signal: killed").
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = common::LowerASCII(name[0]);
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Error::New(std::move(text));
  }
  return Error::New(fmt::format("wait status {}", status));
}

// Milliseconds from now to `deadline` for poll(), at least 0; rounded up so
// that a wait never ends just short of the deadline and spins.
int MsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

enum class ReadEnd { kEnd, kDeadline, kShutdown };

// Appends what `fd` yields to `out` until its end, the deadline or the
// runner's stop. A read error ends the reading with `read_errno` set.
ReadEnd ReadUntil(int fd, int shutdown_fd, Clock::time_point deadline, std::string& out,
                  int& read_errno) {
  char buf[65536];
  for (;;) {
    const int wait_ms = MsUntil(deadline);
    if (wait_ms == 0) return ReadEnd::kDeadline;
    struct pollfd p[2] = {{fd, POLLIN, 0}, {shutdown_fd, POLLIN, 0}};
    const int ready = ::poll(p, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_errno = errno;
      return ReadEnd::kEnd;
    }
    if (ready == 0) continue;  // the deadline is checked above
    if (p[1].revents != 0) return ReadEnd::kShutdown;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return ReadEnd::kEnd;
    } else if (errno != EINTR && errno != EAGAIN) {
      read_errno = errno;
      return ReadEnd::kEnd;
    }
  }
}

// Reaps `pid` into `status`; false when it is still running at the deadline
// or the runner stops. POSIX has no wait with a timeout: poll with short
// sleeps that grow.
Result<bool> ReapUntil(pid_t pid, const std::atomic<bool>& shut_down,
                       Clock::time_point deadline, int& status) {
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) return true;
    if (waited < 0 && errno != EINTR) return common::ErrnoError(errno, "wait");
    const auto now = Clock::now();
    if (now >= deadline || shut_down.load()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

Error ShutDownError() {
  return Error("tmux shutting down", std::make_error_code(std::errc::operation_canceled));
}

// Runs tmux with `args`, stdin from /dev/null and stdout and stderr on one
// pipe, reads the pipe to its end and then reaps the child. Past the call
// deadline the child and its process group are killed and reaped, and the
// failure carries std::errc::timed_out; at the runner's stop the same, with
// std::errc::operation_canceled.
ChildResult ExecTmux(const std::vector<std::string>& args, const CallLimits& limits,
                     const std::atomic<bool>& shut_down) {
  ChildResult result;
  if (shut_down.load()) {
    result.failure = ShutDownError();
    return result;
  }
  const std::chrono::milliseconds timeout = limits.timeout;
  const Clock::time_point deadline = Clock::now() + timeout;
  int fds[2];
  // Close-on-exec from the start: a child spawned by another thread at this
  // moment must not inherit our write end, or our read would wait for that
  // child too.
  if (common::Status st = common::OpenPipe(fds); !st) {
    result.failure = st.error();
    return result;
  }
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  Result<pid_t> spawned = SpawnTmux(args, -1, write_end.get());
  if (!spawned) {
    result.failure = spawned.error();
    return result;
  }
  const pid_t pid = *spawned;
  // Only the child may hold the write end now, so EOF means it (and anything
  // it handed its output to) is done writing.
  write_end.Close();

  int read_errno = 0;
  const ReadEnd end =
      ReadUntil(read_end.get(), limits.shutdown_fd, deadline, result.output, read_errno);
  read_end.Close();

  int status = 0;
  bool cut = end != ReadEnd::kEnd;
  if (!cut) {
    // The pipe is at its end (or failed): the child exits at once as a rule,
    // but one that closed its output and went on must not hold us either.
    Result<bool> reaped = ReapUntil(pid, shut_down, deadline, status);
    if (!reaped) {
      result.failure = reaped.error();
      return result;
    }
    cut = !*reaped;
  }
  if (cut) {
    ::kill(-pid, SIGKILL);
    // The whole group is gone with SIGKILL, so this wait is short.
    pid_t waited;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (shut_down.load()) {
      result.failure = ShutDownError();
    } else {
      result.failure = Error(fmt::format("timed out after {} ms", timeout.count()),
                             std::make_error_code(std::errc::timed_out));
    }
    return result;
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.failure = WaitStatusError(status);
  } else if (read_errno != 0) {
    result.failure = common::ErrnoError(read_errno, "read");
  }
  return result;
}

// The argument list as "[a b c]".
std::string Bracketed(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  out.push_back(']');
  return out;
}

// The error of a call that failed, naming its arguments, the cause and what
// tmux printed.
Error CallError(const std::vector<std::string>& args, Error cause, std::string_view output) {
  std::string text = fmt::format("tmux {}: {} ({})", Bracketed(args), cause.message(), output);
  return Error::Wrap(std::move(text), std::move(cause));
}

}  // namespace

bool IsNoServer(std::string_view message) {
  std::string lower(message);
  for (char& c : lower) c = common::LowerASCII(c);
  const auto contains = [&lower](std::string_view needle) {
    return lower.find(needle) != std::string::npos;
  };
  // macOS: "error connecting to /private/tmp/tmux-501/default (No such file
  // or directory)". Elsewhere (Linux, or TMUX_TMPDIR) the socket lives under
  // another path and tmux says the same with that path, or "no server running
  // on <path>" when a stale socket file is left behind.
  if (contains("error connecting to") && contains("no such file or directory")) return true;
  // A server that exits (kill-server, its last session gone) after taking
  // the call's connection: the client says "server exited unexpectedly", or
  // "server exited" when told to leave.
  if (contains("(server exited")) return true;
  return contains("no server running on ");
}

ProcessTmux::ProcessTmux(std::chrono::milliseconds call_timeout, RiskyAttach risky)
    : timeout_(std::max(call_timeout, std::chrono::milliseconds(1))), risky_(risky) {
  // Without the pipe a stop cannot cut a call short; calls still end by
  // their deadline. Close-on-exec from the start, like the call pipes.
  if (!common::OpenPipe(shutdown_pipe_)) {
    shutdown_pipe_[0] = shutdown_pipe_[1] = -1;
  }
}

ProcessTmux::~ProcessTmux() {
  Unwatch();
  for (int fd : shutdown_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void ProcessTmux::Shutdown() {
  if (shut_down_.exchange(true)) return;
  // Never read: it stays readable, so every call waiting now or later sees it.
  if (shutdown_pipe_[1] >= 0) {
    const char c = 0;
    ssize_t n = ::write(shutdown_pipe_[1], &c, 1);
    (void)n;
  }
  Unwatch();
}

Status ProcessTmux::Watch(EventSink& sink) {
  Result<std::string> version = Run({"-V"});
  if (!version) return version.error();
  const std::string_view v = common::TrimSpace(*version);
  if (!HasControlFlags(v)) {
    return Error(fmt::format("{} has no control-mode clients of the kind needed (3.2 or later)", v),
                 std::make_error_code(std::errc::operation_not_supported));
  }
  if (!SurvivesAttachRaces(v) && risky_ == RiskyAttach::kRefuse) {
    return Error(fmt::format("{} can crash, taking every session with it, when a control-mode "
                             "client attaches while sessions change (fixed in tmux 3.7); "
                             "KAVRO_OUTPUT_WAKE=control uses them anyway",
                             v),
                 std::make_error_code(std::errc::operation_not_supported));
  }
  common::MutexLock lock(watch_mu_);
  if (watcher_ != nullptr) return Error::New("already watching");
  ControlWatcher::Options options;
  options.attach_bound = timeout_;
  auto watcher = std::make_unique<ControlWatcher>(*this, sink, options);
  if (Status started = watcher->Start(); !started) return started;
  watcher_ = std::move(watcher);
  return {};
}

void ProcessTmux::Unwatch() {
  std::unique_ptr<ControlWatcher> watcher;
  {
    common::MutexLock lock(watch_mu_);
    watcher = std::move(watcher_);
  }
  if (watcher != nullptr) watcher->Stop();
}

Result<std::string> ProcessTmux::Run(const std::vector<std::string>& args) {
  ChildResult r = ExecTmux(args, {timeout_, shutdown_pipe_[0]}, shut_down_);
  if (r.failure) return CallError(args, std::move(*r.failure), r.output);
  return std::move(r.output);
}

Status ProcessTmux::RunNoOutput(const std::vector<std::string>& args) {
  Result<std::string> r = Run(args);
  if (!r) return r.error();
  return {};
}

Status ProcessTmux::CheckAvailable() {
  ChildResult r = ExecTmux({"-V"}, {timeout_, shutdown_pipe_[0]}, shut_down_);
  if (r.failure) {
    std::string text =
        fmt::format("tmux not available: {} ({})", r.failure->message(), r.output);
    return Error::Wrap(std::move(text), std::move(*r.failure));
  }
  return {};
}

Result<std::vector<Pane>> ProcessTmux::ListPanes() {
  const PaneFormat format = PaneFormat::Fresh();
  Result<std::string> out = Run(ListPanesArgs(format.text()));
  if (!out) {
    if (IsNoServer(out.error().message())) return std::vector<Pane>{};
    return out.error();
  }
  return format.Parse(*out);
}

Result<std::vector<PaneActivity>> ProcessTmux::ListActivity() {
  const std::string sep = PaneFormat::Fresh().separator();
  // The program, the history (cleared or grown), the cursor and the size:
  // what a capture would show differently without tmux printing anything.
  const std::string format =
      sep + "#{session_name}:#{window_index}.#{pane_index}" + sep +
      "#{pane_pid} #{pane_dead} #{history_size} #{cursor_x},#{cursor_y} #{pane_width}x#{pane_height}" +
      sep;
  Result<std::string> out = Run(ListPanesArgs(format));
  if (!out) {
    if (IsNoServer(out.error().message())) return std::vector<PaneActivity>{};
    return out.error();
  }
  std::vector<PaneActivity> panes;
  for (std::vector<std::string>& f : SplitRecords(*out, sep, 2)) {
    panes.push_back({std::move(f[0]), std::move(f[1])});
  }
  return panes;
}

Result<std::string> ProcessTmux::Capture(std::string_view pane_id, int64_t lines) {
  return Run({"capture-pane", "-p", "-t", std::string(pane_id), "-S", fmt::format("-{}", lines)});
}

Result<StyledCapture> ProcessTmux::CaptureWithStyle(std::string_view pane_id, int64_t lines) {
  const Args args = CaptureStyledArgs(pane_id, lines);
  ChildResult r = ExecTmux(args, {timeout_, shutdown_pipe_[0]}, shut_down_);
  if (r.failure) {
    // The facts line (empty, or another pane's: display-message falls back
    // to the session's current pane) comes before or after tmux's message;
    // without it the cause reads as the plain capture's.
    std::string message;
    std::string_view rest = r.output;
    while (!rest.empty()) {
      const size_t eol = rest.find('\n');
      const std::string_view line = rest.substr(0, eol);
      if (!common::TrimSpace(line).empty() && !ParseStyledFacts(line)) {
        message.append(line);
        message.push_back('\n');
      }
      if (eol == std::string_view::npos) break;
      rest.remove_prefix(eol + 1);
    }
    return CallError(args, std::move(*r.failure), message);
  }
  std::string& out = r.output;
  const size_t eol = out.find('\n');
  std::optional<ScreenFacts> facts;
  if (eol != std::string::npos) facts = ParseStyledFacts(std::string_view(out).substr(0, eol));
  if (!facts) {
    // display-message succeeds on a pane that is gone, with empty fields.
    return common::Errorf("can't find pane: {}", pane_id);
  }
  out.erase(0, eol + 1);
  return StyledCapture{std::move(out), *facts};
}

Status ProcessTmux::TypeText(std::string_view pane_id, std::string_view text, bool enter) {
  return RunNoOutput(enter ? SendLineArgs(pane_id, text) : SendTextArgs(pane_id, text));
}

Status ProcessTmux::PressEnter(std::string_view pane_id) {
  return RunNoOutput(SendEnterArgs(pane_id));
}

Status ProcessTmux::PressKeys(std::string_view pane_id, const std::vector<KeyInput>& keys) {
  for (const Args& args : SendKeysArgs(pane_id, keys)) {
    if (Status st = RunNoOutput(args); !st) return st;
  }
  return {};
}

Result<bool> ProcessTmux::AlternateScreen(std::string_view pane_id) {
  Result<std::string> out = Run(AlternateScreenArgs(pane_id));
  if (!out) return out.error();
  std::string_view text = common::TrimSpace(*out);
  // A pane that is gone prints empty fields, and display-message succeeds.
  if (text.size() < 3 || text[0] != '%') {
    return common::Errorf("can't find pane: {}", pane_id);
  }
  return text.back() == '1';
}

Status ProcessTmux::Resize(std::string_view pane_id, int64_t cols, int64_t rows) {
  return RunNoOutput({"resize-pane", "-t", std::string(pane_id), "-x", fmt::format("{}", cols),
                      "-y", fmt::format("{}", rows)});
}

Result<Pane> ProcessTmux::NewWindow(std::string_view session, std::string_view name) {
  const PaneFormat format = PaneFormat::Fresh();
  Result<std::string> out = Run(NewWindowArgs(session, format.text(), name));
  if (!out) return out.error();
  return ParseCreatedPane(format, *out);
}

Result<Pane> ProcessTmux::Split(std::string_view pane_id, bool vertical) {
  const PaneFormat format = PaneFormat::Fresh();
  Result<std::string> out = Run(SplitWindowArgs(pane_id, vertical ? "-v" : "-h", format.text()));
  if (!out) return out.error();
  return ParseCreatedPane(format, *out);
}

Status ProcessTmux::RenameWindow(std::string_view window_target, std::string_view name) {
  return RunNoOutput(RenameWindowArgs(window_target, name));
}

Status ProcessTmux::Kill(std::string_view pane_id) {
  return RunNoOutput({"kill-pane", "-t", std::string(pane_id)});
}

}  // namespace kavro::tmux
