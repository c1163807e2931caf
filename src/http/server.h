// The asynchronous HTTP/1.1 server under the API and the live channel: one
// listener and a fixed few I/O threads serve every connection, each on a
// strand of its own; handlers run on a bounded worker pool and their
// answers are buffered and written by the connection's strand. Plain and
// TLS (1.2 and later, HTTP/1.1 only) share all logic. Connections are
// bounded in number (in total and per peer address), in time (the wait for
// a request, its header, its body) and in size (64 KiB of header, 8 MiB of
// body). A handler may turn its connection into a WebSocket one
// (Upgrade), served on the same threads (http/websocket.h).
//
// Failures to accept, to allocate or to start a thread refuse the
// connection concerned, are logged once per burst and counted; the server
// keeps serving.
#ifndef KAVRO_HTTP_SERVER_H_
#define KAVRO_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/limits.h"
#include "http/handler.h"

namespace kavro::http {

template <class Stream>
class Connection;

// Connections refused since start, by cause.
struct RefusedConnections {
  // Over the total connection cap.
  uint64_t over_total = 0;
  // Over the cap for one peer address.
  uint64_t over_address = 0;
  // Accept failed (descriptors exhausted and the like): each connection
  // accepted only to be closed, or each failure when none could be.
  uint64_t accept_failed = 0;
  // Memory or a thread ran out while setting the connection up.
  uint64_t no_resources = 0;
};

class Server {
 public:
  Server(std::string addr, Handler handler, Limits limits = {});
  // Serve must have returned (after Close) before the server is destroyed.
  // Waits for handlers still running; connections still open are ended.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address for IPv4 only, then, if that fails, without
  // restriction. The error is the second attempt's.
  common::Status Listen();
  // The bound address ("127.0.0.1:41234", "[::1]:8787").
  std::string BoundAddress() const;

  // Serves plain HTTP until Close(), on the calling thread and the other
  // I/O threads it starts. Returns the server-closed error after Close().
  common::Status Serve();
  // Loads the PEM certificate chain and key, then serves HTTPS until Close().
  common::Status ServeTLS(const std::string& cert_path, const std::string& key_path);
  // Closes the listener and stops serving every connection. Any thread.
  void Close();
  // The orderly stop: closes the listener, sends every WebSocket connection
  // a close frame with 1001 ("server shutting down") and waits up to
  // `grace` for them to end, then closes like Close(). Any thread but an
  // I/O thread.
  void Shutdown(std::chrono::milliseconds grace);

  // Requests for which `never_blocks` holds are handled on the I/O thread
  // that read them rather than on a worker: for handlers that neither wait
  // nor do I/O. Call before serving.
  void RunInline(std::function<bool(const Request&)> never_blocks);

  // Connections open now, WebSocket connections included.
  int64_t OpenConnections() const;
  RefusedConnections Refused() const;
  // WebSocket connections closed since start because their client did not
  // keep up with what was sent to it.
  uint64_t SlowLiveSessions() const;

 private:
  template <class Stream>
  friend class Connection;
  struct Core;
  std::unique_ptr<Core> core_;
};

}  // namespace kavro::http

#endif  // KAVRO_HTTP_SERVER_H_
