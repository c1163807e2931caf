// The output hub: a poller that captures every tmux pane on each tick,
// numbers each change per pane, keeps the last 5000 changes of each pane in a
// replay buffer and sends them as "output" events to the subscribed sessions.
#ifndef KAVRO_WS_HUB_H_
#define KAVRO_WS_HUB_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
  // Ends the session: its reader fails and it tears down.
  virtual void Close() = 0;
};

// The time stamp text of events (RFC 3339, UTC, up to nine fraction digits).
std::string now();

// The poller, the per-pane change numbering and replay buffers, and the
// subscriptions. One hub per process; its lock guards every map and every
// session's set of subscribed panes, and is never held while sending or
// running tmux.
class Hub {
 public:
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  // Runs the poll loop on the calling thread; never returns.
  void Start();
  void Register(Session* s);
  void Unregister(Session* s);
  // Records the subscription, then replays the buffered changes after
  // `fromSeq` to `s` on the calling thread.
  void Subscribe(Session* s, const std::string& paneID, uint64_t fromSeq);
  // Change detection for one captured pane text; sends the events.
  void pushIfChanged(const std::string& paneID, std::string text);
  // Closes every registered session authenticated as `deviceID` (a revoked
  // device must not keep a live shell).
  void CloseDevice(std::string_view deviceID);

 private:
  friend std::unique_ptr<Hub> NewHub(int64_t readIntervalMs, int64_t captureLines,
                                     metrics::Collector* metrics, std::string outputMode);
  Hub() = default;
  // Members are added with the implementation.
};

std::unique_ptr<Hub> NewHub(int64_t readIntervalMs, int64_t captureLines,
                            metrics::Collector* metrics, std::string outputMode);

}  // namespace kavro::ws

#endif  // KAVRO_WS_HUB_H_
