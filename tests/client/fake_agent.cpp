/*
 * Runs a WebSocket server on a loopback address with a kernel-chosen port, and serves every
 * connection from one io_context thread. Impl owns the acceptor, the set of live Connection
 * objects and the recorded pane changes, and only that thread touches them; the public FakeAgent
 * methods hand work to it through OnLoop and wait for it to finish. Each Connection reads one
 * message at a time and passes it to Impl::Handle. Handle answers auth, ping, subscribe and input
 * messages with fixed JSON events and records what it saw in Stats under a mutex, so the test
 * thread can read stats() at any time. Outgoing text is queued per connection, so only one write
 * is in flight at a time.
 */
#include "fake_agent.h"

#include <deque>
#include <set>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

namespace kavro::testing {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
using tcp = net::ip::tcp;

namespace {

// Builds one "output" event as a single line with a fixed ts, ending in a newline so it has the
// same shape as the line-terminated events a real message carries.
std::string OutputEvent(const std::string& pane, uint64_t seq, bool full, const std::string& data) {
  json::object payload{{"data", data}, {"seq", seq}, {"full", full}};
  json::object ev{{"type", "output"}, {"ts", "2025-03-01T10:00:00Z"}, {"session_id", pane},
                  {"payload", payload}};
  return json::serialize(ev) + "\n";
}

}  // namespace

class FakeAgent::Impl {
 public:
  // One pane update, kept in changes_ so that it can be replayed to anyone who subscribes later.
  struct Change {
    std::string pane;
    uint64_t seq;
    bool full;
    std::string data;
  };

  // Owned through shared_ptr: connections_ holds one reference, and each pending async handler
  // holds another through `self`, so the object outlives any operation still in progress.
  class Connection : public std::enable_shared_from_this<Connection> {
   public:
    Connection(Impl* agent, tcp::socket socket) : agent_(agent), ws_(std::move(socket)) {}

    void Start() {
      // Counts WebSocket pong control frames, which are separate from the JSON "ping"/"pong"
      // messages counted in Handle.
      ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
        if (kind == websocket::frame_type::pong) agent_->Count([](Stats& s) { ++s.pong_frames; });
      });
      // The connections counter goes up only after the WebSocket handshake completes; reading
      // starts only then.
      ws_.async_accept([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) return;
        self->agent_->Count([](Stats& s) { ++s.connections; });
        self->Read();
      });
    }

    // Must run on the I/O thread. A write starts only when the queue was empty, because a Beast
    // stream allows one outstanding async_write; otherwise the completion handler of the current
    // write picks up the next entry.
    void Send(std::string text) {
      queue_.push_back(std::move(text));
      if (queue_.size() == 1) WriteNext();
    }

    // Shuts down and closes the TCP socket without a WebSocket close frame, ignoring errors. The
    // pending async_read then fails, and that failure removes the connection from connections_.
    void Close() {
      boost::system::error_code ec;
      ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      ws_.next_layer().close(ec);
    }

    // Pane ids this connection has subscribed to; AddOutput checks this set to decide which
    // connections get a live change.
    std::set<std::string> subscribed;

   private:
    // The buffer points into queue_.front(), which stays in the deque until the handler pops it.
    // push_back on a deque keeps references to existing elements valid, so Sends made during the
    // write do not move the string being written.
    void WriteNext() {
      ws_.text(true);
      ws_.async_write(net::buffer(queue_.front()),
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        self->queue_.pop_front();
                        if (!ec && !self->queue_.empty()) self->WriteNext();
                      });
    }

    // On a read error the connection erases itself from connections_. This is how Close and Cut
    // end a connection, and how ~Impl lets run() return. Otherwise the message is copied out and
    // the buffer emptied, so the next read starts clean. Handle runs before the read is re-armed.
    void Read() {
      ws_.async_read(buffer_, [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (ec) {
          self->agent_->connections_.erase(self);
          return;
        }
        std::string text = boost::beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        self->agent_->Handle(self, text);
        self->Read();
      });
    }

    Impl* agent_;
    websocket::stream<tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
  };

  // Binding port 0 lets the kernel pick a free port, which is then read back. Accept is queued
  // before the thread starts, so run() has pending work and does not return at once.
  explicit Impl(Options opts) : opts_(opts), acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Closing is posted to the I/O thread because only that thread may touch the acceptor and the
  // connections. join() returns once run() has no handlers left.
  ~Impl() {
    net::post(ioc_, [this] {
      acceptor_.close();
      for (auto& s : connections_) s->Close();
    });
    // The connections end as their reads fail; then run() returns.
    thread_.join();
  }

  // Every Stats update goes through mu_, so that stats() on the test thread sees a consistent
  // copy.
  template <class F>
  void Count(F f) {
    std::lock_guard<std::mutex> lock(mu_);
    f(stats_);
  }

  // Runs `f` on the I/O thread and waits for it.
  template <class F>
  void OnLoop(F f) {
    // Must not be called from the I/O thread itself: the posted lambda could never run while that
    // thread waits here. Capturing by reference is enough because this function does not return
    // until `done` is set.
    std::promise<void> done;
    net::post(ioc_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Re-arms itself after each accepted socket. An error, such as the acceptor closed by ~Impl,
  // ends the chain.
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      auto s = std::make_shared<Connection>(this, std::move(socket));
      connections_.insert(s);
      s->Start();
      Accept();
    });
  }

  // Messages that are not JSON objects are ignored, and a missing or non-object payload is read as
  // an empty object, so str() then yields "".
  void Handle(const std::shared_ptr<Connection>& s, const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return;
    const json::object& msg = v.as_object();
    std::string type = msg.contains("type") ? std::string(msg.at("type").as_string()) : "";
    const json::object empty;
    const json::object& payload =
        msg.contains("payload") && msg.at("payload").is_object() ? msg.at("payload").as_object()
                                                                 : empty;
    auto str = [&](const char* key) {
      return payload.contains(key) ? std::string(payload.at(key).as_string()) : std::string();
    };
    if (type == "auth") {
      Count([&](Stats& st) { st.auth_ids.push_back(str("device_id")); });
      // refused_auths below zero refuses every auth; otherwise the first N are refused, counted
      // across all connections. For example, with 2, the first two auths get auth_error plus
      // status, and the third gets auth_ok plus an empty session_list.
      if (opts_.refused_auths < 0 || refused_ < opts_.refused_auths) {
        ++refused_;
        std::string code;
        // The auth_error carries a payload only when refusal_code is non-empty.
        if (!opts_.refusal_code.empty()) {
          code = ",\"payload\":{\"code\":\"" + opts_.refusal_code + "\"}";
        }
        s->Send("{\"type\":\"auth_error\",\"ts\":\"t\"" + code + "}\n");
        s->Send("{\"type\":\"status\",\"ts\":\"t\",\"payload\":{\"reason\":\"" +
                opts_.refusal_reason + "\",\"state\":\"blocked\"}}\n");
      } else {
        s->Send("{\"type\":\"auth_ok\",\"ts\":\"t\"}\n");
        s->Send("{\"type\":\"session_list\",\"ts\":\"t\",\"payload\":[]}\n");
      }
    } else if (type == "ping") {
      Count([](Stats& st) { ++st.ping_messages; });
      // The ping is counted even when answer_pings is false, so a test can see pings that went
      // unanswered.
      if (opts_.answer_pings) s->Send("{\"type\":\"pong\",\"ts\":\"t\"}\n");
    } else if (type == "subscribe") {
      std::string pane = str("session_id");
      uint64_t from = payload.at("from_seq").to_number<uint64_t>();
      const auto styled = payload.if_contains("styled");
      const bool is_styled = styled != nullptr && styled->is_bool() && styled->as_bool();
      Count([&](Stats& st) {
        st.subscribed_from.push_back(from);
        st.subscribed_styled.push_back(is_styled);
      });
      s->subscribed.insert(pane);
      // Only changes of this pane with seq above from_seq are replayed, in the order they were
      // added. With recorded seqs 1, 2 and 3 and from_seq 2, only seq 3 is sent; from_seq 0
      // replays all of them.
      for (const Change& c : changes_) {
        if (c.pane == pane && c.seq > from) s->Send(OutputEvent(c.pane, c.seq, c.full, c.data));
      }
    } else if (type == "input") {
      std::string data = str("data");
      Count([&](Stats& st) { st.inputs.push_back(data); });
      // rfind at position 0 is a prefix test: only input starting with "rm " gets a
      // command_blocked reply, and it is recorded in inputs either way.
      if (data.rfind("rm ", 0) == 0) {
        json::object p{{"command", data}, {"rule", "denylist"}};
        json::object ev{{"type", "command_blocked"}, {"ts", "t"},
                        {"session_id", str("session_id")}, {"payload", p}};
        s->Send(json::serialize(ev) + "\n");
      }
    }
  }

  Options opts_;
  int refused_ = 0;  // "auth" messages refused so far (I/O thread)
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  // Holds each connection from accept until its read fails.
  std::set<std::shared_ptr<Connection>> connections_;
  // Every change ever added, in order, with no trimming, so any later subscription can replay it.
  std::vector<Change> changes_;
  // Guards stats_ only; the other fields belong to the I/O thread.
  mutable std::mutex mu_;
  Stats stats_;
  std::thread thread_;
};

// The server is already accepting when construction returns, so port() is usable at once.
FakeAgent::FakeAgent(Options opts) : impl_(std::make_unique<Impl>(opts)) {}
FakeAgent::~FakeAgent() = default;

// port_ is set once in Impl's constructor, before the thread starts, and never changes, so it is
// read without a lock.
int FakeAgent::port() const { return impl_->port_; }

// The change is recorded before it is sent, so a subscribe handled afterwards on the I/O thread
// replays it. Capturing the arguments by reference holds because OnLoop waits for the lambda to
// finish.
void FakeAgent::AddOutput(const std::string& pane, uint64_t seq, bool full,
                          const std::string& data) {
  impl_->OnLoop([&] {
    impl_->changes_.push_back({pane, seq, full, data});
    for (auto& s : impl_->connections_) {
      if (s->subscribed.count(pane) != 0) s->Send(OutputEvent(pane, seq, full, data));
    }
  });
}

// Goes to every connection, whether or not it has authenticated or subscribed.
void FakeAgent::Broadcast(const std::string& event) {
  impl_->OnLoop([&] {
    for (auto& s : impl_->connections_) s->Send(event);
  });
}

// Each cut connection removes itself once its read fails, so the server keeps accepting new
// connections afterwards.
void FakeAgent::Cut() {
  impl_->OnLoop([&] {
    for (auto& s : impl_->connections_) s->Close();
  });
}

// Returns a copy taken under the lock, so later updates do not change what the caller holds.
FakeAgent::Stats FakeAgent::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->stats_;
}

}  // namespace kavro::testing
