#include "ws/replay.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kavro::ws {

std::optional<std::string_view> suffixDelta(std::string_view prev, std::string_view next) {
  if (prev.empty()) return next;
  if (next.size() >= prev.size() && next.compare(0, prev.size(), prev) == 0) {
    return next.substr(prev.size());
  }
  return std::nullopt;
}

ReplayBuffer::ReplayBuffer(int64_t maxItems, int64_t maxBytes) : maxItems_(maxItems), maxBytes_(maxBytes) {}

ReplayBuffer newBuffer(int64_t maxItems) {
  return ReplayBuffer(maxItems, std::numeric_limits<int64_t>::max());
}

void ReplayBuffer::add(BufferedOutput item, std::shared_ptr<const std::string> whole,
                 std::vector<BufferedOutput>& dropped) {
  if (maxItems_ <= 0) return;
  bytes_ += static_cast<int64_t>(item.Data->size());
  items_.push_back(std::move(item));
  whole_ = std::move(whole);
  while (static_cast<int64_t>(items_.size()) > maxItems_ || bytes_ > maxBytes_) {
    if (!dropOldest(dropped)) break;
  }
}

void ReplayBuffer::popFront(std::vector<BufferedOutput>& dropped) {
  bytes_ -= static_cast<int64_t>(items_.front().Data->size());
  dropped.push_back(std::move(items_.front()));
  items_.pop_front();
}

bool ReplayBuffer::dropOldest(std::vector<BufferedOutput>& dropped) {
  if (items_.size() <= 1) return false;
  popFront(dropped);
  // A tail means nothing without the text before it.
  while (items_.size() > 1 && !items_.front().Full) popFront(dropped);
  if (!items_.front().Full) {
    // Only the newest is left, and it is a tail: keep the whole text instead,
    // which the pane's last capture holds anyway.
    BufferedOutput& newest = items_.front();
    bytes_ += static_cast<int64_t>(whole_->size()) - static_cast<int64_t>(newest.Data->size());
    dropped.push_back({newest.Seq, std::exchange(newest.Data, whole_), false});
    newest.Full = true;
  }
  return true;
}

std::vector<BufferedOutput> ReplayBuffer::after(uint64_t seq) const {
  // Numbers rise from the oldest change to the newest: find the first one
  // above `seq` by bisection.
  auto first = std::upper_bound(items_.begin(), items_.end(), seq,
                                [](uint64_t s, const BufferedOutput& item) { return s < item.Seq; });
  return std::vector<BufferedOutput>(first, items_.end());
}

PaneNumbers::PaneNumbers(size_t maxGone) : maxGone_(maxGone) {}

uint64_t PaneNumbers::next(const std::string& pane) {
  auto [it, added] = numbers_.try_emplace(pane);
  number& n = it->second;
  if (added) n.seq = floor_;
  if (n.gone) {
    gone_.erase(n.departure);
    n.gone = false;
  }
  return ++n.seq;
}

uint64_t PaneNumbers::current(const std::string& pane) const {
  auto it = numbers_.find(pane);
  return it == numbers_.end() ? 0 : it->second.seq;
}

void PaneNumbers::depart(const std::string& pane) {
  auto it = numbers_.find(pane);
  if (it == numbers_.end() || it->second.gone) return;
  it->second.gone = true;
  it->second.departure = gone_.insert(gone_.end(), pane);
  while (gone_.size() > maxGone_) {
    auto oldest = numbers_.find(gone_.front());
    floor_ = std::max(floor_, oldest->second.seq);
    numbers_.erase(oldest);
    gone_.pop_front();
  }
}

}  // namespace kavro::ws
