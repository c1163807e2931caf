// See channel.h.
#include "tmux/channel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/descriptor.h"
#include "common/log.h"
#include "tmux/spawn.h"

namespace kavro::tmux {
namespace {

using common::Error;

Error Down() {
  return Error("tmux command channel is down", std::make_error_code(std::errc::not_connected));
}

Error Lost(std::string_view why) {
  return Error(fmt::format("tmux command channel lost: {}", why),
               std::make_error_code(std::errc::connection_aborted));
}

Error Canceled() {
  return Error("tmux shutting down", std::make_error_code(std::errc::operation_canceled));
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

int MsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// How long tmux must have announced nothing before the client attaches:
// sessions created in a burst come close together.
constexpr std::chrono::milliseconds kQuiet{300};

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Calls `take` with each line that `bytes` completes (`partial` holds what
// came of the first one before), until `take` returns false; then false,
// with `bytes` left at what followed that line. A last line without its line
// feed stays in `partial`.
template <typename Take>
bool TakeLines(std::string& partial, std::string_view& bytes, Take&& take) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    partial.append(bytes.substr(0, nl));
    if (nl == std::string_view::npos) {
      bytes = {};
      break;
    }
    bytes.remove_prefix(nl + 1);
    std::string line = std::move(partial);
    partial.clear();
    if (!take(line)) return false;
  }
  return true;
}

// The session to attach to from "attached destroy-unattached id" lines: one
// a client already shows as attached if there is one (the channel then adds
// no "(attached)" of its own), never one that would live for ever because
// of it.
std::optional<std::string> ChooseSession(std::string_view listing) {
  std::optional<std::string> best;
  long best_attached = -1;
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    const size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    const size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view destroy = line.substr(a + 1, b - a - 1);
    if (!(destroy == "0" || destroy == "off" || destroy.empty())) continue;
    const std::string_view id = line.substr(b + 1);
    if (id.empty() || id[0] != '$') continue;
    const long attached = std::strtol(std::string(line.substr(0, a)).c_str(), nullptr, 10);
    if (attached > best_attached) {
      best_attached = attached;
      best = std::string(id);
    }
  }
  return best;
}

}  // namespace

CommandChannel::CommandChannel(Runner run, AttachGate& gate, Options options)
    : run_(std::move(run)), gate_(gate), options_(options) {}

CommandChannel::~CommandChannel() { Stop(); }

common::Status CommandChannel::Start() {
  if (common::Status st = common::OpenPipe(wake_pipe_, /*nonblocking=*/true); !st) {
    return st.error();
  }
  thread_ = std::thread([this] { Loop(); });
  return {};
}

void CommandChannel::Stop() {
  {
    common::MutexLock lock(mu_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool CommandChannel::Up() const {
  common::MutexLock lock(mu_);
  return state_ == State::kUp;
}

pid_t CommandChannel::ClientPid() const {
  common::MutexLock lock(mu_);
  return pid_;
}

void CommandChannel::Wake() {
  if (wake_pipe_[1] < 0) return;
  const char c = 0;
  // A full pipe already wakes the thread.
  ssize_t n = ::write(wake_pipe_[1], &c, 1);
  (void)n;
}

common::Result<std::vector<ChannelReply>> CommandChannel::Call(std::string_view line,
                                                               int commands,
                                                               Clock::time_point deadline,
                                                               Check check) {
  auto p = std::make_shared<Pending>();
  p->commands = std::max(commands, 1);
  p->check = std::move(check);
  bool wake = true;
  uint64_t generation = 0;
  {
    common::MutexLock lock(mu_);
    if (stop_) return Canceled();
    if (state_ != State::kUp) {
      wake = !want_;
      want_ = true;
    } else {
      generation = generation_;
      pending_.push_back(p);
      out_.append(line);
      out_.push_back('\n');
    }
  }
  if (wake) Wake();
  if (generation == 0) return Down();

  bool broke = false;
  {
    common::MutexLock lock(mu_);
    while (!p->done && replied_.WaitUntil(mu_, deadline)) {
    }
    if (p->done) {
      if (p->error) return *p->error;
      return std::move(p->replies);
    }
    // A command past its deadline: tmux is stuck, or the reply was lost;
    // either way this client can't be trusted to answer the next one.
    if (state_ == State::kUp && generation_ == generation) broke = broken_ = true;
  }
  if (broke) Wake();
  return Error("timed out", std::make_error_code(std::errc::timed_out));
}

short CommandChannel::WaitFor(int fd, short events, Clock::time_point deadline) {
  struct pollfd p[2] = {{wake_pipe_[0], POLLIN, 0}, {fd, events, 0}};
  const int n = fd >= 0 ? 2 : 1;
  if (::poll(p, n, MsUntil(deadline)) <= 0) return 0;
  if (p[0].revents != 0) {
    char buf[256];
    while (::read(wake_pipe_[0], buf, sizeof buf) > 0) {
    }
  }
  return fd >= 0 ? p[1].revents : 0;
}

void CommandChannel::Loop() {
  // A write to a client that has gone fails with EPIPE here instead of
  // killing the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  for (;;) {
    bool stop, want, up, broken;
    {
      common::MutexLock lock(mu_);
      stop = stop_;
      want = want_;
      up = state_ == State::kUp;
      broken = broken_;
      broken_ = false;
    }
    if (stop) break;
    const bool leftovers = !ReapLeftovers();
    if (up) {
      std::string why;
      if (broken) {
        Teardown(false, Lost("a command passed its deadline"));
      } else if (!Serve(why)) {
        Teardown(false, Lost(why));
      }
      continue;
    }
    const auto now = Clock::now();
    if (want && !leftovers && now >= retry_at_) {
      Connect();
      continue;
    }
    Clock::time_point until = want ? retry_at_ : now + std::chrono::hours(1);
    if (leftovers) until = std::min(until, now + std::chrono::milliseconds(20));
    WaitFor(-1, 0, until);
  }
  Teardown(true, Canceled());
  // Clients that never answered get a second to leave; one still there is
  // left to end by itself.
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (!ReapLeftovers() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!leftovers_.empty()) gate_.End();
  leftovers_.clear();
}

bool CommandChannel::ReapLeftovers() {
  for (auto it = leftovers_.begin(); it != leftovers_.end();) {
    int status = 0;
    if (::waitpid(*it, &status, WNOHANG) != 0) {
      it = leftovers_.erase(it);
      gate_.End();
    } else {
      ++it;
    }
  }
  return leftovers_.empty();
}

void CommandChannel::Connect() {
  {
    common::MutexLock lock(mu_);
    want_ = false;
  }
  const auto failed = [this](std::string_view why) {
    if (retry_pause_.count() == 0) {
      common::Logf("tmux command channel: {}; a tmux process runs each call", why);
    }
    retry_pause_ = std::clamp(retry_pause_ * 2, options_.min_retry, options_.max_retry);
    retry_at_ = Clock::now() + retry_pause_;
  };
  common::Result<std::string> listed =
      run_({"list-sessions", "-F", "#{session_attached} #{destroy-unattached} #{session_id}"});
  if (!listed) return failed(listed.error().message());
  const std::optional<std::string> session = ChooseSession(*listed);
  if (!session) return failed("no session to attach to");
  // A watcher's client is attaching, or tmux is busy announcing: try again
  // in a moment.
  if (!gate_.TryBegin(kQuiet)) {
    retry_at_ = Clock::now() + std::chrono::milliseconds(50);
    common::MutexLock lock(mu_);
    want_ = true;
    return;
  }

  int in[2], out[2];
  if (common::Status st = common::OpenPipe(in); !st) {
    gate_.End();
    return failed(st.error().message());
  }
  if (common::Status st = common::OpenPipe(out); !st) {
    ::close(in[0]);
    ::close(in[1]);
    gate_.End();
    return failed(st.error().message());
  }
  common::Result<pid_t> pid = SpawnTmux(
      {"-u", "-C", "attach-session", "-t", *session, "-f", "ignore-size,no-output"}, in[0],
      out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    gate_.End();
    return failed(pid.error().message());
  }
  SetNonBlocking(in[1]);
  SetNonBlocking(out[0]);
  client_ = Client{};
  client_.pid = *pid;
  client_.in_fd = in[1];
  client_.out_fd = out[0];

  // The attach answers with a block of its own (flags 0) once the client has
  // identified itself; until then it is left alone.
  const auto deadline = Clock::now() + options_.attach_bound;
  bool answered = false;
  bool attached = false;
  std::string why = "no answer to the attach";
  char buf[4096];
  while (!attached) {
    {
      common::MutexLock lock(mu_);
      if (stop_) break;
    }
    if (Clock::now() >= deadline) break;
    if (WaitFor(client_.out_fd, POLLIN, deadline) == 0) continue;
    const ssize_t n = ::read(client_.out_fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      why = "the client ended while attaching";
      break;
    }
    if (!answered) gate_.End();
    answered = true;
    std::string_view bytes(buf, static_cast<size_t>(n));
    TakeLines(client_.line, bytes, [&](const std::string& line) {
      if (!client_.in_block) {
        if (StartsWith(line, "%begin ")) {
          client_.in_block = true;
          client_.block_id = line.substr(7);
        }
      } else if (line == "%end " + client_.block_id) {
        client_.in_block = false;
        attached = true;
        return false;
      } else if (line == "%error " + client_.block_id) {
        client_.in_block = false;
        why = "attach failed: " + client_.block.text;
        return false;
      } else {
        client_.block.text += line + "\n";
      }
      return true;
    });
    if (attached) {
      // What followed the attach's reply in the same read.
      client_.block = ChannelReply{};
      std::string rest;
      if (!TakeLines(client_.line, bytes,
                     [&](const std::string& line) { return HandleLine(line, rest); })) {
        attached = false;
        why = rest;
      }
      if (!attached) break;
    }
  }
  if (!attached) {
    ::close(client_.in_fd);
    ::close(client_.out_fd);
    // One that never answered is left to end by itself, holding the gate.
    if (!answered) {
      leftovers_.push_back(client_.pid);
    } else {
      ::kill(-client_.pid, SIGKILL);
      int status;
      while (::waitpid(client_.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    client_ = Client{};
    failed(why);
    return;
  }
  retry_pause_ = std::chrono::milliseconds(0);
  {
    common::MutexLock lock(mu_);
    state_ = State::kUp;
    pid_ = client_.pid;
    ++generation_;
  }
  common::Logf("tmux commands go over a control-mode client attached to session {}", *session);
}

bool CommandChannel::Serve(std::string& why) {
  Client& c = client_;
  if (c.writing.empty()) {
    common::MutexLock lock(mu_);
    c.writing.swap(out_);
  }
  struct pollfd p[3] = {{wake_pipe_[0], POLLIN, 0},
                        {c.out_fd, POLLIN, 0},
                        {c.in_fd, static_cast<short>(c.writing.empty() ? 0 : POLLOUT), 0}};
  if (::poll(p, 3, -1) < 0) {
    if (errno == EINTR) return true;
    why = fmt::format("poll: {}", strerror(errno));
    return false;
  }
  if (p[0].revents != 0) {
    char buf[256];
    while (::read(wake_pipe_[0], buf, sizeof buf) > 0) {
    }
  }
  if (p[2].revents & (POLLERR | POLLHUP)) {
    why = "the client ended";
    return false;
  }
  if (p[2].revents & POLLOUT) {
    const ssize_t n = ::write(c.in_fd, c.writing.data(), c.writing.size());
    if (n > 0) {
      c.writing.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      why = fmt::format("write: {}", strerror(errno));
      return false;
    }
  }
  if (p[1].revents == 0) return true;
  char buf[65536];
  // A bounded number of reads per turn keeps the writes going.
  for (int turn = 0; turn < 16; ++turn) {
    const ssize_t n = ::read(c.out_fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) {
      why = n == 0 ? "the client ended" : fmt::format("read: {}", strerror(errno));
      return false;
    }
    std::string_view bytes(buf, static_cast<size_t>(n));
    if (!TakeLines(c.line, bytes, [&](const std::string& line) { return HandleLine(line, why); })) {
      return false;
    }
    if (static_cast<size_t>(n) < sizeof buf) return true;
  }
  return true;
}

bool CommandChannel::HandleLine(std::string_view line, std::string& why) {
  Client& c = client_;
  if (!c.in_block) {
    if (StartsWith(line, "%begin ")) {
      c.in_block = true;
      c.block_id = std::string(line.substr(7));
      c.block = ChannelReply{};
      return true;
    }
    // A notification; anything else between blocks is not tmux speaking.
    if (StartsWith(line, "%")) {
      // Sessions or windows changing: a burst that attaches wait out.
      if (StartsWith(line, "%session") || StartsWith(line, "%window") ||
          StartsWith(line, "%unlinked") || StartsWith(line, "%client")) {
        gate_.NoteBusy();
      }
      return true;
    }
    why = "unexpected output between replies";
    return false;
  }
  const bool end = StartsWith(line, "%end ") && line.substr(5) == c.block_id;
  const bool error = StartsWith(line, "%error ") && line.substr(7) == c.block_id;
  if (!end && !error) {
    c.block.text.append(line);
    c.block.text.push_back('\n');
    return true;
  }
  c.in_block = false;
  c.block.failed = error;
  // Flags 1: a command of this client's input; anything else (the attach's
  // own reply) answers no call.
  const size_t space = c.block_id.rfind(' ');
  if (space == std::string::npos || c.block_id.substr(space + 1) != "1") return true;
  return Deliver(std::move(c.block), why);
}

bool CommandChannel::Deliver(ChannelReply reply, std::string& why) {
  std::shared_ptr<Pending> done;
  {
    common::MutexLock lock(mu_);
    if (pending_.empty()) {
      why = "a reply to no command";
      return false;
    }
    Pending& p = *pending_.front();
    p.replies.push_back(std::move(reply));
    // tmux skips the rest of a line after a command that failed.
    if (!p.replies.back().failed && static_cast<int>(p.replies.size()) < p.commands) return true;
    done = std::move(pending_.front());
    pending_.pop_front();
  }
  // The caller reads the replies only once `done` is set.
  const bool trusted = !done->check || done->check(done->replies);
  {
    common::MutexLock lock(mu_);
    if (!trusted) done->error = Lost("a reply did not have the form expected");
    done->done = true;
  }
  replied_.NotifyAll();
  if (!trusted) why = "a reply did not have the form expected";
  return trusted;
}

void CommandChannel::Teardown(bool gently, Error error) {
  Client& c = client_;
  if (c.pid > 0) {
    int status = 0;
    pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    // A client that leaves is announced to every control client, which an
    // attach in flight may not survive (see AttachGate): wait for it.
    bool gate = false;
    const auto gate_by = Clock::now() + options_.attach_bound;
    while (r == 0 && !(gate = gate_.TryBegin()) && Clock::now() < gate_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Closing its input detaches the client; it leaves by itself.
    ::close(c.in_fd);
    if (r == 0 && gently) {
      const auto deadline = Clock::now() + std::chrono::seconds(1);
      while ((r = ::waitpid(c.pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (r == 0) {
      ::kill(-c.pid, SIGKILL);
      while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(c.out_fd);
    if (gate) gate_.End();
    if (!gently) {
      common::Logf("{}; a tmux process runs each call until it is back", error.message());
    }
  }
  c = Client{};
  std::deque<std::shared_ptr<Pending>> failed;
  {
    common::MutexLock lock(mu_);
    state_ = State::kDown;
    pid_ = -1;
    out_.clear();
    failed.swap(pending_);
    for (const auto& p : failed) {
      p->error = error;
      p->done = true;
    }
    // Lost while in use: attach again for the next call.
    want_ = !gently;
  }
  retry_at_ = Clock::now() + options_.min_retry;
  replied_.NotifyAll();
}

}  // namespace kavro::tmux
