// tmux's own announcements of pane output, through control-mode clients:
// the line reader of the control protocol, and the watcher that keeps one
// client attached to every tmux session and turns what they print into
// events for an EventSink.
#ifndef KAVRO_TMUX_CONTROL_H_
#define KAVRO_TMUX_CONTROL_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "tmux/tmux.h"

namespace kavro::tmux {

class ProcessTmux;

// Lets one control-mode client attach at a time across the agent: below
// tmux 3.7 the server can crash when a client that has not finished
// identifying itself sees another attach (see ControlWatcher). The watcher
// and the command channel (tmux/channel.h) both take it before they start a
// client and give it back once that client has answered or ended.
class AttachGate {
 public:
  // True when no attach is in flight and tmux has announced nothing to its
  // control clients for `quiet`; the caller now holds the gate.
  bool TryBegin(std::chrono::milliseconds quiet = std::chrono::milliseconds(0)) EXCLUDES(mu_);
  void End() EXCLUDES(mu_);
  // tmux announced something to its control clients (sessions or windows
  // changed): attaches wait for the burst to pass.
  void NoteBusy() EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  bool busy_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point last_busy_ GUARDED_BY(mu_);
};

// One notification of a control client, as far as the agent cares.
struct ControlEvent {
  enum class Kind {
    kOutput,          // `arg`: the pane ("%N") that printed
    kLayout,          // panes, windows or sessions changed
    kSessionChanged,  // `arg`: the session ("$N") the client is now attached to
    kBusy,            // tmux told every control client of a change that is not a layout
  };
  Kind kind;
  std::string arg;
  bool operator==(const ControlEvent&) const = default;
};

// Splits a control client's output into lines and keeps only the start of
// each: pane output can be megabytes a second and is never needed, only
// which pane printed. Memory is bounded whatever the input. Lines inside a
// command's %begin/%end block are replies, never notifications. Pane text
// reaches the client escaped (no raw line feeds), so a pane cannot start a
// line of its own.
class ControlParser {
 public:
  // Appends the notifications completed by `bytes` to `out`.
  void Feed(std::string_view bytes, std::vector<ControlEvent>& out);

 private:
  static constexpr size_t kHeadBytes = 128;
  void EndLine(std::vector<ControlEvent>& out);

  std::string head_;  // the first kHeadBytes of the current line
  bool in_block_ = false;
};

// Keeps one control-mode client attached to each tmux session and reports
// to `sink`: which pane printed, when the layout changed, and which panes
// are watched. Sessions whose destroy-unattached option is on are left
// alone (an attached client would keep them alive for ever), so their panes
// are never watched. A client that ends is restarted, after a pause that
// grows while it keeps ending early; when clients keep failing the watcher
// gives up, logs it once and reports an empty watched set.
//
// Attaching is where tmux is fragile: until a control client has finished
// identifying itself to the server, the server (below 3.7) crashes when it
// announces anything to control clients (a session created, renamed or
// closed, a window or pane selected, a client detaching) or when that
// client goes away. So the watcher attaches one client at a time, and only
// once the previous one has answered (any output from it means it has
// identified), no client of its own is leaving and tmux has announced
// nothing for a moment; it closes or kills no client while an attach is in
// flight, and never kills a client that has not answered. A client that
// does not answer within `attach_bound` failed: its pipes are closed and it
// is left to end by itself, and no other attach starts until it has.
//
// Two threads: a supervisor that lists the sessions and starts and reaps
// clients, and a reader that reads every client's output as fast as it
// comes, so that tmux never holds back a pane for a full client.
class ControlWatcher {
 public:
  struct Options {
    // How often the sessions are listed without being asked to: `idle` while
    // no client runs (a tmux server may have started), `busy` otherwise.
    std::chrono::milliseconds idle_rescan{1000};
    std::chrono::milliseconds busy_rescan{10000};
    // A client that ends sooner than this while its session lives failed.
    std::chrono::milliseconds short_life{5000};
    // Failed clients in a row, across sessions, before the watcher gives up.
    int max_failures = 6;
    // How long a client may take to answer its attach.
    std::chrono::milliseconds attach_bound{10000};
    // How long tmux must have announced nothing before an attach starts,
    // and how long after one of the watcher's clients has left: sessions
    // created in a burst come close together.
    std::chrono::milliseconds quiet{300};
    std::chrono::milliseconds settle{100};
  };

  // `runner` runs the listings and must outlive the watcher.
  ControlWatcher(ProcessTmux& runner, EventSink& sink, Options options);
  ~ControlWatcher();
  ControlWatcher(const ControlWatcher&) = delete;
  ControlWatcher& operator=(const ControlWatcher&) = delete;

  common::Status Start() EXCLUDES(mu_);
  // Detaches every client (after the attach in flight, if any, has answered
  // or a second has passed), joins both threads and reaps the clients: one
  // that has answered is killed when it has not left a second after the
  // stop (half a second after its detach at the least), one that has not
  // answered is left to end by itself.
  void Stop() EXCLUDES(mu_);

 private:
  using Clock = std::chrono::steady_clock;

  struct Client {
    std::string session;  // "$N"
    pid_t pid = -1;
    int in_fd = -1;   // the client's stdin; closing it detaches the client
    int out_fd = -1;  // its output, non-blocking
    Clock::time_point started;
    Clock::time_point closed_at;
    ControlParser parser;  // the reader's alone
    bool answered = false;  // it has printed something: done identifying
    bool closing = false;  // asked to leave: the reader closes its pipes
    bool closed = false;   // pipes closed; waiting to be reaped
    bool dismissed = false;  // closed by the watcher, not by tmux
    bool moved = false;    // moved by tmux to another session: to be dismissed
    bool holds_gate = false;  // its attach holds the runner's AttachGate
  };

  // One pane of the session listing.
  struct Listed {
    std::string handle;   // "%N"
    std::string session;  // "$N"
    bool keep_detached = false;  // destroy-unattached is on
    std::string pane_id;  // session:window.pane
  };

  void SuperviseLoop() EXCLUDES(mu_);
  void ReadLoop() EXCLUDES(mu_);
  // Lists the panes, starts and dismisses clients and publishes the handle
  // map and the watched set.
  void Scan() EXCLUDES(mu_);
  // Reaps the clients whose pipes are closed; kills those that linger.
  // True when none is left to reap.
  bool Reap() EXCLUDES(mu_);
  common::Result<std::shared_ptr<Client>> StartClient(const std::string& session);
  void CloseClient(Client& c) EXCLUDES(mu_);
  // Gives the runner's AttachGate back if `c` holds it.
  void ReleaseGate(Client& c) EXCLUDES(mu_);
  void WakeReader();
  void GiveUpLocked(std::string_view why) REQUIRES(mu_);
  // The client whose attach is in flight (started, not answered, pipes
  // open), if any.
  Client* AttachingLocked() const REQUIRES(mu_);
  // When the next attach may start (a time in the past: now), or nullopt
  // while one is in flight or one of the watcher's clients is leaving.
  std::optional<Clock::time_point> AttachAllowedAtLocked() const REQUIRES(mu_);

  ProcessTmux& runner_;
  EventSink& sink_;
  const Options options_;
  int wake_pipe_[2] = {-1, -1};  // wakes the reader's poll

  common::Mutex mu_;
  common::CondVar changed_;  // wakes the supervisor
  bool stop_ GUARDED_BY(mu_) = false;
  bool rescan_ GUARDED_BY(mu_) = false;
  bool gave_up_ GUARDED_BY(mu_) = false;
  // Sessions listed without a client, waiting for their attach.
  bool waiting_ GUARDED_BY(mu_) = false;
  // The last announcement to every control client, and the last time one
  // of the watcher's clients was reaped.
  Clock::time_point last_busy_ GUARDED_BY(mu_);
  Clock::time_point last_left_ GUARDED_BY(mu_);
  // Past it, a stop closes every client even with an attach in flight.
  Clock::time_point stop_deadline_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Client>> clients_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> handles_ GUARDED_BY(mu_);  // "%N" -> id
  std::unordered_set<std::string> unknown_handles_ GUARDED_BY(mu_);  // printed, not yet listed
  // Sessions whose client failed: when it may be started again.
  std::map<std::string, Clock::time_point> retry_at_ GUARDED_BY(mu_);
  std::map<std::string, int> session_failures_ GUARDED_BY(mu_);
  // Clients that ended early, to be judged at the next listing (a session
  // that is gone explains its client's end).
  std::unordered_set<std::string> ended_early_ GUARDED_BY(mu_);
  int failures_in_row_ GUARDED_BY(mu_) = 0;

  // The supervisor's alone.
  std::optional<std::vector<std::string>> published_;

  std::thread supervisor_;
  std::thread reader_;
};

// Whether `version` (the output of "tmux -V": "tmux 3.3a", "tmux next-3.5",
// "tmux master") has control-mode clients with the flags the watcher uses
// (3.2 or later). Unknown forms count as new.
bool HasControlFlags(std::string_view version);

// Whether the server of `version` survives announcements to a control
// client that is still attaching, and that client going away early (3.7 or
// later; a "next-X" build counts as older than X, an OpenBSD base tmux as
// old). Unknown forms count as new.
bool SurvivesAttachRaces(std::string_view version);

}  // namespace kavro::tmux

#endif  // KAVRO_TMUX_CONTROL_H_
