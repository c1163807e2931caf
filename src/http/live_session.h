// The live session behind an upgraded HTTP connection (internal to the
// server). Everything but the handler's calls runs on the connection's
// strand: the handshake, the read loop, the send queue and four timers
// (read deadline, pings, authentication, write bound).
#ifndef KAVRO_HTTP_LIVE_SESSION_H_
#define KAVRO_HTTP_LIVE_SESSION_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http/gate.h"
#include "http/live_sessions.h"
#include "http/push_queue.h"
#include "http/websocket.h"
#include "http/worker_pool.h"

namespace kavro::http {

template <class Stream>
class LiveSession final : public WebSocket,
                          public std::enable_shared_from_this<LiveSession<Stream>> {
 public:
  using Clock = std::chrono::steady_clock;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  // How long a closing live session waits for its last write and close frame.
  static constexpr std::chrono::seconds kCloseGrace{1};
  // Read-buffer room kept between messages.
  static constexpr std::size_t kKeptReadBytes = 16 * 1024;
  // What a queued reply costs beside its bytes (its string, its shared
  // count, its place in the queue), so that a flood of tiny replies meets
  // the bound as soon as a few large ones would.
  static constexpr int64_t kReplyOverhead = 128;

  LiveSession(Stream&& stream, ConnectionGate::Ticket ticket, WorkerPool& pool,
              std::atomic<uint64_t>& slow, LiveSessions& live, WebSocketFactory make,
              WebSocketLimits limits)
      : ws_(std::move(stream)),
        push_queue_(PushQueue::Of(ws_.get_executor())),
        ticket_(std::move(ticket)),
        pool_(pool),
        slow_(slow),
        live_(live),
        make_(std::move(make)),
        limits_(limits),
        read_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        auth_timer_(ws_.get_executor()),
        write_timer_(ws_.get_executor()) {}

  // A live session that ends without its handler told (the server stopped with
  // it open) tells it now.
  ~LiveSession() override {
    if (handler_) handler_->OnClose();
    if (live_id_) live_.Remove(*live_id_);
  }

  // Answers the handshake on `req`; on the strand.
  void Start(Request req) {
    namespace websocket = boost::beast::websocket;
    namespace bhttp = boost::beast::http;
    req_ = std::move(req);
    boost::beast::get_lowest_layer(ws_).expires_never();
    // The handshake and the closing handshake are bounded; the rest is
    // bounded by the live session's own timers.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      // A wrong version is a malformed handshake like any other.
      if (res.result() == bhttp::status::upgrade_required) {
        res.result(bhttp::status::bad_request);
      }
    }));
    ws_.read_message_max(limits_.max_message);
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.async_accept(req_, [self = this->shared_from_this()](boost::beast::error_code ec) {
      self->req_ = {};
      // Beast has answered a failed handshake itself; the connection ends.
      if (ec) return self->CloseSocket();
      self->Open();
    });
  }

  void Reply(Message m) override { Post(std::move(m), false); }
  void Replay(std::string key, uint64_t since, std::vector<Message> frames) override {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this(), key = std::move(key),
                                           since, frames = std::move(frames)]() mutable {
      self->EnqueueReplay(std::move(key), since, std::move(frames));
    });
  }
  // Through the I/O thread's push queue, then onto the strand behind
  // whatever was posted to it before.
  void Push(Message m) override {
    push_queue_.Add([self = this->shared_from_this(), m = std::move(m), at = Clock::now()] {
      boost::asio::dispatch(self->ws_.get_executor(), [self, m, at] {
        Out out;
        out.data = m;
        out.pushed = true;
        out.at = at;
        self->Enqueue(std::move(out));
      });
    });
  }
  void Authenticated() override {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->authenticated_ = true;
      self->auth_timer_.cancel();
    });
  }
  void Refuse(std::string reason) override {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this(),
                                           reason = std::move(reason)]() mutable {
      if (self->finished_ || self->closing_ || self->refused_) return;
      self->refused_ = true;
      Out out;
      out.kind = Out::Kind::kClose;
      out.data = std::make_shared<const std::string>(std::move(reason));
      self->queue_.push_back(std::move(out));
      if (!self->writing_) self->StartWrite();
    });
  }
  void Close() override {
    boost::asio::post(ws_.get_executor(),
                      [self = this->shared_from_this()] { self->CloseSocket(); });
  }

 private:
  // One queued write.
  struct Out {
    // A message; a ping frame; or, for a refused live session, the close frame
    // with the reason in `data`.
    enum class Kind { kMessage, kPing, kClose };
    Message data;
    Kind kind = Kind::kMessage;
    bool pushed = false;
    Clock::time_point at;
    int64_t reply_cost = 0;  // counted in reply_bytes_
    // The replay it belongs to: a key of replays_.
    const std::string* replay = nullptr;
  };
  // The frames of a key's replays still queued, and where the last of them
  // began.
  struct Waiting {
    uint64_t since = 0;
    std::size_t frames = 0;
  };

  void Open() {
    try {
      handler_ = make_(this->shared_from_this());
    } catch (const std::bad_alloc&) {
    }
    make_ = nullptr;
    if (!handler_) return CloseSocket();
    ws_.control_callback(
        [this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
          if (kind == boost::beast::websocket::frame_type::pong) ArmReadDeadline();
        });
    ArmReadDeadline();
    ArmPing();
    if (limits_.auth_deadline.count() > 0 && !authenticated_) {
      auth_timer_.expires_after(limits_.auth_deadline);
      auth_timer_.async_wait([self = this->shared_from_this()](boost::beast::error_code ec) {
        if (ec || self->authenticated_) return;
        self->BeginClose({boost::beast::websocket::close_code::policy_error,
                          "authentication timeout"});
      });
    }
    Read();
    // Known to the server's stop from now on; one already under way sends
    // this live session away at once.
    live_id_ = live_.Add([weak = this->weak_from_this()] {
      if (auto self = weak.lock()) {
        boost::asio::post(self->ws_.get_executor(), [self] { self->GoAway(); });
      }
    });
    if (!live_id_) GoAway();
  }

  // The server is stopping: a close frame with 1001.
  void GoAway() {
    BeginClose({boost::beast::websocket::close_code::going_away, "server shutting down"});
  }

  // Reads the next message, unless the client has not taken its replies:
  // then reading waits for the writes to bring them back within their bound.
  // Meanwhile the client's pongs are not read, so its read deadline waits
  // too; the write bound watches the client instead.
  void ReadOrPause() {
    if (!closing_ && reply_bytes_ > limits_.reply_queue_bytes) {
      read_paused_ = true;
      read_timer_.cancel();
      return;
    }
    Read();
  }

  void Resume() {
    if (!read_paused_ || finished_) return;
    read_paused_ = false;
    ArmReadDeadline();
    Read();
  }

  void Read() {
    if (finished_) return;
    buffer_.clear();
    ws_.async_read(buffer_,
                   [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t) {
                     // A message read just before the live session ended goes
                     // unhandled: its handler may have been told already.
                     if (ec || self->finished_) return self->Finish();
                     self->Handle();
                   });
  }

  // The message goes to the handler on a worker; the next read starts when
  // it returns, so messages are handled one at a time, in order.
  void Handle() {
    // A closing or refused live session takes no more messages; the read loop
    // goes on for the client's close frame.
    if (closing_ || refused_) return Read();
    auto data = buffer_.cdata();
    std::string msg(static_cast<const char*>(data.data()), data.size());
    buffer_.clear();
    // A large message's room is given back; a small one's is kept for the next.
    if (buffer_.capacity() > kKeptReadBytes) buffer_.shrink_to_fit();
    bool posted = false;
    try {
      posted = pool_.Post([self = this->shared_from_this(), msg = std::move(msg)] {
        self->handler_->OnMessage(msg);
        // Behind the replies the handler queued.
        boost::asio::post(self->ws_.get_executor(), [self] {
          self->handling_ = false;
          if (self->finished_) return self->TellClosed();
          self->ReadOrPause();
        });
      });
    } catch (const std::bad_alloc&) {
    }
    if (posted) {
      handling_ = true;
    } else {
      Finish();
    }
  }

  // Ends the live session. The handler is told once the message it may be
  // handling is done.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    CloseSocket();
    read_timer_.cancel();
    ping_timer_.cancel();
    auth_timer_.cancel();
    write_timer_.cancel();
    if (!handling_) TellClosed();
  }

  // Tells the handler, on a worker, that the live session ended.
  void TellClosed() {
    if (!handler_) return;
    bool posted = false;
    try {
      posted = pool_.Post([self = this->shared_from_this()] {
        auto h = std::move(self->handler_);
        h->OnClose();
      });
    } catch (const std::bad_alloc&) {
    }
    if (!posted) std::exchange(handler_, nullptr)->OnClose();
  }

  void CloseSocket() {
    boost::beast::error_code ec;
    auto& sock = boost::beast::get_lowest_layer(ws_).socket();
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void ArmReadDeadline() {
    read_timer_.expires_after(limits_.read_deadline);
    read_timer_.async_wait([self = this->shared_from_this()](boost::beast::error_code ec) {
      // A pong may have moved the deadline after this wait fired.
      if (ec || self->read_timer_.expiry() > Clock::now()) return;
      self->CloseSocket();
    });
  }

  void ArmPing() {
    if (limits_.ping_period.count() <= 0) return;
    ping_timer_.expires_after(limits_.ping_period);
    ping_timer_.async_wait([self = this->shared_from_this()](boost::beast::error_code ec) {
      if (ec || self->finished_ || self->closing_) return;
      Out ping;
      ping.kind = Out::Kind::kPing;
      ping.at = Clock::now();
      self->Enqueue(std::move(ping));
      self->ArmPing();
    });
  }

  void Post(Message m, bool pushed) {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this(), m = std::move(m),
                                           pushed, at = Clock::now()]() mutable {
      Out out;
      out.data = std::move(m);
      out.pushed = pushed;
      out.at = at;
      self->Enqueue(std::move(out));
    });
  }

  void Enqueue(Out out) {
    if (finished_ || closing_ || refused_) return;
    if (out.pushed) {
      const int64_t bytes = static_cast<int64_t>(out.data->size());
      const Clock::time_point oldest = pushed_at_.empty() ? out.at : pushed_at_.front();
      if (pushed_bytes_ + bytes > limits_.send_queue_bytes ||
          Clock::now() - oldest > limits_.send_age) {
        return TooSlow();
      }
      pushed_bytes_ += bytes;
      pushed_at_.push_back(out.at);
    } else if (out.data) {
      out.reply_cost = static_cast<int64_t>(out.data->size()) + kReplyOverhead;
      reply_bytes_ += out.reply_cost;
    }
    queue_.push_back(std::move(out));
    if (!writing_) StartWrite();
  }

  // A replay asked for again while the last one still waits adds nothing
  // (see WebSocket::Replay): a client that subscribes again and again
  // without reading holds one replay, not one per subscribe.
  void EnqueueReplay(std::string key, uint64_t since, std::vector<Message> frames) {
    if (finished_ || closing_ || refused_ || frames.empty()) return;
    auto [it, added] = replays_.try_emplace(std::move(key));
    if (!added && since >= it->second.since) return;
    it->second.since = since;
    it->second.frames += frames.size();
    for (Message& f : frames) {
      Out out;
      out.data = std::move(f);
      out.at = Clock::now();
      out.replay = &it->first;
      Enqueue(std::move(out));
    }
  }

  // Takes `out`, leaving the queue, out of the counts.
  void Forget(Out& out, bool oldest) {
    if (out.pushed) {
      pushed_bytes_ -= static_cast<int64_t>(out.data->size());
      if (oldest) {
        pushed_at_.pop_front();
      } else {
        pushed_at_.pop_back();
      }
    }
    reply_bytes_ -= out.reply_cost;
    if (out.replay != nullptr) {
      auto it = replays_.find(*out.replay);
      if (--it->second.frames == 0) replays_.erase(it);
    }
    out.pushed = false;
    out.reply_cost = 0;
    out.replay = nullptr;
  }

  // Drops what is queued behind the first `keep` entries.
  void DropQueued(std::size_t keep) {
    while (queue_.size() > keep) {
      Forget(queue_.back(), false);
      queue_.pop_back();
    }
  }

  void StartWrite() {
    if (queue_.empty() || finished_) return;
    const Out& w = queue_.front();
    if (w.kind == Out::Kind::kClose) {
      std::string reason = *w.data;
      return BeginClose({boost::beast::websocket::close_code::policy_error, std::move(reason)});
    }
    writing_ = true;
    ArmWriteTimer(limits_.send_age);
    auto done = [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t = 0) {
      self->FinishWrite(ec);
    };
    if (w.kind == Out::Kind::kMessage) {
      ws_.async_write(boost::asio::buffer(*w.data), std::move(done));
    } else {
      ws_.async_ping({}, std::move(done));
    }
  }

  void FinishWrite(boost::beast::error_code ec) {
    writing_ = false;
    write_timer_.cancel();
    if (ec) return Finish();
    if (!queue_.empty()) {
      Forget(queue_.front(), true);
      queue_.pop_front();
    }
    if (close_after_write_) return WriteClose();
    if (read_paused_ && reply_bytes_ <= limits_.reply_queue_bytes) Resume();
    StartWrite();
  }

  // One write may take the send age; past it the client is not reading and
  // the connection is cut.
  void ArmWriteTimer(Clock::duration bound) {
    write_timer_.expires_after(bound);
    write_timer_.async_wait([self = this->shared_from_this()](boost::beast::error_code ec) {
      if (ec || self->finished_) return;
      if (!self->closing_) {
        self->closing_ = true;
        self->slow_.fetch_add(1, std::memory_order_relaxed);
      }
      self->CloseSocket();
    });
  }

  void TooSlow() {
    slow_.fetch_add(1, std::memory_order_relaxed);
    BeginClose({boost::beast::websocket::close_code::policy_error, "too slow"});
  }

  // Starts the closing handshake once the write in flight (if any) is done;
  // what was queued behind it is dropped. The read loop goes on until the
  // client's close frame or the end of the connection.
  void BeginClose(boost::beast::websocket::close_reason reason) {
    if (closing_ || finished_) return;
    closing_ = true;
    close_reason_ = std::move(reason);
    // The write in flight still uses its message.
    DropQueued(writing_ ? 1 : 0);
    Resume();
    if (writing_) {
      close_after_write_ = true;
      // The client is too slow already: it gets a moment, not the whole
      // bound, to take the rest of that write.
      ArmWriteTimer(std::min<Clock::duration>(limits_.send_age, kCloseGrace));
      return;
    }
    WriteClose();
  }

  void WriteClose() {
    close_after_write_ = false;
    DropQueued(0);
    writing_ = true;
    ArmWriteTimer(std::min<Clock::duration>(limits_.send_age, kCloseGrace));
    ws_.async_close(close_reason_, [self = this->shared_from_this()](boost::beast::error_code) {
      self->writing_ = false;
      self->write_timer_.cancel();
    });
  }

  boost::beast::websocket::stream<Stream, false> ws_;
  PushQueue& push_queue_;
  ConnectionGate::Ticket ticket_;
  WorkerPool& pool_;
  std::atomic<uint64_t>& slow_;
  LiveSessions& live_;
  std::optional<uint64_t> live_id_;
  WebSocketFactory make_;
  const WebSocketLimits limits_;
  Request req_;
  boost::asio::steady_timer read_timer_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer auth_timer_;
  boost::asio::steady_timer write_timer_;
  boost::beast::flat_buffer buffer_;
  // Set on the strand once the handshake is done; moved out by the job
  // that tells it the live session ended.
  std::shared_ptr<WebSocketHandler> handler_;
  std::deque<Out> queue_;
  // The pushed messages queued (the one being written included): their
  // bytes and, oldest first, when each was pushed.
  int64_t pushed_bytes_ = 0;
  std::deque<Clock::time_point> pushed_at_;
  // What the replies queued cost (the one being written included).
  int64_t reply_bytes_ = 0;
  // The replays with frames still queued, by key.
  std::unordered_map<std::string, Waiting> replays_;
  boost::beast::websocket::close_reason close_reason_;
  bool writing_ = false;
  bool closing_ = false;
  bool close_after_write_ = false;
  bool authenticated_ = false;
  bool handling_ = false;     // a message is with the handler
  bool read_paused_ = false;  // no read pending until the replies are taken
  bool refused_ = false;      // a close frame is queued (Refuse)
  bool finished_ = false;
};

}  // namespace kavro::http

#endif  // KAVRO_HTTP_LIVE_SESSION_H_
