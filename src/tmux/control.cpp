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
std::string firstArg(std::string_view line) {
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

std::string_view notificationName(std::string_view line) {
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
    endLine(out);
    bytes.remove_prefix(nl + 1);
  }
}

void ControlParser::endLine(std::vector<ControlEvent>& out) {
  std::string_view line = head_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view name = notificationName(line);
  if (inBlock_) {
    // A reply ends with %end or %error; anything else in it is reply text.
    if (name == "%end" || name == "%error") inBlock_ = false;
  } else if (name == "%begin") {
    inBlock_ = true;
  } else if (name == "%output" || name == "%extended-output") {
    out.push_back({ControlEvent::Kind::kOutput, firstArg(line)});
  } else if (name == "%session-changed") {
    out.push_back({ControlEvent::Kind::kSessionChanged, firstArg(line)});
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
  bool atLeast(int ma, int mi) const { return major > ma || (major == ma && minor >= mi); }
};

Version parseVersion(std::string_view version) {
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

bool hasControlFlags(std::string_view version) {
  const Version v = parseVersion(version);
  return v.kind != Version::Kind::kRelease || v.atLeast(3, 2);
}

bool survivesAttachRaces(std::string_view version) {
  const Version v = parseVersion(version);
  switch (v.kind) {
    case Version::Kind::kRelease:
      return v.atLeast(3, 7);
    case Version::Kind::kNext:
      return v.atLeast(3, 8);
    case Version::Kind::kOpenBSD:
      return false;
    case Version::Kind::kUnknown:
      return true;
  }
  return true;
}

ControlWatcher::ControlWatcher(ProcessTmux& runner, EventSink& sink, Options options)
    : runner_(runner), sink_(sink), options_(options) {}

ControlWatcher::~ControlWatcher() { Stop(); }

common::Status ControlWatcher::Start() {
  if (common::Status st = common::OpenPipe(wakePipe_, /*nonblocking=*/true); !st) {
    return st.error();
  }
  {
    common::MutexLock lock(mu_);
    rescan_ = true;
    lastBusy_ = lastLeft_ = Clock::now() - options_.quiet - options_.settle;
  }
  reader_ = std::thread([this] { readLoop(); });
  supervisor_ = std::thread([this] { superviseLoop(); });
  return {};
}

void ControlWatcher::Stop() {
  {
    common::MutexLock lock(mu_);
    if (!stop_) stopDeadline_ = Clock::now() + std::chrono::seconds(1);
    stop_ = true;
  }
  changed_.NotifyAll();
  wakeReader();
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
    deadline = std::max(stopDeadline_, Clock::now() + std::chrono::milliseconds(500));
  }
  for (const auto& c : clients) {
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
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void ControlWatcher::wakeReader() {
  if (wakePipe_[1] < 0) return;
  const char c = 0;
  // A full pipe already wakes the reader.
  ssize_t n = ::write(wakePipe_[1], &c, 1);
  (void)n;
}

ControlWatcher::Client* ControlWatcher::attachingLocked() const {
  for (const auto& c : clients_) {
    if (!c->answered && !c->closed) return c.get();
  }
  return nullptr;
}

std::optional<ControlWatcher::Clock::time_point> ControlWatcher::attachAllowedAtLocked() const {
  for (const auto& c : clients_) {
    if (!c->answered && !c->closed) return std::nullopt;
    if (c->closing || c->closed) return std::nullopt;
  }
  return std::max(lastBusy_ + options_.quiet, lastLeft_ + options_.settle);
}

void ControlWatcher::superviseLoop() {
  Clock::time_point nextScan = Clock::now();
  // A closed client is reaped at once, then every 20 ms until it is gone.
  Clock::time_point nextReap = Clock::now();
  for (;;) {
    bool scanNow = false;
    bool reapNow = false;
    {
      common::MutexLock lock(mu_);
      for (;;) {
        if (stop_) return;
        const auto now = Clock::now();
        // An attach unanswered past its bound failed: its pipes are closed
        // (harmless to tmux), and it is waited for like any leaving client.
        if (Client* a = attachingLocked();
            a != nullptr && !a->closing && now - a->started >= options_.attachBound) {
          a->closing = true;
          wakeReader();
        }
        const bool closed = std::any_of(clients_.begin(), clients_.end(),
                                        [](const auto& c) { return c->closed; });
        reapNow = closed && now >= nextReap;
        scanNow = rescan_ || now >= nextScan;
        Clock::time_point wake = nextScan;
        for (const auto& [session, at] : retryAt_) {
          scanNow = scanNow || now >= at;
          wake = std::min(wake, at);
        }
        if (waiting_ && !gaveUp_) {
          if (const auto allowed = attachAllowedAtLocked()) {
            scanNow = scanNow || now >= *allowed;
            wake = std::min(wake, *allowed);
          }
        }
        if (const Client* a = attachingLocked(); a != nullptr && !a->closing) {
          wake = std::min(wake, a->started + options_.attachBound);
        }
        if (closed) wake = std::min(wake, nextReap);
        if (reapNow || scanNow) break;
        changed_.WaitUntil(mu_, wake);
      }
      rescan_ = false;
    }
    if (reapNow) {
      if (!reap()) nextReap = Clock::now() + std::chrono::milliseconds(20);
    }
    if (scanNow) {
      scan();
      common::MutexLock lock(mu_);
      // Once given up, only the clients still leaving are seen to.
      nextScan = gaveUp_ ? Clock::now() + std::chrono::hours(24)
                         : Clock::now() + (clients_.empty() ? options_.idleRescan
                                                            : options_.busyRescan);
    }
  }
}

bool ControlWatcher::reap() {
  struct Closed {
    std::shared_ptr<Client> client;
    Clock::time_point closedAt;
    bool answered;
  };
  std::vector<Closed> closed;
  bool attaching;
  {
    common::MutexLock lock(mu_);
    for (const auto& c : clients_) {
      if (c->closed) closed.push_back({c, c->closedAt, c->answered});
    }
    attaching = attachingLocked() != nullptr;
  }
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Client>> gone;
  for (const auto& [c, closedAt, answered] : closed) {
    int status = 0;
    pid_t r = ::waitpid(c->pid, &status, WNOHANG);
    // Its pipes are closed, so it has nothing left to do: a client that
    // lingers is killed, unless it never answered (killing a client still
    // attaching can take the server down) or another is attaching (its
    // leaving is announced to every control client).
    if (r == 0 && answered && !attaching && now - closedAt > std::chrono::seconds(1)) {
      ::kill(-c->pid, SIGKILL);
      do {
        r = ::waitpid(c->pid, &status, 0);
      } while (r < 0 && errno == EINTR);
    }
    if (r != 0) gone.push_back(c);
  }
  if (gone.empty()) return closed.empty();
  common::MutexLock lock(mu_);
  lastLeft_ = Clock::now();
  for (const auto& c : gone) {
    clients_.erase(std::remove(clients_.begin(), clients_.end(), c), clients_.end());
    if (!c->dismissed && c->closedAt - c->started < options_.shortLife) {
      endedEarly_.insert(c->session);
    } else if (!c->dismissed) {
      failuresInRow_ = 0;
      sessionFailures_.erase(c->session);
    }
  }
  rescan_ = true;
  return gone.size() == closed.size();
}

void ControlWatcher::scan() {
  const std::string sep = PaneFormat::Fresh().separator();
  const std::string format = sep + "#{pane_id}" + sep + "#{session_id}" + sep +
                             "#{destroy-unattached}" + sep +
                             "#{session_name}:#{window_index}.#{pane_index}" + sep;
  common::Result<std::string> out = runner_.Run(listPanesArgs(format));
  std::vector<Listed> listed;
  if (!out) {
    // No server: nothing to watch. Any other failure: try again at the next
    // listing, keeping what runs.
    if (!isNoServer(out.error().message())) {
      common::MutexLock lock(mu_);
      waiting_ = false;
      return;
    }
  } else {
    for (std::vector<std::string>& f : splitRecords(*out, sep, 4)) {
      const bool keep = !(f[2] == "0" || f[2] == "off" || f[2].empty());
      listed.push_back({std::move(f[0]), std::move(f[1]), keep, std::move(f[3])});
    }
  }

  std::unordered_set<std::string> wanted;
  for (const Listed& l : listed) {
    if (!l.keepDetached) wanted.insert(l.session);
  }

  std::optional<std::string> toStart;
  std::vector<std::string> nowKnown;
  bool dismissedAny = false;
  {
    common::MutexLock lock(mu_);
    handles_.clear();
    for (const Listed& l : listed) handles_[l.handle] = l.id;
    for (const std::string& h : unknownHandles_) {
      if (auto it = handles_.find(h); it != handles_.end()) nowKnown.push_back(it->second);
    }
    unknownHandles_.clear();
    // Judge the clients that ended early: only one whose session lives on
    // failed.
    for (const std::string& session : endedEarly_) {
      if (wanted.count(session) == 0) continue;
      const int n = ++sessionFailures_[session];
      ++failuresInRow_;
      const auto pause = std::min<std::chrono::milliseconds>(
          std::chrono::milliseconds(100) * (1 << std::min(n, 7)), std::chrono::seconds(10));
      retryAt_[session] = Clock::now() + pause;
    }
    endedEarly_.clear();
    if (!gaveUp_ && failuresInRow_ >= options_.maxFailures) {
      giveUpLocked("its clients keep ending");
    }
    // Nothing leaves while an attach is in flight: tmux announces every
    // client that leaves to every control client, the attaching one too.
    const bool attaching = attachingLocked() != nullptr;
    std::unordered_set<std::string> running;
    for (const auto& c : clients_) {
      if (c->closing || c->closed) continue;
      const bool unwanted = gaveUp_ || c->moved || wanted.count(c->session) == 0;
      if (unwanted && !attaching) {
        c->closing = true;
        c->dismissed = true;
        dismissedAny = true;
      } else if (!unwanted) {
        running.insert(c->session);
      }
    }
    for (auto it = retryAt_.begin(); it != retryAt_.end();) {
      it = wanted.count(it->first) == 0 ? retryAt_.erase(it) : std::next(it);
    }
    for (auto it = sessionFailures_.begin(); it != sessionFailures_.end();) {
      it = wanted.count(it->first) == 0 ? sessionFailures_.erase(it) : std::next(it);
    }
    waiting_ = false;
    if (!gaveUp_) {
      const auto now = Clock::now();
      const auto allowed = attachAllowedAtLocked();
      for (const std::string& session : wanted) {
        if (running.count(session) > 0) continue;
        auto retry = retryAt_.find(session);
        if (retry != retryAt_.end() && now < retry->second) continue;
        waiting_ = true;
        // One attach at a time, and none while tmux is busy announcing.
        if (toStart || !allowed || now < *allowed || dismissedAny) continue;
        if (retry != retryAt_.end()) retryAt_.erase(retry);
        toStart = session;
      }
    }
  }
  if (dismissedAny) wakeReader();

  if (toStart) {
    common::Result<std::shared_ptr<Client>> c = startClient(*toStart);
    common::MutexLock lock(mu_);
    if (!c) {
      ++failuresInRow_;
      retryAt_[*toStart] = Clock::now() + std::chrono::seconds(1);
      if (!gaveUp_ && failuresInRow_ >= options_.maxFailures) {
        giveUpLocked(c.error().message());
      }
    } else {
      clients_.push_back(std::move(*c));
    }
  }
  if (toStart) wakeReader();

  std::vector<std::string> watched;
  {
    common::MutexLock lock(mu_);
    std::unordered_set<std::string> live;
    for (const auto& c : clients_) {
      if (!c->closing && !c->closed && !c->moved && !gaveUp_) live.insert(c->session);
    }
    for (const Listed& l : listed) {
      if (live.count(l.session) > 0) watched.push_back(l.id);
    }
  }
  std::sort(watched.begin(), watched.end());
  if (!published_ || *published_ != watched) {
    published_ = watched;
    sink_.Watched(std::move(watched));
  }
  for (const std::string& id : nowKnown) sink_.PaneOutput(id);
}

void ControlWatcher::giveUpLocked(std::string_view why) {
  gaveUp_ = true;
  common::Logf("tmux control mode keeps failing ({}); capturing panes on a timer instead", why);
  // Its clients are dismissed by the next listing, once no attach is in
  // flight.
  rescan_ = true;
}

common::Result<std::shared_ptr<ControlWatcher::Client>> ControlWatcher::startClient(
    const std::string& session) {
  int in[2], out[2];
  if (common::Status st = common::OpenPipe(in); !st) return st.error();
  if (common::Status st = common::OpenPipe(out); !st) {
    ::close(in[0]);
    ::close(in[1]);
    return st.error();
  }
  common::Result<pid_t> pid = spawnTmux(controlClientArgs(session), in[0], out[1]);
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

void ControlWatcher::closeClient(Client& c) {
  ::close(c.out_fd);
  ::close(c.in_fd);
  {
    common::MutexLock lock(mu_);
    c.out_fd = c.in_fd = -1;
    c.closed = true;
    c.closedAt = Clock::now();
  }
  changed_.NotifyAll();
}

void ControlWatcher::readLoop() {
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<struct pollfd> fds;
  std::vector<ControlEvent> events;
  std::vector<std::string> printed;
  std::vector<char> bytes(65536);
  char* const buf = bytes.data();
  const size_t bufSize = bytes.size();
  for (;;) {
    bool stopping;
    // At a stop, an attach in flight is given until the deadline to answer
    // before anything is closed.
    int waitMs = -1;
    std::vector<std::shared_ptr<Client>> open;
    {
      common::MutexLock lock(mu_);
      stopping = stop_;
      if (stopping && attachingLocked() != nullptr) {
        const auto left = stopDeadline_ - Clock::now();
        if (left > Clock::duration::zero()) {
          stopping = false;
          waitMs = static_cast<int>(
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
        closeClient(*c);
      } else {
        open.push_back(c);
      }
    }
    if (stopping) return;

    fds.assign(1, {wakePipe_[0], POLLIN, 0});
    for (const auto& c : open) fds.push_back({c->out_fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) {
      // Nothing sensible is left to wait on; the supervisor restarts clients.
      for (const auto& c : open) closeClient(*c);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[0].revents != 0) {
      while (::read(wakePipe_[0], buf, bufSize) > 0) {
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
        const ssize_t n = ::read(c.out_fd, buf, bufSize);
        if (n > 0) {
          if (!c.answered) {
            // Identified: the attaches waiting for it, and the dismissals,
            // may go ahead.
            common::MutexLock lock(mu_);
            c.answered = true;
            rescan_ = true;
            answered = true;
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
          if (static_cast<size_t>(n) < bufSize) break;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ended = true;
          break;
        } else if (errno == EAGAIN) {
          break;
        }
      }
      if (ended) closeClient(c);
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
          } else if (unknownHandles_.size() < 4096) {
            unknownHandles_.insert(e.arg);
            rescan_ = true;
            unknown = true;
          }
        }
      }
      if (layout || busy) lastBusy_ = Clock::now();
      if (layout) rescan_ = true;
    }
    std::sort(printed.begin(), printed.end());
    printed.erase(std::unique(printed.begin(), printed.end()), printed.end());
    if (layout || unknown || answered || moved || busy) changed_.NotifyAll();
    if (layout) sink_.LayoutChanged();
    for (const std::string& id : printed) sink_.PaneOutput(id);
  }
}

}  // namespace kavro::tmux
