// See schedule.h.
#include "ws/schedule.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace kavro::ws {
namespace {

// Rounding in the budget's arithmetic must not turn a capture due at the
// moment NextWake named into a wait of a few nanoseconds.
constexpr double kSlack = 1e-6;

}  // namespace

// Both durations are at least 1 ms, so a zero interval can neither stall the tick arithmetic nor
// divide by zero in Refill. The first tick is due at once, and the budget starts full.
CaptureSchedule::CaptureSchedule(Clock::duration interval, Clock::duration safety_pass,
                                 Clock::time_point now)
    : interval_(std::max(interval, Clock::duration(std::chrono::milliseconds(1)))),
      safety_pass_(std::max(safety_pass, Clock::duration(std::chrono::milliseconds(1)))),
      next_tick_(now),
      next_safety_(now + safety_pass_),
      tokens_(Capacity()),
      refilled_(now) {}

// Example: 20 watched panes hold up to 20 tokens; 3 watched panes still hold 8.
double CaptureSchedule::Capacity() const {
  return static_cast<double>(std::max<size_t>(8, watched_count_));
}

void CaptureSchedule::Refill(Clock::time_point now) {
  if (now <= refilled_) return;
  // Example: 4 watched panes earn max(10, 3) = 10 per interval; 20 earn 15, so half an interval
  // adds 7.5, capped at Capacity.
  const double per_interval =
      std::max(kMinBudget, kBudgetShare * static_cast<double>(watched_count_));
  const double elapsed = std::chrono::duration<double>(now - refilled_).count() /
                         std::chrono::duration<double>(interval_).count();
  tokens_ = std::min(Capacity(), tokens_ + per_interval * elapsed);
  refilled_ = now;
}

void CaptureSchedule::Listed(const std::vector<std::string>& ids, Clock::time_point now) {
  const std::unordered_set<std::string> present(ids.begin(), ids.end());
  for (auto it = panes_.begin(); it != panes_.end();) {
    if (present.count(it->first) > 0) {
      ++it;
      continue;
    }
    // Dropping a departed pane also drops it from watched_count_, so the count matches the watched
    // entries in panes_.
    if (it->second.watched) --watched_count_;
    it = panes_.erase(it);
  }
  for (const std::string& id : ids) {
    auto [it, added] = panes_.try_emplace(id);
    if (added) {
      // A new pane is due at once, outside the budget; panes already known keep their marks and
      // gaps.
      it->second.mark = now;
      it->second.fresh = true;
    }
  }
  listed_once_ = true;
}

bool CaptureSchedule::Watched(const std::vector<std::string>& ids, Clock::time_point now) {
  const std::unordered_set<std::string> watched(ids.begin(), ids.end());
  // Refill first, so the time until now is credited at the old watched count.
  Refill(now);
  watched_count_ = 0;
  for (auto& [id, p] : panes_) {
    const bool w = watched.count(id) > 0;
    if (w && !p.watched) {
      // An existing mark keeps its earlier time and with it the pane's place in the waiting order.
      if (!p.mark) p.mark = now;
      p.busy_mark = false;
      p.fresh = true;
    }
    p.watched = w;
    if (w) ++watched_count_;
  }
  // Unlisted ids are not added here, so the caller must list and then call Watched again.
  return std::all_of(ids.begin(), ids.end(),
                     [this](const std::string& id) { return panes_.count(id) > 0; });
}

bool CaptureSchedule::Output(const std::string& id, Clock::time_point at) {
  auto it = panes_.find(id);
  if (it == panes_.end()) return false;
  PaneState& p = it->second;
  if (!p.mark) {
    p.mark = at;
    // Output heard of while a capture ran counts as right after it.
    if (p.last_capture) {
      // Example: handed out at 0, ended at 30 ms, heard of at 60 ms: 60 < 30 + 50, so the output
      // counts as busy.
      const Clock::time_point end = p.last_capture_end && *p.last_capture_end >= *p.last_capture
                                        ? *p.last_capture_end
                                        : *p.last_capture;
      p.busy_mark = at < end + kBusy;
    } else {
      p.busy_mark = false;
    }
    // Output after a quiet moment is captured at once.
    if (!p.busy_mark) p.gap = Clock::duration(0);
  }
  return true;
}

void CaptureSchedule::Captured(const std::string& id, Clock::time_point at) {
  if (auto it = panes_.find(id); it != panes_.end()) it->second.last_capture_end = at;
}

void CaptureSchedule::Moved(const std::string& id, Clock::time_point now) {
  auto it = panes_.find(id);
  // A pane already marked keeps its earlier mark.
  if (it == panes_.end() || it->second.mark) return;
  it->second.mark = now;
  it->second.busy_mark = false;
  it->second.gap = Clock::duration(0);
}

bool CaptureSchedule::AnyUnwatched() const { return watched_count_ < panes_.size(); }

bool CaptureSchedule::ListDue(Clock::time_point now) const {
  if (!listed_once_ || now >= next_safety_) return true;
  // Between safety passes, a tick needs a listing only when some pane is not reported on or none
  // is known.
  return now >= next_tick_ && (panes_.empty() || AnyUnwatched());
}

CaptureSchedule::Clock::time_point CaptureSchedule::DueAt(const PaneState& p) const {
  if (!p.mark) return Clock::time_point::max();
  // Example: handed out at 0, gap 40 ms, marked at 10 ms: due at 40 ms.
  if (!p.watched || !p.last_capture) return *p.mark;
  return std::max(*p.mark, *p.last_capture + p.gap);
}

std::vector<std::string> CaptureSchedule::Due(Clock::time_point now) {
  Refill(now);
  const bool safety = now >= next_safety_;
  const bool tick = now >= next_tick_;
  if (safety) next_safety_ = now + safety_pass_;
  if (tick) {
    next_tick_ += interval_;
    // After more than one missed interval the rhythm restarts from now instead of firing once per
    // missed tick.
    if (next_tick_ <= now) next_tick_ = now + interval_;
  }
  std::vector<std::string> due;
  std::vector<std::pair<Clock::time_point, const std::string*>> waiting;
  for (const auto& [id, p] : panes_) {
    // Unwatched panes go every tick, or whenever marked; fresh panes skip the budget.
    if ((!p.watched && (tick || p.mark)) || (p.fresh && DueAt(p) <= now)) {
      due.push_back(id);
    } else if (p.mark && DueAt(p) <= now) {
      waiting.emplace_back(*p.mark, &id);
    }
  }
  // The budget goes to the panes that have waited longest.
  std::sort(waiting.begin(), waiting.end());
  for (const auto& [mark, id] : waiting) {
    if (tokens_ < 1 - kSlack) break;
    tokens_ -= 1;
    due.push_back(*id);
  }
  for (const std::string& id : due) {
    PaneState& p = panes_.at(id);
    if (p.mark && p.busy_mark) {
      // The gap grows only on busy marks: with a 100 ms interval, 0 becomes 10, then 40, then 100
      // ms.
      p.gap = std::min<Clock::duration>(std::max<Clock::duration>(p.gap * 4, kMinGap), interval_);
    }
    p.mark.reset();
    p.busy_mark = false;
    p.fresh = false;
    // This is the handout time; Captured records the end later.
    p.last_capture = now;
  }
  return due;
}

CaptureSchedule::Clock::time_point CaptureSchedule::NextWake(Clock::time_point now) const {
  Clock::time_point wake = next_safety_;
  if (!listed_once_ || panes_.empty() || AnyUnwatched()) wake = std::min(wake, next_tick_);
  // When the budget next has a whole capture.
  Clock::time_point budget = now;
  if (tokens_ < 1 - kSlack) {
    const double per_interval =
      std::max(kMinBudget, kBudgetShare * static_cast<double>(watched_count_));
    // Example: 0.25 tokens, 10 per interval, 100 ms interval: a whole token comes in 7.5 ms.
    budget = now + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(interval_) * ((1 - tokens_) / per_interval));
  }
  for (const auto& [id, p] : panes_) {
    if (!p.mark) continue;
    // Watched panes past their joining wait for both their due time and the budget; fresh or
    // unwatched ones only for their due time.
    wake = std::min(wake, p.watched && !p.fresh ? std::max(DueAt(p), budget) : DueAt(p));
  }
  return wake;
}

Ticker::Ticker(Clock::time_point start, Clock::duration interval)
    : start_(start),
      interval_(interval > Clock::duration::zero() ? interval : Clock::duration(1)),
      taken_(start) {}

Ticker::Clock::time_point Ticker::Next(Clock::time_point now) {
  // Example: start 0, interval 100, taken 0, now 250: due 100 has passed, so 250 is returned at
  // once; at now 260 the next due is 300, and the tick at 200 is dropped.
  const auto due = start_ + ((taken_ - start_) / interval_ + 1) * interval_;
  taken_ = due <= now ? now : due;
  return taken_;
}

}  // namespace kavro::ws
