/*
 * Keeps, for each pane, its recent changes and its change numbers so that a client can catch up
 * from a number it already has. SuffixDelta turns a new capture into a tail when the previous text
 * is a byte-wise prefix of it. ReplayBuffer appends changes, drops the oldest while a bound is
 * exceeded, and returns the dropped entries through the caller's vector rather than freeing them
 * itself. After answers a catch-up request by number. PaneNumbers hands out rising numbers per
 * pane, remembering departed panes up to a limit and folding older ones into a floor.
 */
#include "ws/replay.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kavro::ws {

std::optional<std::string_view> SuffixDelta(std::string_view prev, std::string_view next) {
  if (prev.empty()) return next;
  // Example: prev "ab", next "abcd" gives "cd"; prev "ab", next "xbcd" or a next shorter than prev
  // gives nullopt.
  if (next.size() >= prev.size() && next.compare(0, prev.size(), prev) == 0) {
    return next.substr(prev.size());
  }
  return std::nullopt;
}

ReplayBuffer::ReplayBuffer(int64_t max_items, int64_t max_bytes)
    : max_items_(max_items), max_bytes_(max_bytes) {}

ReplayBuffer NewBuffer(int64_t max_items) {
  return ReplayBuffer(max_items, std::numeric_limits<int64_t>::max());
}

void ReplayBuffer::Add(BufferedOutput item, std::shared_ptr<const std::string> whole,
                 std::vector<BufferedOutput>& dropped) {
  // With no room, nothing is kept, not even the newest change, and `whole_` stays as it was.
  if (max_items_ <= 0) return;
  bytes_ += static_cast<int64_t>(item.data->size());
  items_.push_back(std::move(item));
  whole_ = std::move(whole);
  // The loop ends when DropOldest can drop nothing more, so a lone newest change larger than
  // max_bytes stays.
  while (static_cast<int64_t>(items_.size()) > max_items_ || bytes_ > max_bytes_) {
    if (!DropOldest(dropped)) break;
  }
}

void ReplayBuffer::PopFront(std::vector<BufferedOutput>& dropped) {
  bytes_ -= static_cast<int64_t>(items_.front().data->size());
  dropped.push_back(std::move(items_.front()));
  items_.pop_front();
}

bool ReplayBuffer::DropOldest(std::vector<BufferedOutput>& dropped) {
  // One item or none means only the newest is left, and it is never dropped; this also keeps
  // PopFront off an empty deque.
  if (items_.size() <= 1) return false;
  PopFront(dropped);
  // A tail means nothing without the text before it.
  while (items_.size() > 1 && !items_.front().full) PopFront(dropped);
  if (!items_.front().full) {
    // Only the newest is left, and it is a tail: keep the whole text instead,
    // which the pane's last capture holds anyway.
    BufferedOutput& newest = items_.front();
    // Example: a 5-byte tail whose whole text is 200 bytes adds 195 to bytes_.
    bytes_ += static_cast<int64_t>(whole_->size()) - static_cast<int64_t>(newest.data->size());
    // The tail's own buffer goes into `dropped`, marked not full, so the caller frees it outside
    // its lock; the newest entry now shares `whole_`.
    dropped.push_back({newest.seq, std::exchange(newest.data, whole_), false, newest.screen});
    newest.full = true;
  }
  return true;
}

std::vector<BufferedOutput> ReplayBuffer::After(uint64_t seq) const {
  // Numbers rise from the oldest change to the newest: find the first one
  // above `seq` by bisection.
  auto first =
      std::upper_bound(items_.begin(), items_.end(), seq,
                       [](uint64_t s, const BufferedOutput& item) { return s < item.seq; });
  // The copies share their text buffers through shared_ptr; a `seq` at or above the newest number
  // gives an empty vector.
  return std::vector<BufferedOutput>(first, items_.end());
}

PaneNumbers::PaneNumbers(size_t max_gone) : max_gone_(max_gone) {}

uint64_t PaneNumbers::Next(const std::string& pane) {
  auto [it, added] = numbers_.try_emplace(pane);
  Number& n = it->second;
  // A pane never seen, or forgotten into the floor, starts at floor_, so with floor 7 its first
  // number is 8.
  if (added) n.seq = floor_;
  if (n.gone) {
    // A returning pane leaves the departure list through its stored iterator and continues from
    // its kept number.
    gone_.erase(n.departure);
    n.gone = false;
  }
  return ++n.seq;
}

uint64_t PaneNumbers::Current(const std::string& pane) const {
  auto it = numbers_.find(pane);
  return it == numbers_.end() ? 0 : it->second.seq;
}

void PaneNumbers::Depart(const std::string& pane) {
  auto it = numbers_.find(pane);
  if (it == numbers_.end() || it->second.gone) return;
  it->second.gone = true;
  it->second.departure = gone_.insert(gone_.end(), pane);
  while (gone_.size() > max_gone_) {
    auto oldest = numbers_.find(gone_.front());
    // The floor only rises, so any pane starting from it numbers above every forgotten pane's last
    // number.
    floor_ = std::max(floor_, oldest->second.seq);
    numbers_.erase(oldest);
    gone_.pop_front();
  }
}

}  // namespace kavro::ws
