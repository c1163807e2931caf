// The HTTP/1.1 server core under the API: a listener thread that accepts
// connections and serves each on a thread of its own (keep-alive, 5 seconds
// to read a request's header and no other limit), plain or TLS on the same
// code, and the hand-over of a connection to a WebSocket upgrade.
#ifndef KAVRO_SERVER_HTTPCORE_H_
#define KAVRO_SERVER_HTTPCORE_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error.h"

namespace kavro::server {

namespace http = boost::beast::http;
using PlainStream = boost::beast::tcp_stream;
// Asio's own TLS stream rather than Beast's wrapper: it can be rebuilt
// around an existing OpenSSL session, which moving a connection between
// io_contexts needs.
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

struct Request {
  http::request<http::string_body> msg;
  // The peer as "host:port" ("127.0.0.1:5000", "[::1]:5000").
  std::string remote_addr;
  // Path variables filled by the router ("id").
  std::map<std::string, std::string, std::less<>> vars;

  // The first value of a header (names match without regard to case), or "".
  std::string_view Header(std::string_view name) const;
  std::string_view Var(std::string_view name) const;
};

// A connection taken over from the HTTP server (for a WebSocket session).
// The stream is bound to `ioc`, which is declared first so it outlives it.
struct HijackedConn {
  std::unique_ptr<boost::asio::io_context> ioc;
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
  // Bytes read from the connection past the request, if any.
  boost::beast::flat_buffer buffer;
};

// The answer to one request. Headers set before the first WriteHeader or
// Write count; the status defaults to 200; the body is sent when the handler
// returns. After a successful Hijack nothing is written by the server.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual http::fields& Header() = 0;
  // The first call sets the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Hands over the connection; fails with "hijacker not supported" where the
  // writer has none, or when it was already taken.
  virtual common::Result<std::unique_ptr<HijackedConn>> Hijack() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

class Server {
 public:
  Server(std::string addr, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address for IPv4 only, then, if that fails, without
  // restriction. The error is the second attempt's.
  common::Status Listen();
  // The bound address ("127.0.0.1:41234", "[::1]:8787") and its network name.
  std::string BoundAddress() const;
  std::string NetworkName() const { return "tcp"; }

  // Serves plain HTTP until Close(). Returns ErrServerClosed() after Close().
  common::Status Serve();
  // Loads the PEM certificate chain and key, then serves HTTPS until Close().
  common::Status ServeTLS(const std::string& certPath, const std::string& keyPath);
  // Closes the listener; Serve returns.
  void Close();

  // Connections being served now (for tests of leaks).
  int ActiveConnections() const { return shared_->active.load(); }

 private:
  template <class Stream>
  friend class Connection;
  common::Status serveLoop(boost::asio::ssl::context* tls);

  const std::string addr_;
  // What connection threads use; they hold it themselves, since a
  // connection may outlive the Server object (tests destroy theirs).
  struct Shared {
    Handler handler;
    std::unique_ptr<boost::asio::ssl::context> tls;
    std::atomic<int> active{0};
  };
  std::shared_ptr<Shared> shared_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> closed_{false};
};

// The text of the error Serve returns after Close().
inline constexpr std::string_view kServerClosed = "http: Server closed";

// Splits "host:port" like Go's net.SplitHostPort ("[::1]:80" -> "::1", "80").
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_HTTPCORE_H_
