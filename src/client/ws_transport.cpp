// The WebSocket connection of `watch`: one io_context per connection, run
// by the thread that calls Run. One read is always pending; writes go out
// one after another from a queue; a timer polls for a stop request, sends the
// keepalive pong frame and "ping" message, and notices a dead connection.
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "client/connect_internal.h"
#include "client/events.h"
#include "client/transport.h"

namespace kavro::client {

namespace {

using namespace detail;  // NOLINT
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kCloseGrace = std::chrono::seconds(1);

template <class Stream>
class WsConn final : public WsConnection {
 public:
  WsConn(std::unique_ptr<net::io_context> ioc, std::unique_ptr<net::ssl::context> ctx,
         Stream&& stream, AgentUrl url, WsOptions opts)
      : ioc_(std::move(ioc)),
        ctx_(std::move(ctx)),
        ws_(std::move(stream)),
        timer_(*ioc_),
        url_(std::move(url)),
        opts_(std::move(opts)) {}

  common::Status Handshake() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "kavroctl");
    }));
    // A snapshot holds the whole captured history of a pane.
    ws_.read_message_max(64u << 20);
    ws_.control_callback([this](websocket::frame_type, std::string_view) {
      last_rx_ = Clock::now();
    });
    beast::get_lowest_layer(ws_).expires_never();
    websocket::response_type res;
    std::string target = url_.base_path + "/ws";
    auto ec = Await(*ioc_, [&](auto handler) {
      ws_.async_handshake(res, url_.HostHeader(), target, std::move(handler));
    });
    if (ec) {
      // Only a response that was read and was not 101 is a refusal; the
      // response object holds no status of the agent's otherwise.
      int status = static_cast<int>(res.result_int());
      if (ec == websocket::error::upgrade_declined) {
        // The agent's own refusal is a short line ("forbidden"); anything
        // else is summed up by the status.
        std::string body = res.body();
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        bool short_text = !body.empty() && body.size() <= 100 &&
                          body.find_first_of("\n<") == std::string::npos;
        std::string cause = fmt::format("WebSocket upgrade refused with {} {}", status,
                                        short_text ? body : std::string(res.reason()));
        // A server error (a proxy whose agent is restarting, say) may pass.
        return status >= 500 ? ConnectFailure(url_, cause) : ConnectRefusal(url_, cause);
      }
      return ConnectFailure(url_, "WebSocket upgrade failed: " + CauseText(ec));
    }
    return {};
  }

  common::Status Run(const std::function<void(std::string_view)>& on_message) override {
    on_message_ = &on_message;
    last_rx_ = Clock::now();
    next_keepalive_ = last_rx_ + opts_.keepalive;
    StartRead();
    StartTick();
    ioc_->restart();
    ioc_->run();
    on_message_ = nullptr;
    return result_;
  }

  void Send(std::string text) override {
    net::post(*ioc_, [this, text = std::move(text)]() mutable { Enqueue(std::move(text)); });
  }

  void Close() override {
    net::post(*ioc_, [this] { BeginClose(); });
  }

 private:
  enum class State { kRunning, kClosing, kDone };

  void StartRead() {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, size_t) {
      if (ec) {
        if (state_ == State::kRunning) {
          std::string cause;
          if (ec == websocket::error::closed) {
            cause = "the agent closed the connection";
            const auto& reason = ws_.reason().reason;
            if (!reason.empty()) cause += ": " + std::string(reason.data(), reason.size());
          } else {
            cause = CauseText(ec);
          }
          result_ = common::Errorf("connection to {} lost: {}", url_.WebSocketUrl(), cause);
        }
        Finish();
        return;
      }
      last_rx_ = Clock::now();
      std::string text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      if (on_message_ != nullptr && state_ != State::kDone) (*on_message_)(text);
      if (state_ != State::kDone) StartRead();
    });
  }

  void StartTick() {
    timer_.expires_after(kTick);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (ec || state_ == State::kDone) return;
      OnTick();
      if (state_ != State::kDone) StartTick();
    });
  }

  void OnTick() {
    auto now = Clock::now();
    if (state_ == State::kClosing) {
      if (now >= close_deadline_) Finish();
      return;
    }
    if (opts_.should_stop && opts_.should_stop()) {
      BeginClose();
      return;
    }
    if (opts_.on_tick) opts_.on_tick();
    if (now - last_rx_ > opts_.idle_limit) {
      result_ = common::Errorf(
          "connection to {} lost: no answer from the agent for {} s", url_.WebSocketUrl(),
          std::chrono::duration_cast<std::chrono::seconds>(opts_.idle_limit).count());
      Finish();
      return;
    }
    if (now >= next_keepalive_) {
      next_keepalive_ = now + opts_.keepalive;
      if (!pong_pending_) {
        pong_pending_ = true;
        ws_.async_pong({}, [this](boost::system::error_code) { pong_pending_ = false; });
      }
      // The agent answers a "ping" message, which shows the connection is
      // alive in both directions.
      Enqueue(PingMessage());
    }
  }

  void Enqueue(std::string text) {
    if (state_ != State::kRunning) return;
    queue_.push_back(std::move(text));
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (queue_.empty() || state_ != State::kRunning) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [this](boost::system::error_code ec, size_t) {
      queue_.pop_front();
      if (ec) {
        writing_ = false;
        if (state_ == State::kRunning) {
          result_ = common::Errorf("connection to {} lost: {}", url_.WebSocketUrl(),
                                   CauseText(ec));
          Finish();
        }
        return;
      }
      WriteNext();
    });
  }

  void BeginClose() {
    if (state_ != State::kRunning) return;
    state_ = State::kClosing;
    close_deadline_ = Clock::now() + kCloseGrace;
    ws_.async_close(websocket::close_code::normal, [](boost::system::error_code) {
      // The pending read ends when the agent answers the close frame.
    });
  }

  // Ends the connection: the pending operations fail and Run returns.
  void Finish() {
    if (state_ == State::kDone) return;
    state_ = State::kDone;
    timer_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  std::unique_ptr<net::io_context> ioc_;
  std::unique_ptr<net::ssl::context> ctx_;
  websocket::stream<Stream> ws_;
  net::steady_timer timer_;
  AgentUrl url_;
  WsOptions opts_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool pong_pending_ = false;
  State state_ = State::kRunning;
  Clock::time_point last_rx_;
  Clock::time_point next_keepalive_;
  Clock::time_point close_deadline_;
  common::Status result_;
  const std::function<void(std::string_view)>* on_message_ = nullptr;
};

template <class Stream>
common::Result<std::unique_ptr<WsConnection>> ConnectOn(const AgentUrl& url,
                                                        const TlsOptions& tls,
                                                        std::unique_ptr<net::ssl::context> ctx,
                                                        WsOptions options,
                                                        std::chrono::milliseconds timeout) {
  auto ioc = std::make_unique<net::io_context>();
  auto stream = Connected<Stream>::Open(*ioc, ctx.get(), url, tls, timeout);
  if (!stream) return stream.error();
  auto conn = std::make_unique<WsConn<Stream>>(std::move(ioc), std::move(ctx), std::move(**stream),
                                               url, std::move(options));
  // The moved-from stream is still bound to the io_context the connection
  // now owns: destroy it before the connection can go.
  stream->reset();
  auto st = conn->Handshake();
  if (!st) return st.error();
  return std::unique_ptr<WsConnection>(std::move(conn));
}

}  // namespace

bool IsPermanentFailure(const common::Error& e) {
  return e.Is(std::make_error_code(std::errc::permission_denied));
}

common::Result<std::unique_ptr<WsConnection>> ConnectWebSocket(const AgentUrl& url,
                                                               const TlsOptions& tls,
                                                               WsOptions options,
                                                               std::chrono::milliseconds timeout) {
  if (!url.tls) return ConnectOn<PlainStream>(url, tls, nullptr, std::move(options), timeout);
  auto ctx = MakeClientContext(tls);
  if (!ctx) return ctx.error();
  return ConnectOn<TlsStream>(url, tls, std::move(*ctx), std::move(options), timeout);
}

}  // namespace kavro::client
