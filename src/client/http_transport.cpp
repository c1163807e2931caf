// Fetch: one HTTP/1.1 request per connection, plain or TLS.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "client/connect_internal.h"
#include "client/transport.h"

namespace kavro::client {

namespace {

using namespace detail;  // NOLINT
namespace http = beast::http;

// Sends one request and reads one answer over a stream that is already connected. Await runs each
// asynchronous step on `ioc` and returns its error code. The request asks for "Connection: close",
// so the connection is never reused.
template <class Stream>
common::Result<HttpReply> Exchange(net::io_context& ioc, Stream& stream, const AgentUrl& url,
                                   const HttpCall& call, std::chrono::milliseconds timeout) {
  http::request<http::string_body> req;
  req.method_string(call.method);
  req.target(call.target);
  req.version(11);
  req.set(http::field::host, url.HostHeader());
  req.set(http::field::user_agent, "kavroctl");
  req.set(http::field::accept, "application/json");
  req.set(http::field::connection, "close");
  // The caller's headers are set after the defaults, so they replace a default of the same name,
  // such as Accept.
  for (const auto& [name, value] : call.headers) req.set(name, value);
  if (!call.body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = call.body;
  }
  // prepare_payload sets Content-Length from the body, which is zero when no body was given.
  req.prepare_payload();

  // One deadline set on the lowest layer is shared by the write and the read, not renewed between
  // them.
  beast::get_lowest_layer(stream).expires_after(timeout);
  auto ec = Await(ioc, [&](auto handler) { http::async_write(stream, req, std::move(handler)); });
  if (ec) return ConnectFailure(url, "sending the request failed: " + CauseText(ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64u << 20 is 64 MiB; a larger body makes the read fail.
  parser.body_limit(64u << 20);
  ec = Await(ioc, [&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });
  if (ec) {
    std::string cause = CauseText(ec);
    // The TLS hint is added only for a plain URL, and only for these three errors.
    if (!url.tls && (ec == http::error::end_of_stream || ec == beast::errc::connection_reset ||
                     ec == http::error::bad_version)) {
      cause += " (is the agent serving TLS? try https://)";
    }
    return ConnectFailure(url, "no HTTP answer: " + cause);
  }
  auto& res = parser.get();
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  reply.content_type = std::string(res[http::field::content_type]);
  reply.body = std::move(res.body());

  // The answer is complete; a failing TLS shutdown changes nothing.
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // The TLS shutdown gets its own 2-second deadline, so a peer that does not answer cannot hold
    // up the reply; its result is discarded.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    Await(ioc, [&](auto handler) { stream.async_shutdown(std::move(handler)); });
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  return reply;
}

template <class Stream>
common::Result<HttpReply> FetchOn(const AgentUrl& url, const TlsOptions& tls,
                                  net::ssl::context* ctx, const HttpCall& call,
                                  std::chrono::milliseconds timeout) {
  net::io_context ioc;
  // The io_context lives only for this call; the stream is opened on it and used by Exchange
  // before both go out of scope.
  auto stream = Connected<Stream>::Open(ioc, ctx, url, tls, timeout);
  if (!stream) return stream.error();
  return Exchange(ioc, **stream, url, call, timeout);
}

}  // namespace

common::Result<HttpReply> Fetch(const AgentUrl& url, const TlsOptions& tls, const HttpCall& call,
                                std::chrono::milliseconds timeout) {
  // A plain URL needs no SSL context, so nullptr is passed. For TLS the context is built from
  // `tls` first, and a failure there returns before any connection is made.
  if (!url.tls) return FetchOn<PlainStream>(url, tls, nullptr, call, timeout);
  auto ctx = MakeClientContext(tls);
  if (!ctx) return ctx.error();
  return FetchOn<TlsStream>(url, tls, ctx->get(), call, timeout);
}

}  // namespace kavro::client
