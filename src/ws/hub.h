// The output hub: a poller that captures the tmux panes (every pane on each
// tick, or, woken by tmux's events, a pane when it printed), numbers each
// change per pane, keeps the last changes of each pane in a
// replay buffer bounded in entries and bytes, and sends them as "output"
// events to the subscribers.
//
// Output comes in two kinds, each with its own numbering, replay buffers and
// subscribers: plain text, and styled text (with the SGR escapes of the
// cells and the screen's facts) for subscribers that ask for it. A pane with
// a styled subscriber is captured styled once per change and its plain text
// derived from that capture; other panes are captured plain only, and keep
// no styled state.
#ifndef KAVRO_WS_HUB_H_
#define KAVRO_WS_HUB_H_

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "ws/replay.h"
#include "ws/schedule.h"

namespace kavro::metrics {
class Collector;
}

namespace kavro::ws {

// What the hub needs of a WebSocket connection.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Queues live output for the client without waiting; a subscriber that
  // falls behind is closed, and its client resumes from what it has. Any
  // thread.
  virtual void SendLive(const Frame& frame) = 0;
  // Queues the replay of `pane` after change `from_seq` (a styled change
  // with `styled`), asked for by the subscriber itself: bounded as the
  // subscriber's own replies, not as live output, and added only once per
  // kind while it waits (http::WebSocket::Replay). Called on the
  // subscriber's own message handling.
  virtual void SendReplay(const std::string& pane, bool styled, uint64_t from_seq,
                          std::vector<Frame> frames) = 0;
  // The device the subscriber authenticated as ("" before auth).
  virtual std::string DeviceID() const = 0;
  // Ends the connection: its reader fails and it tears down. Must not call back
  // into the hub on the calling thread.
  virtual void Close() = 0;
};

// The bounds of the replay memory.
struct ReplayBounds {
  int64_t pane_bytes = int64_t{8} << 20;    // one pane's replay buffer
  int64_t total_bytes = int64_t{64} << 20;  // all replay buffers together
  int64_t gone_panes = 4096;                // departed panes numbered by identifier
  int64_t subscriptions = 64;              // per subscriber
  int64_t pane_id_bytes = 256;               // longest pane identifier subscribed to
};

// The poller, the per-pane change numbering and replay buffers, and the
// subscriptions. One hub per process; its lock guards every map and every
// subscriber's set of subscribed panes, and is never held while sending or
// running tmux; the one exception is a subscribe's replay, queued (never
// waited for) by the subscriber under it.
//
// Subscribers are plain pointers owned by their connections. The hub pins a
// subscriber while it calls into it from another thread (live output,
// CloseDevice); Unregister waits until no such call is running, so once it
// returns the hub never touches the subscriber again and it may be destroyed.
class Hub {
 public:
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  // Starts the poller on a thread of its own: it lists the panes, captures
  // them as its Wake settings say and sends what changed.
  void Start() EXCLUDES(poller_mu_, wake_mu_);
  // Stops the poller and joins its thread; a capture in progress is waited
  // for (the tmux seam's Shutdown ends it early). Also run by the
  // destructor.
  void Stop() EXCLUDES(poller_mu_);
  void Register(Subscriber* s) EXCLUDES(mu_);
  void Unregister(Subscriber* s) EXCLUDES(mu_);
  // Records the subscription, of the `styled` kind or the plain one, and
  // queues the buffered changes of that kind after `from_seq` to `s` (on the
  // calling thread), ahead of any live output. A subscription to the same
  // pane replaces the earlier one, whatever its kind. Refused, with nothing
  // recorded, for an identifier longer than the bound or a new pane beyond
  // the subscriber's number of subscriptions.
  common::Status Subscribe(Subscriber* s, const std::string& pane_id, uint64_t from_seq,
                           bool styled = false) EXCLUDES(mu_, wake_mu_);
  // Change detection for one captured pane text; sends the events.
  void PushIfChanged(const std::string& pane_id, std::string text) EXCLUDES(mu_);
  // The same for a styled capture: its derived plain text goes the way of
  // PushIfChanged, and, while the pane has styled subscribers, a change of
  // the styled text or of the screen's facts is a styled change.
  void PushStyledIfChanged(const std::string& pane_id, tmux::StyledCapture capture)
      EXCLUDES(mu_);
  // Closes every registered subscriber authenticated as `device_id` (a revoked
  // device must not keep a live shell).
  void CloseDevice(std::string_view device_id) EXCLUDES(mu_);
  // Input went to `pane_id`. While panes are polled, its echo and the
  // program's first answer are captured shortly after rather than at the
  // next interval; tmux's events wake the poller otherwise.
  void Typed(const std::string& pane_id) EXCLUDES(wake_mu_);
  // Queues `frame` to every registered subscriber authenticated as
  // `device_id`, as live output is.
  void SendToDevice(std::string_view device_id, const Frame& frame) EXCLUDES(mu_);

 private:
  friend std::unique_ptr<Hub> NewHub(tmux::Tmux& tmux, int64_t read_interval_ms,
                                     int64_t capture_lines, metrics::Collector* metrics,
                                     std::string output_mode, ReplayBounds bounds, Wake wake);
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
  void PollLoop(std::stop_token stop) EXCLUDES(wake_mu_);
  // Waits until a typed pane's capture falls due (into `due`) or `until`
  // comes (`due` empty); false once the poller stops.
  bool NextTyped(Ticker::Clock::time_point until, std::vector<std::string>& due)
      EXCLUDES(wake_mu_);
  // The loop woken by tmux's events (polling when tmux has none).
  void EventLoop(std::stop_token stop) EXCLUDES(wake_mu_);
  // Captures `pane_id` (styled while it has a styled subscriber) and sends
  // what changed.
  void Capture(const std::string& pane_id) EXCLUDES(mu_);
  // Has the poller capture `pane_id` soon, as after typed input.
  void CaptureSoon(const std::string& pane_id) EXCLUDES(wake_mu_);
  // One tick's work: list the panes, capture each, detect changes. A stop
  // ends it between captures.
  void PollOnce(std::stop_token stop = {});
  // Frees the replay buffer and last capture of every pane not in `listed`.
  void ForgetDeparted(const std::vector<std::string>& listed) EXCLUDES(mu_);
  // One kind of output: its change numbers, replay buffers, last captures
  // and subscribers, by pane.
  struct Last {
    std::shared_ptr<const std::string> text;
    tmux::ScreenFacts screen;  // styled only
  };
  struct Feed {
    explicit Feed(size_t gone_panes) : numbers(gone_panes) {}
    PaneNumbers numbers;
    std::unordered_map<std::string, ReplayBuffer> buffers;
    std::unordered_map<std::string, Last> last;
    std::unordered_map<std::string, std::unordered_set<Subscriber*>> subscribers;
  };
  // What one change leaves to do once the lock is released: the frame to
  // send to `targets` (pinned), and texts to free.
  struct Outcome {
    BufferedOutput change;
    std::vector<Subscriber*> targets;
    Last replaced;
    std::vector<BufferedOutput> dropped;
  };

  // Change detection in `feed` (styled when `screen` is given): numbers,
  // buffers and pins the recipients; false when nothing changed.
  bool RecordLocked(Feed& feed, const std::string& pane_id, std::string text,
                    const tmux::ScreenFacts* screen, Outcome& out) REQUIRES(mu_);
  // Sends the change to its pinned recipients and unpins them.
  void Deliver(const std::string& pane_id, const Outcome& out, bool styled) EXCLUDES(mu_);
  // Forgets the pane's styled buffer and last capture (its numbering goes
  // on), moving them to `freed` and `freed_last` for the caller to free
  // after the lock.
  void DropStyledLocked(const std::string& pane_id, std::vector<ReplayBuffer>& freed,
                        std::vector<Last>& freed_last) REQUIRES(mu_);
  // Drops the oldest changes, styled ones first, of the pane holding the
  // most bytes until all buffers together are within the overall bound.
  void TrimTotalLocked(std::vector<BufferedOutput>& dropped) REQUIRES(mu_);

  // Whether `s` may follow `pane_id`: it does already, or it is below the
  // number of subscriptions a subscriber may have.
  bool MayAddLocked(Subscriber* s, const std::string& pane_id) const REQUIRES(mu_);

  // Marks each subscriber as being called into from this thread, and releases
  // them together once every call is done (one lock, not one per subscriber).
  void PinLocked(const std::vector<Subscriber*>& subscribers) REQUIRES(mu_);
  void Unpin(const std::vector<Subscriber*>& subscribers) EXCLUDES(mu_);
  // Calls `fn` on each registered subscriber of `device_id`, pinned, with
  // no lock held.
  void ForDevice(std::string_view device_id, const std::function<void(Subscriber&)>& fn)
      EXCLUDES(mu_);

  common::Mutex mu_;
  std::unordered_set<Subscriber*> conns_ GUARDED_BY(mu_);
  Feed plain_ GUARDED_BY(mu_);
  // Holds buffers and last captures only for panes with styled subscribers.
  Feed styled_ GUARDED_BY(mu_);
  int64_t replay_bytes_ GUARDED_BY(mu_) = 0;  // sum of both kinds' buffers' bytes
  // Each subscriber's subscribed panes, each with whether it is styled; only
  // the hub reads and writes them.
  std::unordered_map<Subscriber*, std::unordered_map<std::string, bool>> subscribed_
      GUARDED_BY(mu_);
  // Calls into a subscriber running outside the lock, by subscriber; Unregister
  // waits for its subscriber's count to drop to zero.
  std::unordered_map<Subscriber*, int> pinned_ GUARDED_BY(mu_);
  int waiting_ GUARDED_BY(mu_) = 0;  // Unregister calls waiting for an unpin
  common::CondVar unpinned_;

  const ReplayBounds bounds_;
  std::chrono::milliseconds read_tick_{0};
  int64_t capture_lines_ = 1;
  metrics::Collector* metrics_ = nullptr;
  std::string output_mode_;
  tmux::Tmux& tmux_;

  Wake wake_;
  Events events_{*this};
  // Noted events, taken by the poller.
  common::Mutex wake_mu_;
  common::CondVar woken_;
  // The panes heard of, with when they were first.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> printed_
      GUARDED_BY(wake_mu_);
  bool layout_changed_ GUARDED_BY(wake_mu_) = false;
  std::optional<std::vector<std::string>> watched_ GUARDED_BY(wake_mu_);
  bool stopping_ GUARDED_BY(wake_mu_) = false;
  // The panes typed into while polling: when their last input came, and how
  // many of the captures after it were taken.
  struct TypedPane {
    std::chrono::steady_clock::time_point at;
    size_t done = 0;
  };
  bool polling_ GUARDED_BY(wake_mu_) = false;
  std::unordered_map<std::string, TypedPane> typed_ GUARDED_BY(wake_mu_);

  common::Mutex poller_mu_;  // Start and Stop only
  // Last: stopped before the state it uses goes.
  std::jthread poller_ GUARDED_BY(poller_mu_);
};

// The hub over `tmux`, which must outlive it. The poller starts with Start.
std::unique_ptr<Hub> NewHub(tmux::Tmux& tmux, int64_t read_interval_ms, int64_t capture_lines,
                            metrics::Collector* metrics, std::string output_mode,
                            ReplayBounds bounds = {}, Wake wake = {});

}  // namespace kavro::ws

#endif  // KAVRO_WS_HUB_H_
