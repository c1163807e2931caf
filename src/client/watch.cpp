#include "client/watch.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "client/events.h"
#include "client/keys.h"
#include "common/mutex.h"

namespace kavro::client {

namespace {

using std::chrono::milliseconds;

std::string Seconds(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

// Sleeps for `d` or until `stop`.
void Pause(milliseconds d, const std::atomic<bool>& stop) {
  auto until = std::chrono::steady_clock::now() + d;
  while (!stop.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<milliseconds>(
        milliseconds(50), std::chrono::duration_cast<milliseconds>(
                              until - std::chrono::steady_clock::now()) +
                              milliseconds(1)));
  }
}

// The connection that typed input goes to, shared with the input thread.
class Current {
 public:
  void Set(WsConnection* conn) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    conn_ = conn;
    ready_ = false;
  }
  void MarkReady() EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    ready_ = conn_ != nullptr;
  }
  // Queues `text` on a subscribed connection; false when there is none.
  bool Send(std::string text) EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    if (conn_ == nullptr || !ready_) return false;
    conn_->Send(std::move(text));
    return true;
  }

 private:
  common::Mutex mu_;
  WsConnection* conn_ GUARDED_BY(mu_) = nullptr;
  bool ready_ GUARDED_BY(mu_) = false;
};

// Reads lines from `fd` until end of input or `stop`, and sends each one,
// with the line feed that makes the agent press Enter.
void ForwardInput(int fd, const std::string& pane, Current& current, Display& display,
                  const std::atomic<bool>& stop) {
  std::string pending;
  char buf[4096];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of input: keep watching, stop forwarding
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Sent late, a typed command could run at a moment nobody expects;
      // input made while disconnected is dropped, and said so.
      if (!current.Send(InputMessage(pane, line + "\n"))) {
        display.Notice("not connected: input not sent");
      }
      display.InputLineDone();
    }
  }
}

// Holds the terminal `fd` in raw mode while it lives: keys arrive one by one
// as typed, unechoed, and Ctrl-C, Ctrl-Z and Ctrl-S reach the pane rather
// than stopping kavroctl. Output processing stays on, so the display's line
// feeds still return the carriage.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {}
  ~RawTerminal() {
    if (raw_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  bool Enter() {
    if (::tcgetattr(fd_, &saved_) != 0) return false;
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSAFLUSH, &raw) != 0) return false;
    raw_ = true;
    return true;
  }

 private:
  const int fd_;
  termios saved_{};
  bool raw_ = false;
};

// Sends `items` in messages of at most the agent's 256 items.
void SendKeys(const std::string& pane, const std::vector<KeyItem>& items, Current& current,
              Display& display) {
  constexpr size_t kMaxItems = 256;
  for (size_t i = 0; i < items.size(); i += kMaxItems) {
    std::vector<KeyItem> part(items.begin() + static_cast<std::ptrdiff_t>(i),
                              items.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(items.size(), i + kMaxItems)));
    if (!current.Send(KeysMessage(pane, part))) {
      display.Notice("not connected: keys not sent");
      return;
    }
  }
}

// Keys mode: what each read of `fd` brings goes out in one message, so a
// burst of typing or a paste makes few messages and no key waits for
// another. Ctrl-] stops the watch.
void ForwardKeys(int fd, const std::string& pane, Current& current, Display& display,
                 std::atomic<bool>& stop) {
  // Terminals write a key's sequence at once: an Escape with nothing after
  // it for this long was the Escape key.
  constexpr int kEscapeWaitMs = 30;
  KeyDecoder decoder;
  char buf[4096];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, decoder.pending() ? kEscapeWaitMs : 100);
    if (r < 0 && errno != EINTR) return;
    if (r == 0 && decoder.pending()) SendKeys(pane, decoder.Flush(), current, display);
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    const std::string_view got(buf, static_cast<size_t>(n));
    const size_t leave = got.find(kLeaveKeysByte);
    std::vector<KeyItem> items = decoder.Feed(got.substr(0, leave));
    if (leave != std::string_view::npos) {
      for (KeyItem& k : decoder.Flush()) items.push_back(std::move(k));
    }
    if (!items.empty()) SendKeys(pane, items, current, display);
    if (leave != std::string_view::npos) {
      stop.store(true);
      return;
    }
  }
}

}  // namespace

int RunWatch(const WatchOptions& opts, Display& display, std::atomic<bool>& stop,
             std::FILE* err) {
  PaneText model;
  Current current;
  WsOptions ws = opts.ws;
  ws.should_stop = [&] { return stop.load() || !display.Healthy(); };
  ws.on_tick = [&] { display.Tick(); };

  RawTerminal terminal(opts.input_fd);
  if (opts.keys && !terminal.Enter()) {
    std::fprintf(err, "kavroctl: cannot put standard input in raw mode: %s\n",
                 std::strerror(errno));
    return 1;
  }
  display.Begin();
  std::thread input;
  if (opts.input) {
    input = std::thread([&] { ForwardInput(opts.input_fd, opts.pane, current, display, stop); });
  } else if (opts.keys) {
    display.Notice("keys mode: every key goes to the pane; Ctrl-] leaves");
    input = std::thread([&] { ForwardKeys(opts.input_fd, opts.pane, current, display, stop); });
  }

  int code = 0;
  std::string fatal;
  bool ever_connected = false;
  milliseconds backoff = opts.backoff_initial;
  while (!stop.load() && display.Healthy()) {
    display.State("connecting");
    auto conn = ConnectWebSocket(opts.url, opts.tls, ws);
    if (!conn) {
      if (!ever_connected || IsPermanentFailure(conn.error())) {
        fatal = conn.error().message();
        code = 1;
        break;
      }
      display.State("disconnected");
      display.Notice(fmt::format("{}; retrying in {}", conn.error().message(), Seconds(backoff)));
      Pause(backoff, stop);
      backoff = std::min(backoff * 2, opts.backoff_max);
      continue;
    }
    WsConnection& c = **conn;
    current.Set(&c);
    bool authed = false;
    bool refused = false;       // an auth_error came: its status repeats it
    bool rate_limited = false;  // the address is past the agent's guessing limit
    auto on_message = [&](std::string_view text) {
      auto ev = ParseAgentEvent(text);
      if (!ev) {
        display.Notice("unreadable message from the agent: " + ev.error().message());
        return;
      }
      if (ev->type == "output") {
        if (ev->session_id != opts.pane) return;
        PaneText::Change change = model.Apply(ev->seq, ev->full, ev->data);
        if (change.outcome == PaneText::Outcome::kIgnored) return;
        if (change.renumbered) {
          display.Notice("the agent was restarted; following its new change numbers");
        }
        if (change.gap) {
          display.Notice(fmt::format(
              "changes before {} are no longer kept by the agent; the text may be incomplete "
              "until the next full snapshot",
              ev->seq));
        }
        display.Output(model, change, text);
        return;
      }
      if (ev->type == "pong") return;
      display.Event(text);
      if (ev->type == "auth_ok") {
        authed = true;
        ever_connected = true;
        backoff = opts.backoff_initial;
        model.BeginConnection();
        c.Send(SubscribeMessage(opts.pane, model.last_seq(), opts.styled));
        current.MarkReady();
        display.State("connected");
      } else if (ev->type == "auth_error") {
        refused = true;
        // Strangers guessing from this address (behind the same NAT, proxy
        // or tunnel) say nothing about this device: wait and try again.
        if (ev->code == "rate_limited") {
          rate_limited = true;
        } else {
          fatal = "auth failed: the agent refused this device's credentials "
                  "(revoked? pair again with `kavroctl pair URL`)";
          code = 1;
        }
        c.Close();
      } else if (ev->type == "session_list") {
        bool found = false;
        for (const PaneInfo& p : ev->panes) found = found || p.id == opts.pane;
        if (!found) display.Notice(fmt::format("pane {} does not exist (yet); waiting for it", opts.pane));
      } else if (ev->type == "command_blocked") {
        display.Notice(fmt::format("input blocked by the {} rule: {}", ev->rule, ev->command));
      } else if (ev->type == "status") {
        if (!refused) display.Notice("agent: " + ev->reason);
      }
    };
    c.Send(AuthMessage(opts.device_id, opts.device_token));
    common::Status st = c.Run(on_message);
    current.Set(nullptr);
    if (code != 0) break;
    if (stop.load() || !display.Healthy()) break;
    if (rate_limited) {
      display.State("disconnected");
      display.Notice(fmt::format(
          "the agent refuses authentication for now (too many failed attempts from this "
          "address); retrying in {}",
          Seconds(backoff)));
      Pause(backoff, stop);
      backoff = std::min(backoff * 2, opts.backoff_max);
      continue;
    }
    if (!authed && !ever_connected) {
      fatal = st ? std::string("the agent closed the connection before authenticating")
                 : st.error().message();
      code = 1;
      break;
    }
    display.State("disconnected");
    std::string why = st ? "connection closed" : st.error().message();
    display.Notice(fmt::format("{}; reconnecting in {}", why, Seconds(backoff)));
    Pause(backoff, stop);
    backoff = std::min(backoff * 2, opts.backoff_max);
  }
  stop.store(true);  // ends the input thread
  if (input.joinable()) input.join();
  display.End();
  if (!fatal.empty()) std::fprintf(err, "kavroctl: %s\n", fatal.c_str());
  return code;
}

}  // namespace kavro::client
