/*
 * A synchronous WebSocket client for tests, built from Beast's asynchronous calls that each method
 * drives to completion on a private io_context. WsClient forwards every call to an Impl, and
 * ClientImpl implements that for a plain or a TLS stream. Dial connects, with an optional receive
 * buffer size, runs the TLS handshake when asked, then the WebSocket handshake, and records the
 * reply's status, headers and body in WsDialResult. Reading happens only while a test waits (Read,
 * WaitForPings, WaitEnded, Close). At most one async_read is outstanding, and its handler either
 * queues a message in an inbox or marks the connection ended with its reason and close code.
 */
#include "support/ws_client.h"

#include <cctype>
#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/host_port.h"

namespace kavro::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class WsClient::Impl {
 public:
  virtual ~Impl() = default;
  virtual bool Write(std::string_view data, bool text) = 0;
  virtual bool Control(bool ping) = 0;
  virtual bool WriteRaw(std::string_view bytes) = 0;
  virtual std::optional<WsMessage> Read(std::chrono::milliseconds timeout) = 0;
  virtual bool WaitForPings(int n, std::chrono::milliseconds timeout) = 0;
  virtual bool WaitEnded(std::chrono::milliseconds timeout) = 0;
  virtual void Close() = 0;
  virtual void Drop() = 0;

  // Shared state, updated by the read handler, Close and Drop and read back by WsClient's
  // accessors; once ended is set, Write and Control return false and Close does nothing.
  bool ended = false;
  int close_code = 0;
  std::string end_reason;
  int pings = 0;
};

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

template <class Stream>
class ClientImpl final : public WsClient::Impl {
 public:
  template <class... Args>
  explicit ClientImpl(std::unique_ptr<asio::io_context> ioc, Args&&... args)
      : ioc_(std::move(ioc)), ws_(std::forward<Args>(args)...) {
    // Beast invokes this as a read meets control frames, so pings are counted only while some read
    // is in progress.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
  }

  // Closing the socket and letting a pending read handler finish here keeps that handler from
  // touching buf_ or inbox_ after they are destroyed.
  ~ClientImpl() override { Drop(); }

  Stream& next() { return ws_.next_layer(); }
  websocket::stream<Stream>& ws() { return ws_; }
  asio::io_context& ioc() { return *ioc_; }

  // Drives the io_context until `done` holds or the deadline passes.
  template <class Done>
  bool RunUntil(Done&& done, Clock::time_point deadline) {
    // run_one_for leaves the io_context stopped once it runs out of work; without restart, every
    // later call would return at once.
    ioc_->restart();
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      // A return of 0 with the context stopped means no work is left that could make done true, so
      // this gives up early instead of spinning until the deadline.
      if (ioc_->run_one_for(deadline - now) == 0 && !done() && ioc_->stopped()) return false;
    }
    return true;
  }

  bool Write(std::string_view data, bool text) override {
    if (ended) return false;
    ws_.text(text);
    bool done = false;
    beast::error_code result;
    ws_.async_write(asio::buffer(data.data(), data.size()),
                    [&](beast::error_code ec, std::size_t) {
                      result = ec;
                      done = true;
                    });
    // Bounded by 30 seconds; a timeout and a write error both return false.
    if (!RunUntil([&] { return done; }, Clock::now() + std::chrono::seconds(30))) return false;
    return !result;
  }

  bool Control(bool ping) override {
    if (ended) return false;
    bool done = false;
    beast::error_code result;
    auto h = [&](beast::error_code ec) {
      result = ec;
      done = true;
    };
    if (ping) {
      // Both frames carry an empty payload.
      ws_.async_ping({}, h);
    } else {
      ws_.async_pong({}, h);
    }
    if (!RunUntil([&] { return done; }, Clock::now() + std::chrono::seconds(10))) return false;
    return !result;
  }

  bool WriteRaw(std::string_view bytes) override {
    bool done = false;
    beast::error_code result;
    // Bypasses WebSocket framing and writes straight to the layer below it (through TLS when
    // present), so tests can send malformed frames; it does not check ended.
    asio::async_write(next(), asio::buffer(bytes.data(), bytes.size()),
                      [&](beast::error_code ec, std::size_t) {
                        result = ec;
                        done = true;
                      });
    if (!RunUntil([&] { return done; }, Clock::now() + std::chrono::seconds(10))) return false;
    return !result;
  }

  std::optional<WsMessage> Read(std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    // async_read completes only on a data message or an error, so each pass waits for one. On
    // timeout the read stays outstanding, and the next call's StartRead finds reading_ set and
    // just keeps waiting on it.
    while (inbox_.empty() && !ended) {
      StartRead();
      if (!RunUntil([&] { return !reading_; }, deadline)) break;
    }
    if (inbox_.empty()) return std::nullopt;
    WsMessage m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  bool WaitForPings(int n, std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    while (pings < n && !ended) {
      StartRead();
      // Also stops once enough pings arrived, leaving the read pending for a later call.
      if (!RunUntil([&] { return !reading_ || pings >= n; }, deadline)) return false;
    }
    return pings >= n;
  }

  bool WaitEnded(std::chrono::milliseconds timeout) override {
    auto deadline = Clock::now() + timeout;
    while (!ended) {
      StartRead();
      if (!RunUntil([&] { return !reading_; }, deadline)) return false;
      // Messages that arrive while waiting for the end are discarded.
      inbox_.clear();
    }
    return true;
  }

  void Close() override {
    if (ended) return;
    bool done = false;
    // Errors from the close handshake are ignored; after up to 5 seconds, also waiting out any
    // pending read, the connection counts as ended either way.
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    RunUntil([&] { return done && !reading_; }, Clock::now() + std::chrono::seconds(5));
    ended = true;
    // A reason already set by the read handler, such as the peer's close, is kept.
    if (end_reason.empty()) end_reason = "closed by client";
  }

  void Drop() override {
    beast::error_code ec;
    // Closing the socket aborts any pending read, whose handler then sets ended with the abort
    // message as the reason.
    beast::get_lowest_layer(ws_).socket().close(ec);
    // Let a pending read see the close, so nothing refers to this object
    // once it is gone.
    if (reading_) RunUntil([&] { return !reading_; }, Clock::now() + std::chrono::seconds(5));
    if (!ended) {
      ended = true;
      end_reason = "dropped by client";
    }
  }

 private:
  void StartRead() {
    // Beast allows only one outstanding async_read per stream, so reading_ gates a second one.
    if (reading_ || ended) return;
    reading_ = true;
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        ended = true;
        end_reason = ec.message();
        // The close code from the peer's close frame, or 0 when the stream ended without one.
        close_code = ws_.reason().code;
        return;
      }
      // got_text records whether the frame was text; consuming the buffer makes the next message
      // start empty.
      inbox_.push_back({beast::buffers_to_string(buf_.data()), ws_.got_text()});
      buf_.consume(buf_.size());
    });
  }

  std::unique_ptr<asio::io_context> ioc_;  // declared first: outlives the stream
  websocket::stream<Stream> ws_;
  beast::flat_buffer buf_;
  std::deque<WsMessage> inbox_;
  // True from StartRead until the read handler runs; RunUntil waits on it in Read, WaitEnded,
  // Close and Drop.
  bool reading_ = false;
};

using PlainClient = ClientImpl<beast::tcp_stream>;
using TlsClient = ClientImpl<beast::ssl_stream<beast::tcp_stream>>;

// Opens a socket with the requested receive buffer and connects it.
bool Connect(tcp::socket& sock, asio::io_context& ioc, const std::string& host,
             const std::string& port, int receive_buffer, std::string& error) {
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) {
    error = ec ? ec.message() : "no address";
    return false;
  }
  // Only the first resolved address is tried; when a name resolves to several addresses, the
  // others are never attempted.
  auto ep = results.begin()->endpoint();
  sock.open(ep.protocol(), ec);
  // Set before connect so the size takes effect from the start of the connection; a value of 0 or
  // below keeps the system default.
  if (!ec && receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
  if (!ec) sock.connect(ep, ec);
  if (!ec) sock.set_option(tcp::no_delay(true), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  return true;
}

template <class Impl>
bool Handshake(Impl& c, const std::string& host_port, const WsDialOptions& opts,
               WsDialResult& out) {
  // Copied by value into the decorator, which runs during async_handshake, after which opts may be
  // gone.
  auto headers = opts.headers;
  c.ws().set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  bool done = false;
  beast::error_code result;
  c.ws().async_handshake(res, host_port, opts.path, [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  if (!c.RunUntil([&] { return done; }, Clock::now() + opts.timeout)) {
    out.error = "handshake timed out";
    return false;
  }
  // Status, body and headers are copied before the error check, so a rejected upgrade such as a
  // 403 still shows what the server sent.
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  for (const auto& f : res) {
    auto name = Lower(std::string(f.name_string()));
    if (!out.headers.count(name)) out.headers[name] = std::string(f.value());
  }
  if (result) {
    out.error = result.message();
    return false;
  }
  return true;
}

}  // namespace

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

WsDialResult WsClient::Dial(const std::string& host_port, const WsDialOptions& opts) {
  WsDialResult out;
  std::string host, port;
  SplitHostPort(host_port, host, port);
  // Each client owns its io_context; the streams are built on it and connect
  // their own sockets, so nothing bound to it outlives it.
  auto ioc = std::make_unique<asio::io_context>(1);
  auto& ctx = *ioc;
  if (!opts.tls) {
    // On any failure below, c is destroyed on return and its destructor's Drop closes the socket.
    auto c = std::make_unique<PlainClient>(std::move(ioc), beast::tcp_stream(ctx));
    if (!Connect(beast::get_lowest_layer(c->ws()).socket(), ctx, host, port, opts.receive_buffer,
                 out.error) ||
        !Handshake(*c, host_port, opts, out)) {
      return out;
    }
    out.client.reset(new WsClient(std::move(c)));
    return out;
  }
  // Never freed: the TLS context must outlive every stream made with it.
  static ssl::context* tls = [] {
    auto* t = new ssl::context(ssl::context::tls_client);
    t->set_verify_mode(ssl::verify_none);
    return t;
  }();
  auto c = std::make_unique<TlsClient>(std::move(ioc), beast::tcp_stream(ctx), *tls);
  if (!Connect(beast::get_lowest_layer(c->ws()).socket(), ctx, host, port, opts.receive_buffer,
               out.error)) {
    return out;
  }
  bool done = false;
  beast::error_code result;
  // TLS must be established on the layer below before the WebSocket handshake can run over it.
  c->next().async_handshake(ssl::stream_base::client, [&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  // A timeout leaves result empty, so the message tells a timeout apart from a handshake error.
  if (!c->RunUntil([&] { return done; }, Clock::now() + opts.timeout) || result) {
    out.error = result ? result.message() : "tls handshake timed out";
    return out;
  }
  if (!Handshake(*c, host_port, opts, out)) return out;
  out.client.reset(new WsClient(std::move(c)));
  return out;
}

bool WsClient::SendText(std::string_view data) { return impl_->Write(data, true); }
bool WsClient::SendBinary(std::string_view data) { return impl_->Write(data, false); }
bool WsClient::SendPing() { return impl_->Control(true); }
bool WsClient::SendPong() { return impl_->Control(false); }
bool WsClient::WriteRaw(std::string_view bytes) { return impl_->WriteRaw(bytes); }
std::optional<WsMessage> WsClient::Read(std::chrono::milliseconds timeout) {
  return impl_->Read(timeout);
}
bool WsClient::WaitForPings(int n, std::chrono::milliseconds timeout) {
  return impl_->WaitForPings(n, timeout);
}
bool WsClient::WaitEnded(std::chrono::milliseconds timeout) { return impl_->WaitEnded(timeout); }
bool WsClient::Ended() const { return impl_->ended; }
int WsClient::CloseCode() const { return impl_->close_code; }
std::string WsClient::EndReason() const { return impl_->end_reason; }
int WsClient::PingsReceived() const { return impl_->pings; }
void WsClient::Close() { impl_->Close(); }
void WsClient::Drop() { impl_->Drop(); }

}  // namespace kavro::testing
