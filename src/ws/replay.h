// The replay memory of the live channel: the change numbers of panes, the
// rule that turns a new capture into a tail of the previous one, and each
// pane's buffer of its newest changes. Plain values without locks: the hub
// holds them under its own.
#ifndef KAVRO_WS_REPLAY_H_
#define KAVRO_WS_REPLAY_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tmux/tmux.h"

namespace kavro::ws {

// The part of `next` that is new when `prev` is a byte-wise prefix of it:
// `next` itself when `prev` is empty, the bytes after `prev` when `prev` is a
// prefix, and nothing otherwise. The view points into `next`.
std::optional<std::string_view> SuffixDelta(std::string_view prev, std::string_view next);

// One kept change. `Data` is what was sent for it, or the pane's whole text
// at that change once the base of a sent tail was dropped; for a whole
// capture it is the very buffer the hub holds as the pane's last capture, so
// a change's text is stored once however many places refer to it.
struct BufferedOutput {
  uint64_t seq = 0;
  std::shared_ptr<const std::string> data;
  bool full = false;
  tmux::ScreenFacts screen;  // of a styled change
};

// The replay buffer of one pane: its newest changes, oldest first, at most
// `max_items` of them and at most `max_bytes` of text. Whatever the bounds, the
// newest change is kept, and the oldest kept change is always whole text: a
// tail whose base is dropped goes with it, and a newest change left alone as
// a tail is replaced by the pane's whole text at that change.
class ReplayBuffer {
 public:
  ReplayBuffer(int64_t max_items, int64_t max_bytes);

  // Appends `item`, whose whole pane text is `whole` (the same buffer as
  // `item.data` for a whole capture), then drops the oldest changes while a
  // bound is exceeded. Dropped changes are appended to `dropped` so that the
  // caller can free their text after releasing its lock.
  void Add(BufferedOutput item, std::shared_ptr<const std::string> whole,
           std::vector<BufferedOutput>& dropped);
  // Drops the oldest change (with the tails that relied on it) unless only
  // the newest is left; false when nothing was dropped.
  bool DropOldest(std::vector<BufferedOutput>& dropped);
  // Copies of the changes numbered above `seq`, oldest first.
  std::vector<BufferedOutput> After(uint64_t seq) const;

  int64_t max_items() const { return max_items_; }
  size_t size() const { return items_.size(); }
  // Bytes of text the kept changes refer to.
  int64_t bytes() const { return bytes_; }

 private:
  void PopFront(std::vector<BufferedOutput>& dropped);

  int64_t max_items_;
  int64_t max_bytes_;
  std::deque<BufferedOutput> items_;
  int64_t bytes_ = 0;
  // The pane's whole text at the newest change.
  std::shared_ptr<const std::string> whole_;
};

// A buffer of `max_items` changes without a byte bound.
ReplayBuffer NewBuffer(int64_t max_items);

// The change numbers of panes. A pane that leaves the listing keeps its
// number so that a reused identifier continues upward. Numbers of at most
// `max_gone` departed panes are kept by identifier; beyond that the oldest
// departed pane's number is folded into a floor above which every pane
// without a number of its own starts, so the map stays small and numbers
// still only rise.
class PaneNumbers {
 public:
  explicit PaneNumbers(size_t max_gone);
  // The next number of `pane`, which is then its current one.
  uint64_t Next(const std::string& pane);
  // The current number of `pane` (0 when it has none).
  uint64_t Current(const std::string& pane) const;
  bool Has(const std::string& pane) const { return numbers_.count(pane) > 0; }
  // Records that `pane` left the listing.
  void Depart(const std::string& pane);
  size_t size() const { return numbers_.size(); }

 private:
  struct Number {
    uint64_t seq = 0;
    bool gone = false;
    std::list<std::string>::iterator departure;  // in gone_ when `gone`
  };
  size_t max_gone_;
  uint64_t floor_ = 0;
  std::unordered_map<std::string, Number> numbers_;
  std::list<std::string> gone_;  // departed panes, oldest departure first
};

}  // namespace kavro::ws

#endif  // KAVRO_WS_REPLAY_H_
