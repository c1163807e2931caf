// The output hub: a poller that captures every tmux pane on each tick,
// numbers each change per pane, keeps the last 5000 changes of each pane in a
// replay buffer and sends them as "output" events to the subscribed sessions.
#ifndef KAVRO_WS_HUB_H_
#define KAVRO_WS_HUB_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "tmux/tmux.h"

namespace kavro::metrics {
class Collector;
}

namespace kavro::ws {

// One encoded event: the JSON object and its line feed. Encoded once, the
// same bytes go to every recipient.
using Frame = std::shared_ptr<const std::string>;

// What the hub needs of a WebSocket session.
class Session {
 public:
  virtual ~Session() = default;
  // Writes one event to the client; callable from any thread. Failures are
  // the session's affair.
  virtual void SendFrame(const Frame& frame) = 0;
  // The device the session authenticated as ("" before auth).
  virtual std::string DeviceID() const = 0;
  // Ends the session: its reader fails and it tears down. Must not call back
  // into the hub on the calling thread.
  virtual void Close() = 0;
};

// The time stamp text of events (RFC 3339, UTC, up to nine fraction digits).
std::string now();

// The envelope of every event sent to a client. `Payload` is already-encoded
// JSON; empty means the event has none (the key is then omitted, as is
// "session_id" when `SessionID` is empty).
struct Event {
  std::string Type;
  std::string Timestamp;
  std::string SessionID;
  std::string Payload;
};

// The payload of an "output" event.
struct OutputPayload {
  std::string_view Data;
  uint64_t Seq = 0;
  bool Full = false;
};

// The event as one frame: the JSON object followed by a line feed.
Frame encodeEvent(const Event& e);
// An "output" event for pane `paneID` stamped `ts`, written in one pass
// without an intermediate copy of the (possibly large) data.
Frame encodeOutputEvent(std::string_view ts, std::string_view paneID,
                        const OutputPayload& payload);

// The part of `next` that is new when `prev` is a byte-wise prefix of it:
// `next` itself when `prev` is empty, the bytes after `prev` when `prev` is a
// prefix, and nothing otherwise. The view points into `next`.
std::optional<std::string_view> suffixDelta(std::string_view prev, std::string_view next);

// One kept change. `Data` is exactly what was sent for it; for a whole
// capture it is the very buffer the hub holds as the pane's last capture, so
// a change's text is stored once however many places refer to it.
struct BufferedOutput {
  uint64_t Seq = 0;
  std::shared_ptr<const std::string> Data;
  bool Full = false;
};

// The replay buffer of one pane: its last `maxItems` changes, oldest first.
// A ring: once full, a new change overwrites the oldest slot and nothing else
// moves. Slots hold only a number, a flag and a pointer, and grow with use up
// to the capacity.
class buffer {
 public:
  explicit buffer(int64_t maxItems);

  // Appends `item`, dropping the oldest change when the buffer is full. The
  // dropped change is handed back so that the caller can free its text after
  // releasing its lock.
  BufferedOutput add(BufferedOutput item);
  // Copies of the changes numbered above `seq`, oldest first.
  std::vector<BufferedOutput> after(uint64_t seq) const;

  int64_t maxItems() const { return maxItems_; }
  size_t size() const { return items_.size(); }

 private:
  const BufferedOutput& at(size_t i) const {
    return items_[(head_ + i) % items_.size()];
  }

  int64_t maxItems_;
  std::vector<BufferedOutput> items_;
  size_t head_ = 0;  // slot of the oldest change once the ring has wrapped
};

buffer newBuffer(int64_t maxItems);

// Where the poller takes the pane list and the pane texts from: the tmux
// adapter in the agent, stand-ins in tests.
struct PaneSource {
  std::function<common::Result<std::vector<tmux::Pane>>()> ListPanes;
  std::function<common::Result<std::string>(std::string_view paneID, int64_t lines)>
      CapturePaneLines;
};

// Fixed-rate ticks at start + k * interval (k >= 1) that are dropped rather
// than queued: while a cycle runs at most one tick waits, so a slow cycle is
// followed by at most one immediate cycle and the rhythm then resumes.
class ticker {
 public:
  using Clock = std::chrono::steady_clock;
  ticker(Clock::time_point start, Clock::duration interval);
  // When the next cycle may begin, given that the previous cycle (or the
  // start) ended at `now`: `now` itself when a tick is waiting.
  Clock::time_point next(Clock::time_point now);

 private:
  Clock::time_point start_;
  Clock::duration interval_;
  Clock::time_point taken_;  // when the last tick was taken
};

// The poller, the per-pane change numbering and replay buffers, and the
// subscriptions. One hub per process; its lock guards every map and every
// session's set of subscribed panes, and is never held while sending or
// running tmux.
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

  // Runs the poll loop on the calling thread; never returns.
  void Start();
  void Register(Session* s) EXCLUDES(mu_);
  void Unregister(Session* s) EXCLUDES(mu_);
  // Records the subscription, then replays the buffered changes after
  // `fromSeq` to `s` on the calling thread.
  void Subscribe(Session* s, const std::string& paneID, uint64_t fromSeq) EXCLUDES(mu_);
  // Change detection for one captured pane text; sends the events.
  void pushIfChanged(const std::string& paneID, std::string text) EXCLUDES(mu_);
  // Closes every registered session authenticated as `deviceID` (a revoked
  // device must not keep a live shell).
  void CloseDevice(std::string_view deviceID) EXCLUDES(mu_);

 private:
  friend std::unique_ptr<Hub> NewHub(int64_t readIntervalMs, int64_t captureLines,
                                     metrics::Collector* metrics, std::string outputMode);
  friend std::unique_ptr<Hub> newHubWithSource(int64_t readIntervalMs, int64_t captureLines,
                                               metrics::Collector* metrics,
                                               std::string outputMode, PaneSource source);
  friend class HubPeer;  // tests and benchmarks

  Hub() = default;

  // The poll loop; returns only when `stop` is requested (never for Start).
  void pollLoop(std::stop_token stop);
  // One tick's work: list the panes, capture each, detect changes.
  void pollOnce();

  // Marks each session as being called into from this thread.
  void pinLocked(const std::vector<Session*>& sessions) REQUIRES(mu_);
  void unpin(Session* s) EXCLUDES(mu_);

  common::Mutex mu_;
  std::unordered_set<Session*> conns_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::unordered_set<Session*>> subscribers_ GUARDED_BY(mu_);
  std::unordered_map<std::string, uint64_t> seqByPane_ GUARDED_BY(mu_);
  std::unordered_map<std::string, buffer> buffers_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<const std::string>> lastCapture_
      GUARDED_BY(mu_);
  // Each session's subscribed panes; only the hub reads and writes them.
  std::unordered_map<Session*, std::unordered_set<std::string>> subscribed_ GUARDED_BY(mu_);
  // Calls into a session running outside the lock, by session; Unregister
  // waits for its session's count to drop to zero.
  std::unordered_map<Session*, int> pinned_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;  // Unregister calls waiting for an unpin
  std::condition_variable_any unpinned_;

  std::chrono::milliseconds readTick_{0};
  int64_t captureLines_ = 1;
  metrics::Collector* metrics_ = nullptr;
  std::string outputMode_;
  PaneSource source_;
};

std::unique_ptr<Hub> NewHub(int64_t readIntervalMs, int64_t captureLines,
                            metrics::Collector* metrics, std::string outputMode);
// NewHub with another pane source than the tmux adapter.
std::unique_ptr<Hub> newHubWithSource(int64_t readIntervalMs, int64_t captureLines,
                                      metrics::Collector* metrics, std::string outputMode,
                                      PaneSource source);

}  // namespace kavro::ws

#endif  // KAVRO_WS_HUB_H_
