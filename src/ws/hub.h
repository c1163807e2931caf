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

}  // namespace kavro::ws

#endif  // KAVRO_WS_HUB_H_
