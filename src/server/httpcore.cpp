#include "server/httpcore.h"

#include <time.h>

#include <cctype>
#include <chrono>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/log.h"

namespace kavro::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using common::Error;
using common::Status;

namespace {

constexpr auto kHeaderLimit = std::chrono::seconds(5);
constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr uint64_t kMaxBodyBytes = 8 * 1024 * 1024;

std::string FormatHostPort(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Go-style lower-case system error text ("address already in use").
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string HttpDate() {
  time_t now = time(nullptr);
  struct tm gm;
  gmtime_r(&now, &gm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gm);
  return buf;
}

// Runs one asynchronous operation on the connection's own io_context until
// its handler has fired, then lets cancelled timers finish.
template <class Start>
beast::error_code RunOp(asio::io_context& ioc, Start&& start) {
  beast::error_code result;
  bool done = false;
  start([&](beast::error_code ec, std::size_t = 0) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  ioc.poll();
  if (!done) result = asio::error::operation_aborted;
  return result;
}

}  // namespace

std::string_view Request::Header(std::string_view name) const {
  auto it = msg.find(name);
  if (it == msg.end()) return {};
  return it->value();
}

std::string_view Request::Var(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string_view{} : std::string_view(it->second);
}

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  if (hostport.empty()) return false;
  if (hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return false;
    }
    host = std::string(hostport.substr(1, close - 1));
    port = std::string(hostport.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;  // too many colons
  host = std::string(h);
  port = std::string(hostport.substr(colon + 1));
  return true;
}

// One HTTP connection, served on its own thread with its own io_context.
template <class Stream>
class Connection : public ResponseWriter {
 public:
  Connection(std::shared_ptr<Server::Shared> server, std::unique_ptr<asio::io_context> ioc,
             std::unique_ptr<Stream> stream, std::string remote)
      : server_(std::move(server)),
        ioc_(std::move(ioc)),
        stream_(std::move(stream)),
        remote_(std::move(remote)) {}

  void Run() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      auto& tcp_layer = beast::get_lowest_layer(*stream_);
      tcp_layer.expires_after(kHeaderLimit);
      auto ec = RunOp(*ioc_, [&](auto h) {
        stream_->async_handshake(ssl::stream_base::server, [h](beast::error_code e) mutable { h(e); });
      });
      tcp_layer.expires_never();
      if (ec) return Shutdown();
    }
    while (ServeOne()) {
    }
    if (stream_) Shutdown();
  }

  // ResponseWriter
  http::fields& Header() override { return res_.base(); }
  void WriteHeader(int status) override {
    if (status_set_) return;
    status_set_ = true;
    res_.result(static_cast<unsigned>(status));
  }
  void Write(std::string_view data) override {
    if (!status_set_) WriteHeader(200);
    res_.body().append(data);
  }
  common::Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if (!stream_) return Error::New("hijacker not supported");
    auto h = std::make_unique<HijackedConn>();
    h->ioc = std::move(ioc_);
    h->stream = std::move(stream_);
    h->buffer = std::move(buffer_);
    return h;
  }

 private:
  // Serves one request; false when the connection is done.
  bool ServeOne() {
    auto& tcp_layer = beast::get_lowest_layer(*stream_);
    // An idle keep-alive connection waits for its next request without a
    // limit; the header limit runs from the request's first byte.
    if (buffer_.size() == 0) {
      auto ec = RunOp(*ioc_, [&](auto h) {
        stream_->async_read_some(buffer_.prepare(4096), [this, h](beast::error_code e, std::size_t n) mutable {
          buffer_.commit(n);
          h(e, n);
        });
      });
      if (ec) return false;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    tcp_layer.expires_after(kHeaderLimit);
    auto ec = RunOp(*ioc_, [&](auto h) { http::async_read_header(*stream_, buffer_, parser, h); });
    tcp_layer.expires_never();
    if (!ec && !parser.is_done()) {
      if (auto expect = parser.get()[http::field::expect];
          beast::iequals(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        auto wec = RunOp(*ioc_, [&](auto h) { http::async_write(*stream_, cont, h); });
        if (wec) return false;
      }
      ec = RunOp(*ioc_, [&](auto h) { http::async_read(*stream_, buffer_, parser, h); });
    }
    if (ec) {
      if (ec == http::error::header_limit) {
        return WriteError(http::status::request_header_fields_too_large);
      }
      if (ec == http::error::body_limit) {
        return WriteError(http::status::payload_too_large);
      }
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated) {
        return false;
      }
      return WriteError(http::status::bad_request);
    }

    Request req;
    req.msg = parser.release();
    req.remote_addr = remote_;
    res_ = {};
    res_.version(11);
    res_.result(http::status::ok);
    status_set_ = false;
    server_->handler(*this, req);
    if (!stream_) return false;  // hijacked: the upgrade owns the connection now

    const bool keep_alive = req.msg.keep_alive();
    if (!status_set_) WriteHeader(200);
    res_.set(http::field::date, HttpDate());
    res_.keep_alive(keep_alive);
    res_.prepare_payload();
    auto wec = RunOp(*ioc_, [&](auto h) { http::async_write(*stream_, res_, h); });
    return !wec && keep_alive;
  }

  bool WriteError(http::status status) {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = std::to_string(static_cast<unsigned>(status)) + " " +
                 std::string(http::obsolete_reason(status));
    res.prepare_payload();
    RunOp(*ioc_, [&](auto h) { http::async_write(*stream_, res, h); });
    return false;
  }

  void Shutdown() {
    if (!stream_) return;
    beast::error_code ec;
    beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
    beast::get_lowest_layer(*stream_).socket().close(ec);
  }

  std::shared_ptr<Server::Shared> server_;
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<Stream> stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  http::response<http::string_body> res_;
  bool status_set_ = false;
};

Server::Server(std::string addr, Handler handler)
    : addr_(std::move(addr)), shared_(std::make_shared<Shared>()), acceptor_(ioc_) {
  shared_->handler = std::move(handler);
}

Server::~Server() = default;

Status Server::Listen() {
  std::string host, port;
  if (!SplitHostPort(addr_, host, port)) {
    return Error::New(fmt::format("listen tcp {}: address {}: missing port in address", addr_, addr_));
  }
  auto attempt = [&](bool v4_only) -> Status {
    const char* net = v4_only ? "tcp4" : "tcp";
    tcp::resolver resolver(ioc_);
    beast::error_code ec;
    auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
    auto results = v4_only ? resolver.resolve(tcp::v4(), host, port, flags, ec)
                           : resolver.resolve(host, port, flags, ec);
    if (ec || results.empty()) {
      std::string why = ec ? LowerFirst(ec.message()) : "no suitable address found";
      return Error(fmt::format("listen {} {}: {}", net, addr_, why), ec);
    }
    tcp::endpoint ep = results.begin()->endpoint();
    if (host.empty()) ep = tcp::endpoint(v4_only ? tcp::v4() : tcp::v6(), ep.port());
    tcp::acceptor acc(ioc_);
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (ec) return Error(fmt::format("listen {} {}: bind: {}", net, addr_, LowerFirst(ec.message())), ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(fmt::format("listen {} {}: listen: {}", net, addr_, LowerFirst(ec.message())), ec);
    acceptor_ = std::move(acc);
    return {};
  };
  if (attempt(true)) return {};
  return attempt(false);
}

std::string Server::BoundAddress() const {
  beast::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (ec) return "";
  return FormatHostPort(ep);
}

Status Server::Serve() { return serveLoop(nullptr); }

Status Server::ServeTLS(const std::string& certPath, const std::string& keyPath) {
  shared_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  ssl::context& ctx = *shared_->tls;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  beast::error_code ec;
  ctx.use_certificate_chain_file(certPath, ec);
  if (ec) return Error(fmt::format("open {}: {}", certPath, ec.message()), ec);
  ctx.use_private_key_file(keyPath, ssl::context::pem, ec);
  if (ec) return Error(fmt::format("open {}: {}", keyPath, ec.message()), ec);
  // Beast speaks HTTP/1.1 only, so that is all that is offered.
  SSL_CTX_set_alpn_select_cb(
      ctx.native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        static const unsigned char kH11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, kH11, sizeof kH11, in, inlen) ==
            OPENSSL_NPN_NEGOTIATED) {
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        }
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  return serveLoop(&ctx);
}

void Server::Close() {
  closed_ = true;
  asio::post(ioc_, [this] {
    beast::error_code ec;
    acceptor_.close(ec);
  });
}

Status Server::serveLoop(ssl::context* tls) {
  for (;;) {
    auto cioc = std::make_unique<asio::io_context>(1);
    tcp::socket sock(*cioc);
    beast::error_code ec;
    bool done = false;
    acceptor_.async_accept(sock, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    ioc_.restart();
    while (!done && ioc_.run_one() > 0) {
    }
    if (closed_) return Error::New(std::string(kServerClosed));
    if (ec) {
      if (ec == asio::error::operation_aborted) return Error::New(std::string(kServerClosed));
      // Transient accept failures (too many open files, aborted handshakes)
      // must not end the server; back off briefly as net/http does.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    std::string remote;
    auto rep = sock.remote_endpoint(ec);
    if (!ec) remote = FormatHostPort(rep);
    ++shared_->active;
    std::thread([shared = shared_, tls, cioc = std::move(cioc), sock = std::move(sock),
                 remote = std::move(remote)]() mutable {
      if (tls) {
        auto stream = std::make_unique<TlsStream>(PlainStream(std::move(sock)), *tls);
        Connection<TlsStream>(shared, std::move(cioc), std::move(stream), std::move(remote)).Run();
      } else {
        auto stream = std::make_unique<PlainStream>(std::move(sock));
        Connection<PlainStream>(shared, std::move(cioc), std::move(stream), std::move(remote)).Run();
      }
      --shared->active;
    }).detach();
  }
}

}  // namespace kavro::server
