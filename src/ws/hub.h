// The output hub: a poller that captures the tmux panes (every pane on each
// tick, or, woken by tmux's events, a pane when it printed), numbers each
// change per pane, keeps the last changes of each pane in a
// replay buffer bounded in entries and bytes, and sends them as "output"
// events to the subscribed sessions.
#ifndef KAVRO_WS_HUB_H_
#define KAVRO_WS_HUB_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "tmux/tmux.h"
#include "ws/protocol.h"

namespace kavro::metrics {
class Collector;
}

namespace kavro::ws {

// What the hub needs of a WebSocket session.
class Session {
 public:
  virtual ~Session() = default;
  // Queues live output for the client without waiting; a session that
  // falls behind is closed, and its client resumes from what it has. Any
  // thread.
  virtual void SendLive(const Frame& frame) = 0;
  // Queues the replay of `pane` after change `fromSeq`, asked for by the
  // session itself: bounded as the session's own replies, not as live
  // output, and added only once while it waits (http::WebSocket::Replay).
  // Called on the session's own message handling.
  virtual void SendReplay(const std::string& pane, uint64_t fromSeq,
                          std::vector<Frame> frames) = 0;
  // The device the session authenticated as ("" before auth).
  virtual std::string DeviceID() const = 0;
  // Ends the session: its reader fails and it tears down. Must not call back
  // into the hub on the calling thread.
  virtual void Close() = 0;
};

// The part of `next` that is new when `prev` is a byte-wise prefix of it:
// `next` itself when `prev` is empty, the bytes after `prev` when `prev` is a
// prefix, and nothing otherwise. The view points into `next`.
std::optional<std::string_view> suffixDelta(std::string_view prev, std::string_view next);

// One kept change. `Data` is what was sent for it, or the pane's whole text
// at that change once the base of a sent tail was dropped; for a whole
// capture it is the very buffer the hub holds as the pane's last capture, so
// a change's text is stored once however many places refer to it.
struct BufferedOutput {
  uint64_t Seq = 0;
  std::shared_ptr<const std::string> Data;
  bool Full = false;
};

// The replay buffer of one pane: its newest changes, oldest first, at most
// `maxItems` of them and at most `maxBytes` of text. Whatever the bounds, the
// newest change is kept, and the oldest kept change is always whole text: a
// tail whose base is dropped goes with it, and a newest change left alone as
// a tail is replaced by the pane's whole text at that change.
class ReplayBuffer {
 public:
  ReplayBuffer(int64_t maxItems, int64_t maxBytes);

  // Appends `item`, whose whole pane text is `whole` (the same buffer as
  // `item.Data` for a whole capture), then drops the oldest changes while a
  // bound is exceeded. Dropped changes are appended to `dropped` so that the
  // caller can free their text after releasing its lock.
  void add(BufferedOutput item, std::shared_ptr<const std::string> whole,
           std::vector<BufferedOutput>& dropped);
  // Drops the oldest change (with the tails that relied on it) unless only
  // the newest is left; false when nothing was dropped.
  bool dropOldest(std::vector<BufferedOutput>& dropped);
  // Copies of the changes numbered above `seq`, oldest first.
  std::vector<BufferedOutput> after(uint64_t seq) const;

  int64_t maxItems() const { return maxItems_; }
  size_t size() const { return items_.size(); }
  // Bytes of text the kept changes refer to.
  int64_t bytes() const { return bytes_; }

 private:
  void popFront(std::vector<BufferedOutput>& dropped);

  int64_t maxItems_;
  int64_t maxBytes_;
  std::deque<BufferedOutput> items_;
  int64_t bytes_ = 0;
  // The pane's whole text at the newest change.
  std::shared_ptr<const std::string> whole_;
};

// A buffer of `maxItems` changes without a byte bound.
ReplayBuffer newBuffer(int64_t maxItems);

// The change numbers of panes. A pane that leaves the listing keeps its
// number so that a reused identifier continues upward. Numbers of at most
// `maxGone` departed panes are kept by identifier; beyond that the oldest
// departed pane's number is folded into a floor above which every pane
// without a number of its own starts, so the map stays small and numbers
// still only rise.
class PaneNumbers {
 public:
  explicit PaneNumbers(size_t maxGone);
  // The next number of `pane`, which is then its current one.
  uint64_t next(const std::string& pane);
  // The current number of `pane` (0 when it has none).
  uint64_t current(const std::string& pane) const;
  bool has(const std::string& pane) const { return numbers_.count(pane) > 0; }
  // Records that `pane` left the listing.
  void depart(const std::string& pane);
  size_t size() const { return numbers_.size(); }

 private:
  struct number {
    uint64_t seq = 0;
    bool gone = false;
    std::list<std::string>::iterator departure;  // in gone_ when `gone`
  };
  size_t maxGone_;
  uint64_t floor_ = 0;
  std::unordered_map<std::string, number> numbers_;
  std::list<std::string> gone_;  // departed panes, oldest departure first
};

// The bounds of the replay memory.
struct ReplayBounds {
  int64_t paneBytes = int64_t{8} << 20;    // one pane's replay buffer
  int64_t totalBytes = int64_t{64} << 20;  // all replay buffers together
  int64_t gonePanes = 4096;                // departed panes numbered by identifier
  int64_t subscriptions = 64;              // per session
  int64_t paneIDBytes = 256;               // longest pane identifier subscribed to
};

// Fixed-rate ticks at start + k * interval (k >= 1) that are dropped rather
// than queued: while a cycle runs at most one tick waits, so a slow cycle is
// followed by at most one immediate cycle and the rhythm then resumes.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  Ticker(Clock::time_point start, Clock::duration interval);
  // When the next cycle may begin, given that the previous cycle (or the
  // start) ended at `now`: `now` itself when a tick is waiting.
  Clock::time_point next(Clock::time_point now);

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
  std::chrono::milliseconds safetyPass{10000};
};

// The poller, the per-pane change numbering and replay buffers, and the
// subscriptions. One hub per process; its lock guards every map and every
// session's set of subscribed panes, and is never held while sending or
// running tmux; the one exception is a subscribe's replay, queued (never
// waited for) by the subscribing session under it.
//
// Sessions are plain pointers owned by their connections. The hub pins a
// session while it calls into it from another thread (live output,
// CloseDevice); Unregister waits until no such call is running, so once it
// returns the hub never touches the session again and it may be destroyed.
class Hub {
 public:
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  // Starts the poller on a thread of its own: it lists the panes, captures
  // them as its Wake settings say and sends what changed.
  void Start() EXCLUDES(pollerMu_);
  // Stops the poller and joins its thread; a capture in progress is waited
  // for (the tmux seam's Shutdown ends it early). Also run by the
  // destructor.
  void Stop() EXCLUDES(pollerMu_);
  void Register(Session* s) EXCLUDES(mu_);
  void Unregister(Session* s) EXCLUDES(mu_);
  // Records the subscription and queues the buffered changes after
  // `fromSeq` to `s` (on the calling thread), ahead of any live output.
  // Refused, with nothing recorded, for an identifier longer than the bound
  // or a new pane beyond the session's number of subscriptions.
  common::Status Subscribe(Session* s, const std::string& paneID, uint64_t fromSeq)
      EXCLUDES(mu_);
  // Change detection for one captured pane text; sends the events.
  void pushIfChanged(const std::string& paneID, std::string text) EXCLUDES(mu_);
  // Closes every registered session authenticated as `deviceID` (a revoked
  // device must not keep a live shell).
  void CloseDevice(std::string_view deviceID) EXCLUDES(mu_);

 private:
  friend std::unique_ptr<Hub> NewHub(tmux::Tmux& tmux, int64_t readIntervalMs,
                                     int64_t captureLines, metrics::Collector* metrics,
                                     std::string outputMode, ReplayBounds bounds, Wake wake);
  friend class HubPeer;  // tests and benchmarks

  // What tmux's event source reports, noted for the poller.
  class Events final : public tmux::EventSink {
   public:
    explicit Events(Hub& hub) : hub_(hub) {}
    void PaneOutput(std::string_view pane_id) override;
    void LayoutChanged() override;
    void Watched(std::vector<std::string> pane_ids) override;

   private:
    Hub& hub_;
  };

  Hub(tmux::Tmux& tmux, ReplayBounds bounds);

  // The poll loop; returns when `stop` is requested.
  void pollLoop(std::stop_token stop);
  // The loop woken by tmux's events (polling when tmux has none).
  void eventLoop(std::stop_token stop) EXCLUDES(wakeMu_);
  // Captures `paneID` and sends what changed.
  void capture(const std::string& paneID);
  // One tick's work: list the panes, capture each, detect changes. A stop
  // ends it between captures.
  void pollOnce(std::stop_token stop = {});
  // Frees the replay buffer and last capture of every pane not in `listed`.
  void forgetDeparted(const std::vector<std::string>& listed) EXCLUDES(mu_);
  // Drops the oldest changes of the pane holding the most bytes until all
  // buffers together are within the overall bound.
  void trimTotalLocked(std::vector<BufferedOutput>& dropped) REQUIRES(mu_);

  // Whether `s` may follow `paneID`: it does already, or it is below the
  // number of subscriptions a session may have.
  bool mayAddLocked(Session* s, const std::string& paneID) const REQUIRES(mu_);

  // Marks each session as being called into from this thread, and releases
  // them together once every call is done (one lock, not one per session).
  void pinLocked(const std::vector<Session*>& sessions) REQUIRES(mu_);
  void unpin(const std::vector<Session*>& sessions) EXCLUDES(mu_);

  common::Mutex mu_;
  std::unordered_set<Session*> conns_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::unordered_set<Session*>> subscribers_ GUARDED_BY(mu_);
  PaneNumbers numbers_ GUARDED_BY(mu_);
  std::unordered_map<std::string, ReplayBuffer> buffers_ GUARDED_BY(mu_);
  int64_t replayBytes_ GUARDED_BY(mu_) = 0;  // sum of the buffers' bytes
  std::unordered_map<std::string, std::shared_ptr<const std::string>> lastCapture_
      GUARDED_BY(mu_);
  // Each session's subscribed panes; only the hub reads and writes them.
  std::unordered_map<Session*, std::unordered_set<std::string>> subscribed_ GUARDED_BY(mu_);
  // Calls into a session running outside the lock, by session; Unregister
  // waits for its session's count to drop to zero.
  std::unordered_map<Session*, int> pinned_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;  // Unregister calls waiting for an unpin
  common::CondVar unpinned_;

  const ReplayBounds bounds_;
  std::chrono::milliseconds readTick_{0};
  int64_t captureLines_ = 1;
  metrics::Collector* metrics_ = nullptr;
  std::string outputMode_;
  tmux::Tmux& tmux_;

  Wake wake_;
  Events events_{*this};
  // Noted events, taken by the poller.
  common::Mutex wakeMu_;
  common::CondVar woken_;
  // The panes heard of, with when they were first.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> printed_
      GUARDED_BY(wakeMu_);
  bool layoutChanged_ GUARDED_BY(wakeMu_) = false;
  std::optional<std::vector<std::string>> watched_ GUARDED_BY(wakeMu_);
  bool stopping_ GUARDED_BY(wakeMu_) = false;

  common::Mutex pollerMu_;  // Start and Stop only
  // Last: stopped before the state it uses goes.
  std::jthread poller_ GUARDED_BY(pollerMu_);
};

// The hub over `tmux`, which must outlive it. The poller starts with Start.
std::unique_ptr<Hub> NewHub(tmux::Tmux& tmux, int64_t readIntervalMs, int64_t captureLines,
                            metrics::Collector* metrics, std::string outputMode,
                            ReplayBounds bounds = {}, Wake wake = {});

}  // namespace kavro::ws

#endif  // KAVRO_WS_HUB_H_
