// What the HTTP server hands a handler: the request, the writer of its
// answer (which can also turn the connection into a WebSocket one), and the
// stream types the server serves.
#ifndef KAVRO_HTTP_HANDLER_H_
#define KAVRO_HTTP_HANDLER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/error.h"
#include "http/websocket.h"

namespace kavro::http {

namespace bhttp = boost::beast::http;
using PlainStream = boost::beast::tcp_stream;
// Asio's TLS stream over Beast's TCP stream, whose timeouts bound the
// handshake and each request.
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

struct Request {
  bhttp::request<bhttp::string_body> msg;
  // The peer as "host:port" ("127.0.0.1:5000", "[::1]:5000").
  std::string remote_addr;
  // Path variables filled by the router ("id").
  std::map<std::string, std::string, std::less<>> vars;

  // The first value of a header (names match without regard to case), or "".
  std::string_view Header(std::string_view name) const;
  std::string_view Var(std::string_view name) const;
};

// The answer to one request. Headers set before the first WriteHeader or
// Write count; the status defaults to 200; the body is sent when the handler
// returns. After a successful Upgrade nothing the handler wrote is sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual bhttp::fields& Header() = 0;
  // The first call sets the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Turns the connection into a WebSocket one once the handler returns: the
  // server answers the handshake (a malformed one with 400) and serves the
  // connection with the handler `make` returns. Fails with "websocket not
  // supported" where the writer has none, or when asked a second time.
  virtual common::Status Upgrade(WebSocketFactory make,
                                 const WebSocketLimits& limits) = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The server's errors that callers tell apart, as codes to test with
// Error::Is.
enum class ServerErrc {
  // Serve returns it after Close(); its text is "http: Server closed".
  kClosed = 1,
};
std::error_code make_error_code(ServerErrc e);

// Splits "host:port" at its last colon ("localhost:80" -> "localhost", "80");
// a host with colons of its own must stand in brackets ("[::1]:80" -> "::1",
// "80"). False when there is no port part, or a colon too many; the port may
// be empty.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

}  // namespace kavro::http

template <>
struct std::is_error_code_enum<kavro::http::ServerErrc> : std::true_type {};

#endif  // KAVRO_HTTP_HANDLER_H_
