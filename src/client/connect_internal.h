// Connection set-up shared by the HTTP and the WebSocket transport (included
// only by their two .cpp files, which keep Beast out of every other unit):
// each asynchronous step is driven to completion on the connection's own
// io_context, with the tcp_stream's timer as the step's deadline.
#ifndef KAVRO_CLIENT_CONNECT_INTERNAL_H_
#define KAVRO_CLIENT_CONNECT_INTERNAL_H_

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "client/agent_url.h"
#include "client/tls.h"
#include "client/transport.h"
#include "common/descriptor.h"
#include "common/error.h"

namespace kavro::client::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Runs `start(handler)` and the io_context until the handler has fired;
// returns the operation's error.
template <class Start>
boost::system::error_code Await(net::io_context& ioc, Start&& start) {
  boost::system::error_code result;
  bool done = false;
  start([&](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

inline common::Error ConnectFailure(const AgentUrl& url, const std::string& cause) {
  return common::Errorf("cannot connect to {}: {}", url.ToString(), cause);
}

// A failure that retrying will not mend (see IsPermanentFailure).
inline common::Error ConnectRefusal(const AgentUrl& url, const std::string& cause) {
  return common::Error(fmt::format("cannot connect to {}: {}", url.ToString(), cause),
                       std::make_error_code(std::errc::permission_denied));
}

inline std::string CauseText(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// Resolves the agent's host and connects the lowest layer of `stream` to the
// first address that answers, all within `timeout`. Each socket is made
// here, close-on-exec from the start (Asio's own would be inheritable).
inline common::Status ConnectTcp(net::io_context& ioc, PlainStream& stream, const AgentUrl& url,
                                 std::chrono::milliseconds timeout) {
  tcp::resolver resolver(ioc);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(url.host, std::to_string(url.port), ec);
  if (ec) return ConnectFailure(url, "cannot resolve " + url.host + ": " + ec.message());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ec = net::error::host_not_found;
  for (const auto& entry : endpoints) {
    const tcp::endpoint ep = entry.endpoint();
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    common::Result<int> fd = common::OpenSocket(ep.protocol().family(), ep.protocol().type(),
                                                ep.protocol().protocol());
    if (!fd) {
      ec.assign(fd.error().code().value(), boost::system::system_category());
      continue;
    }
    stream.socket().assign(ep.protocol(), *fd, ec);
    if (ec) {
      ::close(*fd);
      continue;
    }
    stream.expires_at(deadline);
    ec = Await(ioc, [&](auto handler) { stream.async_connect(ep, std::move(handler)); });
    if (!ec || ec == beast::error::timeout) break;
  }
  if (ec) return ConnectFailure(url, CauseText(ec));
  stream.socket().set_option(tcp::no_delay(true), ec);
  return {};
}

// A connected stream of either kind; TLS is handshaken and verified.
template <class Stream>
struct Connected;

template <>
struct Connected<PlainStream> {
  static common::Result<std::unique_ptr<PlainStream>> Open(net::io_context& ioc,
                                                           net::ssl::context*,
                                                           const AgentUrl& url,
                                                           const TlsOptions&,
                                                           std::chrono::milliseconds timeout) {
    auto stream = std::make_unique<PlainStream>(ioc);
    auto st = ConnectTcp(ioc, *stream, url, timeout);
    if (!st) return st.error();
    return stream;
  }
};

template <>
struct Connected<TlsStream> {
  static common::Result<std::unique_ptr<TlsStream>> Open(net::io_context& ioc,
                                                         net::ssl::context* ctx,
                                                         const AgentUrl& url,
                                                         const TlsOptions& tls,
                                                         std::chrono::milliseconds timeout) {
    auto stream = std::make_unique<TlsStream>(ioc, *ctx);
    auto prepared = PrepareTlsConnection(stream->native_handle(), url, tls);
    if (!prepared) return ConnectRefusal(url, prepared.error().message());
    auto st = ConnectTcp(ioc, beast::get_lowest_layer(*stream), url, timeout);
    if (!st) return st.error();
    beast::get_lowest_layer(*stream).expires_after(timeout);
    auto ec = Await(ioc, [&](auto handler) {
      stream->async_handshake(net::ssl::stream_base::client, std::move(handler));
    });
    if (ec) {
      if (ec == beast::error::timeout) return ConnectFailure(url, "TLS handshake timed out");
      return ConnectRefusal(url, TlsFailureText(stream->native_handle(), ec));
    }
    return stream;
  }
};

}  // namespace kavro::client::detail

#endif  // KAVRO_CLIENT_CONNECT_INTERNAL_H_
