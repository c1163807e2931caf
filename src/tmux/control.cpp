// See control.h.
#include "tmux/control.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/descriptor.h"
#include "common/log.h"
#include "tmux/args.h"
#include "tmux/paneformat.h"
#include "tmux/process.h"
#include "tmux/spawn.h"

namespace kavro::tmux {
namespace {

using Clock = std::chrono::steady_clock;

// The word after the notification's name ("%output %3 ..." -> "%3").
std::string FirstArg(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return "";
  std::string_view rest = line.substr(space + 1);
  return std::string(rest.substr(0, rest.find(' ')));
}

// Notifications after which the pane listing may differ: panes split,
// swapped or killed, windows added, moved, closed or renamed, sessions
// added, closed or renamed.
constexpr std::string_view kLayoutNotifications[] = {
    "%layout-change",        "%window-add",          "%window-close",
    "%window-pane-changed",  "%window-renamed",      "%unlinked-window-add",
    "%unlinked-window-close", "%unlinked-window-renamed", "%sessions-changed",
    "%session-renamed",      "%session-window-changed",
};

// The other notifications tmux sends to every control client.
constexpr std::string_view kBusyNotifications[] = {
    "%client-detached", "%pane-mode-changed", "%paste-buffer-changed", "%paste-buffer-deleted"};

std::string_view NotificationName(std::string_view line) {
  return line.substr(0, line.find(' '));
}

}  // namespace

void ControlParser::Feed(std::string_view bytes, std::vector<ControlEvent>& out) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    if (head_.size() < kHeadBytes) {
      head_.append(part.substr(0, kHeadBytes - head_.size()));
    }
    if (nl == std::string_view::npos) return;
    EndLine(out);
    bytes.remove_prefix(nl + 1);
  }
}

void ControlParser::EndLine(std::vector<ControlEvent>& out) {
  std::string_view line = head_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view name = NotificationName(line);
  if (in_block_) {
    // A reply ends with %end or %error; anything else in it is reply text.
    if (name == "%end" || name == "%error") in_block_ = false;
  } else if (name == "%begin") {
    in_block_ = true;
  } else if (name == "%output" || name == "%extended-output") {
    out.push_back({ControlEvent::Kind::kOutput, FirstArg(line)});
  } else if (name == "%session-changed") {
    out.push_back({ControlEvent::Kind::kSessionChanged, FirstArg(line)});
  } else if (std::find(std::begin(kLayoutNotifications), std::end(kLayoutNotifications), name) !=
             std::end(kLayoutNotifications)) {
    out.push_back({ControlEvent::Kind::kLayout, ""});
  } else if (std::find(std::begin(kBusyNotifications), std::end(kBusyNotifications), name) !=
             std::end(kBusyNotifications)) {
    out.push_back({ControlEvent::Kind::kBusy, ""});
  }
  head_.clear();
}

namespace {

// "tmux 3.3a", "tmux 3.2-rc3", "tmux next-3.5", "tmux openbsd-7.4", "tmux master".
struct Version {
  enum class Kind { kRelease, kNext, kOpenBSD, kUnknown };
  Kind kind = Kind::kUnknown;
  int major = 0;
  int minor = 0;
  bool AtLeast(int ma, int mi) const { return major > ma || (major == ma && minor >= mi); }
};

Version ParseVersion(std::string_view version) {
  std::string_view v = version;
  if (const size_t space = v.rfind(' '); space != std::string_view::npos) {
    v.remove_prefix(space + 1);
  }
  Version out;
  out.kind = Version::Kind::kRelease;
  if (v.substr(0, 5) == "next-") {
    out.kind = Version::Kind::kNext;
    v.remove_prefix(5);
  } else if (v.substr(0, 8) == "openbsd-") {
    out.kind = Version::Kind::kOpenBSD;
    v.remove_prefix(8);
  }
  const auto number = [&v](int& into) {
    size_t i = 0;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) {
      into = into * 10 + (v[i++] - '0');
      if (into > 1000) return false;
    }
    v.remove_prefix(i);
    return i > 0;
  };
  if (!number(out.major)) return {};
  if (!v.empty() && v[0] == '.') {
    v.remove_prefix(1);
    if (!number(out.minor)) return {};
  }
  return out;
}

}  // namespace

bool HasControlFlags(std::string_view version) {
  const Version v = ParseVersion(version);
  return v.kind != Version::Kind::kRelease || v.AtLeast(3, 2);
}

bool SurvivesAttachRaces(std::string_view version) {
  const Version v = ParseVersion(version);
  switch (v.kind) {
    case Version::Kind::kRelease:
      return v.AtLeast(3, 7);
    case Version::Kind::kNext:
      return v.AtLeast(3, 8);
    case Version::Kind::kOpenBSD:
      return false;
    case Version::Kind::kUnknown:
      return true;
  }
  return true;
}

bool AttachGate::TryBegin(std::chrono::milliseconds quiet) {
  common::MutexLock lock(mu_);
  if (busy_ || Clock::now() < last_busy_ + quiet) return false;
  busy_ = true;
  return true;
}

void AttachGate::NoteBusy() {
  common::MutexLock lock(mu_);
  last_busy_ = Clock::now();
}

void AttachGate::End() {
  common::MutexLock lock(mu_);
  busy_ = false;
}

ControlWatcher::ControlWatcher(ProcessTmux& runner, EventSink& sink, Options options)
    : runner_(runner), sink_(sink), options_(options) {}

ControlWatcher::~ControlWatcher() { Stop(); }

common::Status ControlWatcher::Start() {
  if (common::Status st = common::OpenPipe(wake_pipe_, /*nonblocking=*/true); !st) {
    return st.error();
  }
  {
    common::MutexLock lock(mu_);
    rescan_ = true;
    last_busy_ = last_left_ = Clock::now() - options_.quiet - options_.settle;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  supervisor_ = std::thread([this] { SuperviseLoop(); });
  return {};
}

void ControlWatcher::Stop() {
  {
    common::MutexLock lock(mu_);
    if (!stop_) stop_deadline_ = Clock::now() + std::chrono::seconds(1);
    stop_ = true;
  }
  changed_.NotifyAll();
  WakeReader();
  if (supervisor_.joinable()) supervisor_.join();
  if (reader_.joinable()) reader_.join();
  // The reader has closed every pipe, so each client is detached and leaves.
  std::vector<std::shared_ptr<Client>> clients;
  Clock::time_point deadline;
  {
    common::MutexLock lock(mu_);
    clients.swap(clients_);
    // Within the second of the stop, and at least half a second after the
    // pipes closed.
    deadline = std::max(stop_deadline_, Clock::now() + std::chrono::milliseconds(500));
  }
  for (const auto& c : clients) {
    // Whatever becomes of it, no attach of this watcher is in flight now.
    ReleaseGate(*c);
    int status = 0;
    while (::waitpid(c->pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        bool answered;
        {
          common::MutexLock lock(mu_);
          answered = c->answered;
        }
        // Killing one still attaching could take the server down with it;
        // with its pipes closed it ends by itself once tmux gets to it.
        if (!answered) break;
        ::kill(-c->pid, SIGKILL);
        while (::waitpid(c->pid, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void ControlWatcher::WakeReader() {
  if (wake_pipe_[1] < 0) return;
  const char c = 0;
  // A full pipe already wakes the reader.
  ssize_t n = ::write(wake_pipe_[1], &c, 1);
  (void)n;
}

ControlWatcher::Client* ControlWatcher::AttachingLocked() const {
  for (const auto& c : clients_) {
    if (!c->answered && !c->closed) return c.get();
  }
  return nullptr;
}

std::optional<ControlWatcher::Clock::time_point> ControlWatcher::AttachAllowedAtLocked() const {
  for (const auto& c : clients_) {
    if (!c->answered && !c->closed) return std::nullopt;
    if (c->closing || c->closed) return std::nullopt;
  }
  return std::max(last_busy_ + options_.quiet, last_left_ + options_.settle);
}

void ControlWatcher::SuperviseLoop() {
  Clock::time_point next_scan = Clock::now();
  // A closed client is reaped at once, then every 20 ms until it is gone.
  Clock::time_point next_reap = Clock::now();
  for (;;) {
    bool scan_now = false;
    bool reap_now = false;
    {
      common::MutexLock lock(mu_);
      for (;;) {
        if (stop_) return;
        const auto now = Clock::now();
        // An attach unanswered past its bound failed: its pipes are closed
        // (harmless to tmux), and it is waited for like any leaving client.
        if (Client* a = AttachingLocked();
            a != nullptr && !a->closing && now - a->started >= options_.attach_bound) {
          a->closing = true;
          WakeReader();
        }
        const bool closed = std::any_of(clients_.begin(), clients_.end(),
                                        [](const auto& c) { return c->closed; });
        reap_now = closed && now >= next_reap;
        scan_now = rescan_ || now >= next_scan;
        Clock::time_point wake = next_scan;
        for (const auto& [session, at] : retry_at_) {
          scan_now = scan_now || now >= at;
          wake = std::min(wake, at);
        }
        if (waiting_ && !gave_up_) {
          if (const auto allowed = AttachAllowedAtLocked()) {
            scan_now = scan_now || now >= *allowed;
            wake = std::min(wake, *allowed);
          }
        }
        if (const Client* a = AttachingLocked(); a != nullptr && !a->closing) {
          wake = std::min(wake, a->started + options_.attach_bound);
        }
        if (closed) wake = std::min(wake, next_reap);
        if (reap_now || scan_now) break;
        changed_.WaitUntil(mu_, wake);
      }
      rescan_ = false;
    }
    if (reap_now) {
      if (!Reap()) next_reap = Clock::now() + std::chrono::milliseconds(20);
    }
    if (scan_now) {
      Scan();
      common::MutexLock lock(mu_);
      // Once given up, only the clients still leaving are seen to.
      next_scan = gave_up_ ? Clock::now() + std::chrono::hours(24)
                         : Clock::now() + (clients_.empty() ? options_.idle_rescan
                                                            : options_.busy_rescan);
    }
  }
}

bool ControlWatcher::Reap() {
  struct Closed {
    std::shared_ptr<Client> client;
    Clock::time_point closed_at;
    bool answered;
  };
  std::vector<Closed> closed;
  bool attaching;
  {
    common::MutexLock lock(mu_);
    for (const auto& c : clients_) {
      if (c->closed) closed.push_back({c, c->closed_at, c->answered});
    }
    attaching = AttachingLocked() != nullptr;
  }
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Client>> gone;
  for (const auto& [c, closed_at, answered] : closed) {
    int status = 0;
    pid_t r = ::waitpid(c->pid, &status, WNOHANG);
    // Its pipes are closed, so it has nothing left to do: a client that
    // lingers is killed, unless it never answered (killing a client still
    // attaching can take the server down) or another is attaching (its
    // leaving is announced to every control client).
    if (r == 0 && answered && !attaching && now - closed_at > std::chrono::seconds(1)) {
      ::kill(-c->pid, SIGKILL);
      do {
        r = ::waitpid(c->pid, &status, 0);
      } while (r < 0 && errno == EINTR);
    }
    if (r != 0) gone.push_back(c);
  }
  if (gone.empty()) return closed.empty();
  for (const auto& c : gone) ReleaseGate(*c);
  common::MutexLock lock(mu_);
  last_left_ = Clock::now();
  for (const auto& c : gone) {
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
    if (!c->dismissed && c->closed_at - c->started < options_.short_life) {
      ended_early_.insert(c->session);
    } else if (!c->dismissed) {
      failures_in_row_ = 0;
      session_failures_.erase(c->session);
    }
  }
  rescan_ = true;
  return gone.size() == closed.size();
}

void ControlWatcher::Scan() {
  const std::string sep = PaneFormat::Fresh().separator();
  const std::string format = sep + "#{pane_id}" + sep + "#{session_id}" + sep +
                             "#{destroy-unattached}" + sep +
                             "#{session_name}:#{window_index}.#{pane_index}" + sep;
  common::Result<std::string> out = runner_.Run(ListPanesArgs(format));
  std::vector<Listed> listed;
  if (!out) {
    // No server: nothing to watch. Any other failure: try again at the next
    // listing, keeping what runs.
    if (!IsNoServer(out.error().message())) {
      common::MutexLock lock(mu_);
      waiting_ = false;
      return;
    }
  } else {
    for (std::vector<std::string>& f : SplitRecords(*out, sep, 4)) {
      const bool keep = !(f[2] == "0" || f[2] == "off" || f[2].empty());
      listed.push_back({std::move(f[0]), std::move(f[1]), keep, std::move(f[3])});
    }
  }

  std::unordered_set<std::string> wanted;
  for (const Listed& l : listed) {
    if (!l.keep_detached) wanted.insert(l.session);
  }

  std::optional<std::string> to_start;
  std::vector<std::string> now_known;
  bool dismissed_any = false;
  {
    common::MutexLock lock(mu_);
    handles_.clear();
    for (const Listed& l : listed) handles_[l.handle] = l.pane_id;
    for (const std::string& h : unknown_handles_) {
      if (auto it = handles_.find(h); it != handles_.end()) now_known.push_back(it->second);
    }
    unknown_handles_.clear();
    // Judge the clients that ended early: only one whose session lives on
    // failed.
    for (const std::string& session : ended_early_) {
      if (wanted.count(session) == 0) continue;
      const int n = ++session_failures_[session];
      ++failures_in_row_;
      const auto pause = std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(100) * (1 << std::min(n, 7)), std::chrono::seconds(10));
      retry_at_[session] = Clock::now() + pause;
    }
    ended_early_.clear();
    if (!gave_up_ && failures_in_row_ >= options_.max_failures) {
      GiveUpLocked("its clients keep ending");
    }
    // Nothing leaves while an attach is in flight: tmux announces every
    // client that leaves to every control client, the attaching one too.
    const bool attaching = AttachingLocked() != nullptr;
    std::unordered_set<std::string> running;
    for (const auto& c : clients_) {
      if (c->closing || c->closed) continue;
      const bool unwanted = gave_up_ || c->moved || wanted.count(c->session) == 0;
      if (unwanted && !attaching) {
        c->closing = true;
        c->dismissed = true;
        dismissed_any = true;
      } else if (!unwanted) {
        running.insert(c->session);
      }
    }
    for (auto it = retry_at_.begin(); it != retry_at_.end();) {
      it = wanted.count(it->first) == 0 ? retry_at_.erase(it) : std::next(it);
    }
    for (auto it = session_failures_.begin(); it != session_failures_.end();) {
      it = wanted.count(it->first) == 0 ? session_failures_.erase(it) : std::next(it);
    }
    waiting_ = false;
    if (!gave_up_) {
      const auto now = Clock::now();
      const auto allowed = AttachAllowedAtLocked();
      for (const std::string& session : wanted) {
        if (running.count(session) > 0) continue;
        auto retry = retry_at_.find(session);
        if (retry != retry_at_.end() && now < retry->second) continue;
        waiting_ = true;
        // One attach at a time, and none while tmux is busy announcing.
        if (to_start || !allowed || now < *allowed || dismissed_any) continue;
        if (retry != retry_at_.end()) retry_at_.erase(retry);
        to_start = session;
      }
    }
  }
  if (dismissed_any) WakeReader();

  // The command channel may be attaching: then this attach waits a moment.
  if (to_start && !runner_.attach_gate().TryBegin()) {
    common::MutexLock lock(mu_);
    retry_at_[*to_start] = Clock::now() + std::chrono::milliseconds(100);
    to_start.reset();
  }
  if (to_start) {
    common::Result<std::shared_ptr<Client>> c = StartClient(*to_start);
    if (!c) runner_.attach_gate().End();
    common::MutexLock lock(mu_);
    if (c) (*c)->holds_gate = true;
    if (!c) {
      ++failures_in_row_;
      retry_at_[*to_start] = Clock::now() + std::chrono::seconds(1);
      if (!gave_up_ && failures_in_row_ >= options_.max_failures) {
        GiveUpLocked(c.error().message());
      }
    } else {
      clients_.push_back(std::move(*c));
    }
  }
  if (to_start) WakeReader();

  std::vector<std::string> watched;
  {
    common::MutexLock lock(mu_);
    std::unordered_set<std::string> live;
    for (const auto& c : clients_) {
      if (!c->closing && !c->closed && !c->moved && !gave_up_) live.insert(c->session);
    }
    for (const Listed& l : listed) {
      if (live.count(l.session) > 0) watched.push_back(l.pane_id);
    }
  }
  std::sort(watched.begin(), watched.end());
  if (!published_ || *published_ != watched) {
    published_ = watched;
    sink_.Watched(std::move(watched));
  }
  for (const std::string& id : now_known) sink_.PaneOutput(id);
}

void ControlWatcher::GiveUpLocked(std::string_view why) {
  gave_up_ = true;
  common::Logf("tmux control mode keeps failing ({}); capturing panes on a timer instead", why);
  // Its clients are dismissed by the next listing, once no attach is in
  // flight.
  rescan_ = true;
}

common::Result<std::shared_ptr<ControlWatcher::Client>> ControlWatcher::StartClient(
    const std::string& session) {
  int in[2], out[2];
  if (common::Status st = common::OpenPipe(in); !st) return st.error();
  if (common::Status st = common::OpenPipe(out); !st) {
    ::close(in[0]);
    ::close(in[1]);
    return st.error();
  }
  common::Result<pid_t> pid = SpawnTmux(ControlClientArgs(session), in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    return pid.error();
  }
  // The reader must never wait on one client while others have output.
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
  auto c = std::make_shared<Client>();
  c->session = session;
  c->pid = *pid;
  c->in_fd = in[1];
  c->out_fd = out[0];
  c->started = Clock::now();
  return c;
}

void ControlWatcher::CloseClient(Client& c) {
  ::close(c.out_fd);
  ::close(c.in_fd);
  {
    common::MutexLock lock(mu_);
    c.out_fd = c.in_fd = -1;
    c.closed = true;
    c.closed_at = Clock::now();
  }
  changed_.NotifyAll();
}

void ControlWatcher::ReleaseGate(Client& c) {
  {
    common::MutexLock lock(mu_);
    if (!c.holds_gate) return;
    c.holds_gate = false;
  }
  runner_.attach_gate().End();
}

void ControlWatcher::ReadLoop() {
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<struct pollfd> fds;
  std::vector<ControlEvent> events;
  std::vector<std::string> printed;
  std::vector<char> bytes(65536);
  char* const buf = bytes.data();
  const size_t buf_size = bytes.size();
  for (;;) {
    bool stopping;
    // At a stop, an attach in flight is given until the deadline to answer
    // before anything is closed.
    int wait_ms = -1;
    std::vector<std::shared_ptr<Client>> open;
    {
      common::MutexLock lock(mu_);
      stopping = stop_;
      if (stopping && AttachingLocked() != nullptr) {
        const auto left = stop_deadline_ - Clock::now();
        if (left > Clock::duration::zero()) {
          stopping = false;
          wait_ms = static_cast<int>(
              std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
      }
      clients.clear();
      for (const auto& c : clients_) {
        if (!c->closed) clients.push_back(c);
      }
    }
    // Clients asked to leave are closed first (and all of them at the stop).
    for (const auto& c : clients) {
      bool closing;
      {
        common::MutexLock lock(mu_);
        closing = c->closing;
      }
      if (stopping || closing) {
        CloseClient(*c);
      } else {
        open.push_back(c);
      }
    }
    if (stopping) return;

    fds.assign(1, {wake_pipe_[0], POLLIN, 0});
    for (const auto& c : open) fds.push_back({c->out_fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; the supervisor restarts clients.
      for (const auto& c : open) CloseClient(*c);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[0].revents != 0) {
      while (::read(wake_pipe_[0], buf, buf_size) > 0) {
      }
    }
    events.clear();
    printed.clear();
    bool layout = false;
    bool unknown = false;
    bool answered = false;
    bool moved = false;
    for (size_t i = 0; i < open.size(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      Client& c = *open[i];
      bool ended = false;
      // A bounded number of reads per client per turn keeps the others fed.
      for (int turn = 0; turn < 16; ++turn) {
        const ssize_t n = ::read(c.out_fd, buf, buf_size);
        if (n > 0) {
          if (!c.answered) {
            // Identified: the attaches waiting for it, and the dismissals,
            // may go ahead.
            {
              common::MutexLock lock(mu_);
              c.answered = true;
              rescan_ = true;
              answered = true;
            }
            ReleaseGate(c);
          }
          const size_t before = events.size();
          c.parser.Feed(std::string_view(buf, static_cast<size_t>(n)), events);
          for (size_t e = before; e < events.size(); ++e) {
            // A client moved to another session (detach-on-destroy off) is
            // not the one watching that session: let it go.
            if (events[e].kind == ControlEvent::Kind::kSessionChanged &&
                events[e].arg != c.session) {
              common::MutexLock lock(mu_);
              c.moved = true;
              rescan_ = true;
              moved = true;
            }
          }
          if (static_cast<size_t>(n) < buf_size) break;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ended = true;
          break;
        } else if (errno == EAGAIN) {
          break;
        }
      }
      if (ended) CloseClient(c);
    }
    if (events.empty() && !answered && !moved) continue;
    bool busy = false;
    {
      common::MutexLock lock(mu_);
      for (const ControlEvent& e : events) {
        if (e.kind == ControlEvent::Kind::kLayout) {
          layout = true;
        } else if (e.kind == ControlEvent::Kind::kBusy) {
          busy = true;
        } else if (e.kind == ControlEvent::Kind::kOutput) {
          if (auto it = handles_.find(e.arg); it != handles_.end()) {
            printed.push_back(it->second);
          } else if (unknown_handles_.size() < 4096) {
            unknown_handles_.insert(e.arg);
            rescan_ = true;
            unknown = true;
          }
        }
      }
      if (layout || busy) last_busy_ = Clock::now();
      if (layout) rescan_ = true;
    }
    std::sort(printed.begin(), printed.end());
    printed.erase(std::unique(printed.begin(), printed.end()), printed.end());
    if (layout || unknown || answered || moved || busy) changed_.NotifyAll();
    if (layout || busy) runner_.attach_gate().NoteBusy();
    if (layout) sink_.LayoutChanged();
    for (const std::string& id : printed) sink_.PaneOutput(id);
  }
}

}  // namespace kavro::tmux
