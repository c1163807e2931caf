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

CaptureSchedule::CaptureSchedule(Clock::duration interval, Clock::duration safetyPass,
                                 Clock::time_point now)
    : interval_(std::max(interval, Clock::duration(std::chrono::milliseconds(1)))),
      safetyPass_(std::max(safetyPass, Clock::duration(std::chrono::milliseconds(1)))),
      nextTick_(now),
      nextSafety_(now + safetyPass_),
      tokens_(capacity()),
      refilled_(now) {}

double CaptureSchedule::capacity() const {
  return static_cast<double>(std::max<size_t>(8, watchedCount_));
}

void CaptureSchedule::refill(Clock::time_point now) {
  if (now <= refilled_) return;
  const double perInterval =
      std::max(kMinBudget, kBudgetShare * static_cast<double>(watchedCount_));
  const double elapsed = std::chrono::duration<double>(now - refilled_).count() /
                         std::chrono::duration<double>(interval_).count();
  tokens_ = std::min(capacity(), tokens_ + perInterval * elapsed);
  refilled_ = now;
}

void CaptureSchedule::Listed(const std::vector<std::string>& ids, Clock::time_point now) {
  const std::unordered_set<std::string> present(ids.begin(), ids.end());
  for (auto it = panes_.begin(); it != panes_.end();) {
    if (present.count(it->first) > 0) {
      ++it;
      continue;
    }
    if (it->second.watched) --watchedCount_;
    it = panes_.erase(it);
  }
  for (const std::string& id : ids) {
    auto [it, added] = panes_.try_emplace(id);
    if (added) {
      it->second.mark = now;
      it->second.fresh = true;
    }
  }
  listedOnce_ = true;
}

bool CaptureSchedule::Watched(const std::vector<std::string>& ids, Clock::time_point now) {
  const std::unordered_set<std::string> watched(ids.begin(), ids.end());
  refill(now);
  watchedCount_ = 0;
  for (auto& [id, p] : panes_) {
    const bool w = watched.count(id) > 0;
    if (w && !p.watched) {
      if (!p.mark) p.mark = now;
      p.busyMark = false;
      p.fresh = true;
    }
    p.watched = w;
    if (w) ++watchedCount_;
  }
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
    if (p.lastCapture) {
      const Clock::time_point end = p.lastCaptureEnd && *p.lastCaptureEnd >= *p.lastCapture
                                        ? *p.lastCaptureEnd
                                        : *p.lastCapture;
      p.busyMark = at < end + kBusy;
    } else {
      p.busyMark = false;
    }
    // Output after a quiet moment is captured at once.
    if (!p.busyMark) p.gap = Clock::duration(0);
  }
  return true;
}

void CaptureSchedule::Captured(const std::string& id, Clock::time_point at) {
  if (auto it = panes_.find(id); it != panes_.end()) it->second.lastCaptureEnd = at;
}

void CaptureSchedule::Moved(const std::string& id, Clock::time_point now) {
  auto it = panes_.find(id);
  if (it == panes_.end() || it->second.mark) return;
  it->second.mark = now;
  it->second.busyMark = false;
  it->second.gap = Clock::duration(0);
}

bool CaptureSchedule::anyUnwatched() const { return watchedCount_ < panes_.size(); }

bool CaptureSchedule::ListDue(Clock::time_point now) const {
  if (!listedOnce_ || now >= nextSafety_) return true;
  return now >= nextTick_ && (panes_.empty() || anyUnwatched());
}

CaptureSchedule::Clock::time_point CaptureSchedule::dueAt(const PaneState& p) const {
  if (!p.mark) return Clock::time_point::max();
  if (!p.watched || !p.lastCapture) return *p.mark;
  return std::max(*p.mark, *p.lastCapture + p.gap);
}

std::vector<std::string> CaptureSchedule::Due(Clock::time_point now) {
  refill(now);
  const bool safety = now >= nextSafety_;
  const bool tick = now >= nextTick_;
  if (safety) nextSafety_ = now + safetyPass_;
  if (tick) {
    nextTick_ += interval_;
    if (nextTick_ <= now) nextTick_ = now + interval_;
  }
  std::vector<std::string> due;
  std::vector<std::pair<Clock::time_point, const std::string*>> waiting;
  for (const auto& [id, p] : panes_) {
    if ((!p.watched && (tick || p.mark)) || (p.fresh && dueAt(p) <= now)) {
      due.push_back(id);
    } else if (p.mark && dueAt(p) <= now) {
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
    if (p.mark && p.busyMark) {
      p.gap = std::min<Clock::duration>(std::max<Clock::duration>(p.gap * 4, kMinGap), interval_);
    }
    p.mark.reset();
    p.busyMark = false;
    p.fresh = false;
    p.lastCapture = now;
  }
  return due;
}

CaptureSchedule::Clock::time_point CaptureSchedule::NextWake(Clock::time_point now) const {
  Clock::time_point wake = nextSafety_;
  if (!listedOnce_ || panes_.empty() || anyUnwatched()) wake = std::min(wake, nextTick_);
  // When the budget next has a whole capture.
  Clock::time_point budget = now;
  if (tokens_ < 1 - kSlack) {
    const double perInterval =
      std::max(kMinBudget, kBudgetShare * static_cast<double>(watchedCount_));
    budget = now + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(interval_) * ((1 - tokens_) / perInterval));
  }
  for (const auto& [id, p] : panes_) {
    if (!p.mark) continue;
    wake = std::min(wake, p.watched && !p.fresh ? std::max(dueAt(p), budget) : dueAt(p));
  }
  return wake;
}

Ticker::Ticker(Clock::time_point start, Clock::duration interval)
    : start_(start),
      interval_(interval > Clock::duration::zero() ? interval : Clock::duration(1)),
      taken_(start) {}

Ticker::Clock::time_point Ticker::next(Clock::time_point now) {
  const auto due = start_ + ((taken_ - start_) / interval_ + 1) * interval_;
  taken_ = due <= now ? now : due;
  return taken_;
}

}  // namespace kavro::ws
