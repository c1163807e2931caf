/*
 * Sends one HTTP/1.1 request per call over a fresh connection and turns the reply into an
 * HttpResponse, or hands back raw bytes. Http resolves host:port, connects a plain or TLS stream
 * and passes it to Exchange, which writes the request and parses one response. A failure at any
 * step leaves status at 0 and puts the error text in error. RawExchange skips HTTP framing and
 * collects whatever arrives until the peer closes or goes quiet.
 */
#include "support/http_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "support/host_port.h"

namespace kavro::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

template <class Stream>
HttpResponse Exchange(Stream& stream, const std::string& host_port, const HttpRequest& req) {
  HttpResponse out;
  http::request<http::string_body> msg;
  msg.method_string(req.method);
  msg.target(req.target);
  msg.version(11);
  msg.set(http::field::host, host_port);
  for (const auto& [k, v] : req.headers) msg.insert(k, v);
  msg.body() = req.body;
  // A POST or any request with a body gets Content-Length, so an empty POST carries
  // "Content-Length: 0"; a body-less GET carries none.
  if (!req.body.empty() || req.method == "POST") msg.prepare_payload();
  beast::error_code ec;
  http::write(stream, msg, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A larger body makes the read fail, and the failure lands in error.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD reply announces a length but sends no body; skip stops the parser from waiting for one.
  if (req.method == "HEAD") parser.skip(true);
  http::read(stream, buf, parser, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  auto res = parser.release();
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are lower-cased; when a header repeats, the first value is kept and later ones are
    // dropped.
    if (!out.headers.count(name)) out.headers[name] = std::string(f.value());
  }
  return out;
}

}  // namespace

HttpResponse Http(const std::string& host_port, const HttpRequest& req) {
  std::string host, port;
  SplitHostPort(host_port, host, port);
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  HttpResponse out;
  if (ec) {
    out.error = ec.message();
    return out;
  }
  if (!req.tls) {
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(results, ec);
    if (ec) {
      out.error = ec.message();
      return out;
    }
    return Exchange(stream, host_port, req);
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
  beast::get_lowest_layer(stream).connect(results, ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    out.error = ec.message();
    return out;
  }
  return Exchange(stream, host_port, req);
}

std::string RawExchange(const std::string& host_port, const std::string& bytes, int timeout_ms) {
  std::string host, port;
  SplitHostPort(host_port, host, port);
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  tcp::socket sock(ioc);
  beast::error_code ec;
  // A failed resolve yields no endpoints, so connect fails as well and an empty string comes back.
  asio::connect(sock, resolver.resolve(host, port, ec), ec);
  if (ec) return {};
  asio::write(sock, asio::buffer(bytes), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd pfd{sock.native_handle(), POLLIN, 0};
    // The timeout bounds each quiet spell rather than the whole exchange: a reply that keeps
    // trickling in keeps the loop going.
    if (::poll(&pfd, 1, timeout_ms) <= 0) break;
    ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace kavro::testing
