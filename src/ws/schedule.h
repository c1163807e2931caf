// When the output hub lists and captures panes. Polling captures every pane
// every read interval whatever happened; with tmux's events a pane is
// captured when it printed: at once after a quiet moment, and spaced
// further apart (up to the interval) while it keeps printing, within an
// overall budget of three captures per four watched panes per interval, so
// that many busy panes cost less than polling. Panes tmux does not report on
// are still captured every interval, and a safety pass now and then lists
// every pane with its activity signature and captures those whose
// signature moved, for what tmux does not announce (a cleared history, a
// respawned pane).
#ifndef KAVRO_WS_SCHEDULE_H_
#define KAVRO_WS_SCHEDULE_H_

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavro::ws {

// Fixed-rate ticks at start + k * interval (k >= 1) that are dropped rather
// than queued: while a cycle runs at most one tick waits, so a slow cycle is
// followed by at most one immediate cycle and the rhythm then resumes.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  Ticker(Clock::time_point start, Clock::duration interval);
  // When the next cycle may begin, given that the previous cycle (or the
  // start) ended at `now`: `now` itself when a tick is waiting.
  Clock::time_point Next(Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::duration interval_;
  Clock::time_point taken_;  // when the last tick was taken
};

// How the poller learns that a pane may have changed.
struct Wake {
  // Woken by tmux's events (tmux/tmux.h Watch), with the interval as the
  // spacing of a busy pane's captures; otherwise, or when this tmux has no
  // events, every pane is captured every interval.
  bool events = false;
  // With events: every pane is listed and captured this often.
  std::chrono::milliseconds safety_pass{10000};
};

class CaptureSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // A pane whose output comes during its last capture or sooner than this
  // after it is busy: its captures are spaced, starting at kMinGap and growing fourfold
  // up to the interval. Keystrokes come 100-300 ms apart, so typing stays quiet.
  static constexpr Clock::duration kBusy = std::chrono::milliseconds(50);
  static constexpr Clock::duration kMinGap = std::chrono::milliseconds(10);
  // Captures per interval the budget allows however few panes are watched:
  // typing into one pane takes several captures a second.
  static constexpr double kMinBudget = 10;
  // The budget's captures per watched pane per interval. Below one, so that
  // with every pane busy the control clients' own cost is paid for and the
  // whole stays below polling's; a busy pane then waits a little longer.
  static constexpr double kBudgetShare = 0.75;

  CaptureSchedule(Clock::duration interval, Clock::duration safety_pass, Clock::time_point now);

  // A fresh listing: new panes are due at once, departed ones forgotten.
  void Listed(const std::vector<std::string>& ids, Clock::time_point now);
  // The panes tmux reports output for from now on; those joining are due
  // at once (what they printed before went unreported). False when one of
  // them is not listed yet (the caller lists).
  bool Watched(const std::vector<std::string>& ids, Clock::time_point now);
  // The pane printed at `at` (when it was heard of). False when it is not
  // listed (the caller lists).
  bool Output(const std::string& id, Clock::time_point at);
  // The capture of `id` that Due handed out ended at `at`.
  void Captured(const std::string& id, Clock::time_point at);
  // The safety pass found the pane's signature moved: it is captured as if
  // it had printed after a quiet moment.
  void Moved(const std::string& id, Clock::time_point now);

  // Whether the next listing is the safety pass's (with signatures).
  bool SafetyDue(Clock::time_point now) const { return now >= next_safety_; }
  // Whether the panes must be listed before Due: for the safety pass, or
  // for the interval's capture of panes tmux does not report on.
  bool ListDue(Clock::time_point now) const;
  // The panes to capture now, each once; their marks are cleared and their
  // captures counted from `now`. Ends a due safety pass.
  std::vector<std::string> Due(Clock::time_point now);
  // When Due may next have work (without new events).
  Clock::time_point NextWake(Clock::time_point now) const;

 private:
  struct PaneState {
    bool watched = false;
    std::optional<Clock::time_point> mark;  // first output since the last capture
    bool busy_mark = false;                  // that output came while busy
    bool fresh = false;  // marked for joining (listed or watched), outside the budget
    std::optional<Clock::time_point> last_capture;     // when it was handed out
    std::optional<Clock::time_point> last_capture_end;
    Clock::duration gap{0};
  };

  Clock::time_point DueAt(const PaneState& p) const;
  bool AnyUnwatched() const;
  void Refill(Clock::time_point now);
  double Capacity() const;

  const Clock::duration interval_;
  const Clock::duration safety_pass_;
  Clock::time_point next_tick_;
  Clock::time_point next_safety_;
  std::unordered_map<std::string, PaneState> panes_;
  size_t watched_count_ = 0;
  bool listed_once_ = false;
  // The capture budget of watched panes, refilled continuously at
  // kBudgetShare captures per watched pane per interval (at least
  // kMinBudget), holding at
  // most max(8, watched panes) so that a burst after a quiet spell is not
  // held back.
  double tokens_ = 0;
  Clock::time_point refilled_;
};

}  // namespace kavro::ws

#endif  // KAVRO_WS_SCHEDULE_H_
