// WebSocket connections served by the HTTP layer after an upgrade: what a
// connection's handler sees of it, what the layer asks of the handler, and
// the bounds that hold for every WebSocket connection.
//
// A WebSocket connection runs on the strand of the HTTP connection it was
// upgraded from: no thread of its own. Messages from the client go to the
// handler on a worker, one at a time and in order; the next is read only once
// the handler has returned and the connection's own replies waiting to be
// written are within their bound. Messages to the client are queued and written
// by the strand, so a sender never waits for a client.
#ifndef KAVRO_HTTP_WEBSOCKET_H_
#define KAVRO_HTTP_WEBSOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::http {

struct WebSocketLimits {
  // A connection ends this long after the upgrade or after the client's last
  // pong frame.
  std::chrono::milliseconds read_deadline{std::chrono::seconds(120)};
  // How often a ping frame goes out, so that a browser (which sends no
  // pongs of its own accord) answers with one that keeps it open. Zero or
  // less: no pings.
  std::chrono::milliseconds ping_period{std::chrono::seconds(50)};
  // The time a client has to authenticate (pings do not extend it); the
  // connection is closed with 1008 when it has not. Zero or less: no bound.
  std::chrono::milliseconds auth_deadline{std::chrono::seconds(30)};
  // The oldest pushed message may wait this long, and one write may take
  // this long; past it the connection is closed as too slow.
  std::chrono::milliseconds send_age{std::chrono::seconds(10)};
  // Bytes of pushed messages that may wait; past it the connection is
  // closed as too slow.
  int64_t send_queue_bytes = int64_t{8} << 20;
  // Bytes of the connection's own replies that may wait before its client's
  // messages stop being read (each reply counts some bytes more for its
  // bookkeeping). Reading goes on once they are back within it; a client
  // that takes nothing meanwhile is cut by the send age.
  int64_t reply_queue_bytes = int64_t{1} << 20;
  // The largest client message; a longer one closes the connection with
  // 1009.
  std::size_t max_message = std::size_t{1} << 20;
};

// One text message; shared, so the same bytes can go to many connections.
using Message = std::shared_ptr<const std::string>;

// A WebSocket connection as its handler uses it. Every call returns at
// once and may come from any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues an answer of the connection's own. Never refused: the connection
  // reads on only once its replies are back within their bound.
  virtual void Reply(Message m) = 0;
  // Queues `frames`, the replay of what followed `since` under `key` (a
  // pane), as replies. While frames of an earlier replay of `key` still wait
  // to be written, a replay of `key` from `since` or later is dropped: the
  // earlier one, and what was pushed after it, already hold what it would
  // add.
  virtual void Replay(std::string key, uint64_t since, std::vector<Message> frames) = 0;
  // Queues an event from outside the connection. When the pushed messages
  // waiting pass the byte bound, or the oldest has waited past the send age,
  // the connection is closed with 1008: the client resumes from what it has.
  virtual void Push(Message m) = 0;
  // The client has authenticated: the authentication bound is lifted.
  virtual void Authenticated() = 0;
  // Ends the connection with a close frame of 1008 (policy) and `reason`,
  // once what was queued before it is written; no message is read or queued
  // after it.
  virtual void Refuse(std::string reason) = 0;
  // Ends the connection.
  virtual void Close() = 0;
};

// The application side of a WebSocket connection.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  // One client message, on a worker thread.
  virtual void OnMessage(std::string_view msg) = 0;
  // The connection has ended; after the last OnMessage, once, on a worker
  // (or on the thread that stops the server). The connection's calls do nothing
  // from then on.
  virtual void OnClose() = 0;
};

// Makes the handler of a WebSocket connection once the handshake has
// succeeded. The connection owns its handler, so the handler keeps it as a
// weak_ptr.
using WebSocketFactory =
    std::function<std::shared_ptr<WebSocketHandler>(std::shared_ptr<WebSocket> conn)>;

}  // namespace kavro::http

#endif  // KAVRO_HTTP_WEBSOCKET_H_
