// The tmux program behind the seam: the runner of one child process per
// call, the choice between it and the command channel, and the listing,
// capture and pane commands built on them.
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
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/descriptor.h"
#include "common/log.h"
#include "common/text.h"
#include "tmux/args.h"
#include "tmux/paneformat.h"
#include "tmux/quote.h"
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

  std::vector<std::string> argv;
  argv.reserve(args.size());
  for (const std::string& a : args) argv.push_back(ArgvArgument(a));
  Result<pid_t> spawned = SpawnTmux(argv, -1, write_end.get());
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

// Whether `text` is nothing but records of `fields` fields opened and
// closed by `separator`, each ended by a line feed: what tmux prints for a
// listing. Text a program put in a title or window name cannot end such a
// reply early without leaving a record cut short, as it cannot guess the
// separator.
bool WholeRecords(std::string_view text, std::string_view separator, size_t fields) {
  size_t at = 0;
  while (at < text.size()) {
    if (text.substr(at, separator.size()) != separator) return false;
    at += separator.size();
    for (size_t i = 0; i < fields; ++i) {
      const size_t end = text.find(separator, at);
      if (end == std::string_view::npos) return false;
      at = end + separator.size();
    }
    if (at >= text.size() || text[at] != '\n') return false;
    ++at;
  }
  return true;
}

CommandChannel::Check RecordsCheck(std::string separator, size_t fields) {
  return [separator = std::move(separator), fields](const std::vector<ChannelReply>& replies) {
    return replies.size() != 1 || replies[0].failed ||
           WholeRecords(replies[0].text, separator, fields);
  };
}

// A capture over the channel is preceded on its line by "display-message
// -p '#{pane_id} #{history_size} #{pane_height}'" for the same pane: the
// capture (the second reply) must then hold exactly the lines those promise. Pane text that
// forges the end of its reply ends it short, so the reply is refused.
CommandChannel::Check CaptureCheck(int64_t lines) {
  return [lines](const std::vector<ChannelReply>& replies) {
    // A failed command ends its line early.
    if (replies.size() < 2) return !replies.empty() && replies.back().failed;
    const std::string& info = replies[0].text;
    // A pane that is gone shows empty fields, and its capture must fail.
    if (info.empty() || info[0] != '%') return replies[1].failed;
    if (replies[1].failed) return false;
    long long id = 0, history = -1, height = -1;
    if (std::sscanf(info.c_str(), "%%%lld %lld %lld", &id, &history, &height) != 3 ||
        history < 0 || height < 0) {
      return false;
    }
    const int64_t want = std::min<int64_t>(lines, history) + height;
    const int64_t got =
        std::count(replies[1].text.begin(), replies[1].text.end(), '\n');
    return got == want;
  };
}

// The argv of a call made over the channel, without the global flag "-u"
// (the channel's client has it).
std::vector<std::string> WithoutGlobalFlags(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "-u") return {args.begin() + 1, args.end()};
  return args;
}

// A line break in any argument could come back in an error message and
// start a line of its own in the reply: such calls go by a child.
bool FitsChannel(const std::vector<std::string>& args) {
  return std::none_of(args.begin(), args.end(), [](const std::string& a) {
    return a.find('\n') != std::string::npos;
  });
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

ProcessTmux::ProcessTmux(std::chrono::milliseconds call_timeout, RiskyAttach risky,
                         ChannelUse channel)
    : channel_use_(channel),
      timeout_(std::max(call_timeout, std::chrono::milliseconds(1))),
      risky_(risky) {
  // Without the pipe a stop cannot cut a call short; calls still end by
  // their deadline. Close-on-exec from the start, like the call pipes.
  if (!common::OpenPipe(shutdown_pipe_)) {
    shutdown_pipe_[0] = shutdown_pipe_[1] = -1;
  }
}

ProcessTmux::~ProcessTmux() {
  Unwatch();
  std::call_once(channel_once_, [] {});
  if (channel_ != nullptr) channel_->Stop();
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
  // No channel starts from now on; one that runs fails its calls in flight.
  std::call_once(channel_once_, [] {});
  if (channel_ != nullptr) channel_->Stop();
}

CommandChannel* ProcessTmux::Channel() {
  std::call_once(channel_once_, [this] { StartChannel(); });
  return channel_.get();
}

pid_t ProcessTmux::ChannelClientPid() {
  CommandChannel* channel = Channel();
  return channel == nullptr ? -1 : channel->ClientPid();
}

void ProcessTmux::StartChannel() {
  if (channel_use_ == ChannelUse::kOff || shut_down_.load()) return;
  Result<std::string> version = Run({"-V"});
  if (!version) {
    common::Logf("tmux: a process per call ({})", version.error().message());
    return;
  }
  const std::string v(common::TrimSpace(*version));
  // Below 3.7 the channel's own attach, racing a session the user makes,
  // can crash the server even where the watchers take that risk already:
  // only KAVRO_TMUX_CHANNEL=on asks for it there.
  const bool on = HasControlFlags(v) &&
                  (channel_use_ == ChannelUse::kOn || SurvivesAttachRaces(v));
  if (!on) {
    common::Logf("{}: a tmux process per call (the command channel needs {})", v,
                 HasControlFlags(v) ? "tmux 3.7, or KAVRO_TMUX_CHANNEL=on" : "tmux 3.2");
    return;
  }
  CommandChannel::Options options;
  options.attach_bound = timeout_;
  auto channel = std::make_unique<CommandChannel>(
      [this](const std::vector<std::string>& args) { return Run(args); }, attach_gate_,
      options);
  if (Status st = channel->Start(); !st) {
    common::Logf("{}: a tmux process per call (command channel: {})", v, st.error().message());
    return;
  }
  common::Logf("{}: commands go over one control-mode client (the command channel)", v);
  channel_ = std::move(channel);
}

Result<std::string> ProcessTmux::Call(const std::vector<std::string>& args, Kind kind,
                                      std::optional<ChannelForm> form) {
  const auto fail = [&args](std::string_view cause, std::string_view output, Error error) {
    return Error::Wrap(fmt::format("tmux {}: {} ({})", Bracketed(args), cause, output),
                       std::move(error));
  };
  for (const std::string& a : args) {
    // argv would cut it short, and the channel can't carry it.
    if (a.find('\0') != std::string::npos) {
      return fail("argument holds a NUL byte", "",
                  Error("argument holds a NUL byte",
                        std::make_error_code(std::errc::invalid_argument)));
    }
  }
  CommandChannel* channel = shut_down_.load() ? nullptr : Channel();
  if (!form) form = ChannelForm{args, {}, false};
  int commands = 0;
  Result<std::string> line = Error::New("");
  if (channel != nullptr && FitsChannel(form->args)) {
    line = CommandLine(WithoutGlobalFlags(form->args), commands);
  }
  if (channel != nullptr && line) {
    auto replies = channel->Call(*line, commands, Clock::now() + timeout_, form->check);
    if (replies) {
      // A failed command ends its line: its message is the last reply.
      if (replies->back().failed) {
        return fail("exit status 1", replies->back().text, Error::New("exit status 1"));
      }
      std::string text;
      for (size_t i = form->check_replies; i < replies->size(); ++i) text += (*replies)[i].text;
      return text;
    }
    const std::error_code code = replies.error().code();
    if (code == std::errc::timed_out) {
      return fail(fmt::format("timed out after {} ms", timeout_.count()), "",
                  Error(fmt::format("timed out after {} ms", timeout_.count()), code));
    }
    if (code == std::errc::operation_canceled) {
      return fail(replies.error().message(), "", replies.error());
    }
    // Down (nothing was sent): a child does it. Lost in flight: only a read
    // is done again.
    if (code != std::errc::not_connected && kind == Kind::kCommand) {
      return fail(replies.error().message(), "", replies.error());
    }
  }
  return Run(args);
}

Status ProcessTmux::CallNoOutput(const std::vector<std::string>& args) {
  Result<std::string> r = Call(args, Kind::kCommand);
  if (!r) return r.error();
  return {};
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
  const Args args = ListPanesArgs(format.text());
  Result<std::string> out =
      Call(args, Kind::kRead, ChannelForm{args, RecordsCheck(format.separator(), 4), false});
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
  const Args args = ListPanesArgs(format);
  Result<std::string> out = Call(args, Kind::kRead, ChannelForm{args, RecordsCheck(sep, 2), false});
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
  const Args capture = {"capture-pane", "-p", "-t", std::string(pane_id), "-S",
                        fmt::format("-{}", lines)};
  Args checked = {"display-message", "-p", "-t", std::string(pane_id),
                  "#{pane_id} #{history_size} #{pane_height}", ";"};
  checked.insert(checked.end(), capture.begin(), capture.end());
  return Call(capture, Kind::kRead, ChannelForm{std::move(checked), CaptureCheck(lines), 1});
}

Result<StyledCapture> ProcessTmux::CaptureWithStyle(std::string_view pane_id, int64_t lines) {
  const Args args = CaptureStyledArgs(pane_id, lines);
  Args checked = {"display-message", "-p", "-t", std::string(pane_id),
                  "#{pane_id} #{history_size} #{pane_height}", ";"};
  checked.insert(checked.end(), args.begin(), args.end());
  Result<std::string> out =
      Call(args, Kind::kRead, ChannelForm{std::move(checked), CaptureCheck(lines), 1});
  if (!out) return out.error();
  // The facts are the last line, after the text (which ends with a line
  // break of its own).
  std::string& text = *out;
  std::optional<ScreenFacts> facts;
  size_t start = std::string::npos;
  if (!text.empty() && text.back() == '\n') {
    start = text.rfind('\n', text.size() - 2);
    start = start == std::string::npos ? 0 : start + 1;
    facts = ParseStyledFacts(std::string_view(text).substr(start, text.size() - 1 - start));
  }
  if (!facts) return common::Errorf("can't find pane: {}", pane_id);
  text.erase(start);
  return StyledCapture{std::move(text), *facts};
}

Status ProcessTmux::TypeText(std::string_view pane_id, std::string_view text, bool enter) {
  return CallNoOutput(enter ? SendLineArgs(pane_id, text) : SendTextArgs(pane_id, text));
}

Status ProcessTmux::PressEnter(std::string_view pane_id) {
  return CallNoOutput(SendEnterArgs(pane_id));
}

Status ProcessTmux::PressKeys(std::string_view pane_id, const std::vector<KeyInput>& keys) {
  for (const Args& args : SendKeysArgs(pane_id, keys)) {
    if (Status st = CallNoOutput(args); !st) return st;
  }
  return {};
}

Result<bool> ProcessTmux::AlternateScreen(std::string_view pane_id) {
  Result<std::string> out = Call(AlternateScreenArgs(pane_id), Kind::kRead);
  if (!out) return out.error();
  std::string_view text = common::TrimSpace(*out);
  // A pane that is gone prints empty fields, and display-message succeeds.
  if (text.size() < 3 || text[0] != '%') {
    return common::Errorf("can't find pane: {}", pane_id);
  }
  return text.back() == '1';
}

Status ProcessTmux::Resize(std::string_view pane_id, int64_t cols, int64_t rows) {
  return CallNoOutput({"resize-pane", "-t", std::string(pane_id), "-x", fmt::format("{}", cols),
                      "-y", fmt::format("{}", rows)});
}

Result<Pane> ProcessTmux::NewWindow(std::string_view session, std::string_view name) {
  const PaneFormat format = PaneFormat::Fresh();
  const Args args = NewWindowArgs(session, format.text(), name);
  Result<std::string> out =
      Call(args, Kind::kCommand, ChannelForm{args, RecordsCheck(format.separator(), 4), false});
  if (!out) return out.error();
  return ParseCreatedPane(format, *out);
}

Result<Pane> ProcessTmux::Split(std::string_view pane_id, bool vertical) {
  const PaneFormat format = PaneFormat::Fresh();
  const Args args = SplitWindowArgs(pane_id, vertical ? "-v" : "-h", format.text());
  Result<std::string> out =
      Call(args, Kind::kCommand, ChannelForm{args, RecordsCheck(format.separator(), 4), false});
  if (!out) return out.error();
  return ParseCreatedPane(format, *out);
}

Status ProcessTmux::RenameWindow(std::string_view window_target, std::string_view name) {
  return CallNoOutput(RenameWindowArgs(window_target, name));
}

Status ProcessTmux::Kill(std::string_view pane_id) {
  return CallNoOutput({"kill-pane", "-t", std::string(pane_id)});
}

}  // namespace kavro::tmux
