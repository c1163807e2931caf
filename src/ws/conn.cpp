// The /ws handler and the WebSocket session behind it.
//
// Threads: the request's own thread admits the client, performs the upgrade
// and then runs the session (reads, message handling, replies). After the
// upgrade one I/O thread per connection runs the connection's io_context and
// is the only thread that touches the Beast stream: a read or a write from
// any other thread is posted to it and waited for. Two timers bound the
// session: the read deadline, moved only by pong frames, and the write
// deadline armed for each write; either closes the socket, which fails every
// pending operation and so ends the session.
#include "ws/conn.h"

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <initializer_list>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "audit/logger.h"
#include "audit/throttle.h"
#include "auth/store.h"
#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/mutex.h"
#include "metrics/metrics.h"
#include "policy/policy.h"
#include "server/guesslimit.h"
#include "server/netaddr.h"
#include "tmux/tmux.h"
#include "ws/hub.h"

namespace kavro::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace websocket = boost::beast::websocket;
using common::Error;
using common::Status;

// The largest client message; a longer one fails the read and Beast answers
// with a close frame carrying 1009.
constexpr std::size_t kMaxMessage = 1 << 20;

// ---------------------------------------------------------------------------
// The WebSocket connection as a Link: blocking reads and writes on an
// upgraded connection, callable from any thread while the connection's I/O
// thread does the work.

template <class Stream>
class wsLink final : public Link {
 public:
  using Clock = std::chrono::steady_clock;

  wsLink(std::unique_ptr<asio::io_context> ioc, Stream&& stream, SessionTimings timings)
      : ioc_(std::move(ioc)),
        ws_(std::move(stream)),
        timings_(timings),
        readTimer_(*ioc_),
        writeTimer_(*ioc_),
        pingTimer_(*ioc_) {}

  ~wsLink() override {
    if (io_.joinable()) Shutdown();
  }

  // The handshake, driven on the calling thread before the I/O thread runs.
  beast::error_code Accept(const http::request<http::string_body>& req) {
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      // A wrong version is a malformed handshake like any other.
      if (res.result() == http::status::upgrade_required) {
        res.result(http::status::bad_request);
      }
    }));
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
    ws_.text(true);
    beast::error_code result;
    bool done = false;
    ws_.async_accept(req, [&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    ioc_->restart();
    // run_one, not run: a failed accept may leave a timer behind.
    while (!done && ioc_->run_one() > 0) {
    }
    if (!done) result = asio::error::operation_aborted;
    return result;
  }

  // Arms the read deadline and the ping timer and starts the I/O thread.
  void Start() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) armReadDeadline();
    });
    armReadDeadline();
    armPing();
    ioc_->restart();
    work_.emplace(ioc_->get_executor());
    io_ = std::thread([this] { ioc_->run(); });
  }

  beast::error_code Read(std::string_view& msg) override {
    // The promise is shared with the handler: the waiter may wake and return
    // while set_value is still running on the I/O thread.
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    asio::post(*ioc_, [this, done] {
      rdBuf_.clear();
      ws_.async_read(rdBuf_, [done](beast::error_code ec, std::size_t) { done->set_value(ec); });
    });
    beast::error_code ec = result.get();
    auto data = rdBuf_.cdata();
    msg = std::string_view(static_cast<const char*>(data.data()), data.size());
    return ec;
  }

  beast::error_code Write(const std::string& data) override {
    if (stopped_.load()) return asio::error::not_connected;
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto result = done->get_future();
    asio::post(*ioc_, [this, &data, done] {
      enqueue(&data, [done](beast::error_code ec) { done->set_value(ec); });
    });
    return result.get();
  }

  void Close() override {
    asio::post(*ioc_, [this] { closeSocket(); });
  }

  void Shutdown() override {
    if (!io_.joinable()) {
      closeSocket();
      return;
    }
    asio::post(*ioc_, [this] {
      stopping_ = true;
      closeSocket();
      readTimer_.cancel();
      writeTimer_.cancel();
      pingTimer_.cancel();
    });
    work_.reset();
    io_.join();
    stopped_ = true;
  }

 private:
  // One queued write: a text message, or a ping frame when `data` is null.
  struct pendingWrite {
    const std::string* data;
    std::function<void(beast::error_code)> done;
  };

  // Everything below runs on the I/O thread (or before it starts).

  void closeSocket() { beast::get_lowest_layer(ws_).close(); }

  void armReadDeadline() {
    readTimer_.expires_after(timings_.readDeadline);
    readTimer_.async_wait([this](beast::error_code ec) {
      // A pong may have moved the deadline after this wait fired.
      if (ec || stopping_ || readTimer_.expiry() > Clock::now()) return;
      closeSocket();
    });
  }

  void armPing() {
    if (timings_.pingPeriod.count() <= 0) return;
    pingTimer_.expires_after(timings_.pingPeriod);
    pingTimer_.async_wait([this](beast::error_code ec) {
      if (ec || stopping_) return;
      enqueue(nullptr, [this](beast::error_code ec) {
        if (ec && !stopping_) common::Logf("ws send failed: {}", ec.message());
      });
      armPing();
    });
  }

  // Pings and messages share one queue so that at most one write is ever
  // pending on the stream.
  void enqueue(const std::string* data, std::function<void(beast::error_code)> done) {
    writes_.push_back({data, std::move(done)});
    if (!writing_) startWrite();
  }

  void startWrite() {
    if (writes_.empty()) return;
    writing_ = true;
    writeTimer_.expires_after(timings_.writeBound);
    writeTimer_.async_wait([this](beast::error_code ec) {
      if (ec || !writing_ || writeTimer_.expiry() > Clock::now()) return;
      closeSocket();
    });
    auto finished = [this](beast::error_code ec, std::size_t = 0) { finishWrite(ec); };
    const pendingWrite& w = writes_.front();
    if (w.data) {
      ws_.async_write(asio::buffer(*w.data), finished);
    } else {
      ws_.async_ping({}, finished);
    }
  }

  void finishWrite(beast::error_code ec) {
    writing_ = false;
    writeTimer_.cancel();
    pendingWrite w = std::move(writes_.front());
    writes_.pop_front();
    w.done(ec);
    startWrite();
  }

  // Declared first: the stream and the timers are bound to it.
  std::unique_ptr<asio::io_context> ioc_;
  websocket::stream<Stream, false> ws_;
  const SessionTimings timings_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer pingTimer_;
  beast::flat_buffer rdBuf_;
  std::deque<pendingWrite> writes_;
  bool writing_ = false;
  bool stopping_ = false;
  std::atomic<bool> stopped_{false};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_;
};

// The two kinds of connection the HTTP server hands over.
template class wsLink<server::PlainStream>;
template class wsLink<server::TlsStream>;

// ---------------------------------------------------------------------------
// Lenient decoding of client messages: the message is one JSON value; an
// object's keys are matched to the record's fields without regard to letter
// case, later keys overriding earlier ones; unknown keys are ignored; null
// leaves a field (or the whole record) at its zero value; a value of the
// wrong JSON type fails the decoding.

// A field of a record and where its value goes.
struct field {
  std::string_view key;
  std::variant<std::string*, int64_t*, uint64_t*, const json::value**> target;
};

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<Error> assignField(const field& f, const json::value& v, std::string_view record) {
  auto mismatch = [&](std::string_view type) {
    return Error::New(fmt::format("cannot unmarshal {} into {}.{} of type {}", kindName(v),
                                  record, f.key, type));
  };
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return mismatch("string");
    (*s)->assign(v.get_string().data(), v.get_string().size());
  } else if (auto* i = std::get_if<int64_t*>(&f.target)) {
    if (v.is_null()) return std::nullopt;
    // Only integral literals that fit; 1.0 and 1e3 are not integers here.
    if (!v.is_int64()) return mismatch("int");
    **i = v.get_int64();
  } else if (auto* u = std::get_if<uint64_t*>(&f.target)) {
    if (v.is_null()) return std::nullopt;
    if (v.is_uint64()) {
      **u = v.get_uint64();
    } else if (v.is_int64() && v.get_int64() >= 0) {
      **u = static_cast<uint64_t>(v.get_int64());
    } else {
      return mismatch("uint64");
    }
  } else {
    // Raw: any value, null included, kept for later decoding.
    *std::get<const json::value**>(f.target) = &v;
  }
  return std::nullopt;
}

Status decodeRecord(const json::value& v, std::string_view record,
                    std::initializer_list<field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Error::New(fmt::format("cannot unmarshal {} into {}", kindName(v), record));
  }
  std::optional<Error> first;
  for (const auto& member : v.get_object()) {
    for (const field& f : fields) {
      if (!equalFold(member.key(), f.key)) continue;
      auto err = assignField(f, member.value(), record);
      if (err && !first) first = std::move(err);
      break;
    }
  }
  if (first) return *first;
  return {};
}

// A payload kept raw until the message type is known. A message without one
// fails like an empty text would.
Status decodePayload(const json::value* raw, std::string_view record,
                     std::initializer_list<field> fields) {
  if (!raw) {
    auto empty = common::ParseJsonValue(std::string_view{});
    if (!empty) return empty.error();
    return Error::New("unexpected end of JSON input");
  }
  return decodeRecord(*raw, record, fields);
}

// ---------------------------------------------------------------------------
// The session.

class Conn final : public Session {
 public:
  Conn(std::unique_ptr<Link> ws, Hub& hub, auth::Store& authStore, const policy::Engine& policy,
       audit::Logger* audit, metrics::Collector* metrics, std::string clientAddress,
       AuthGuards guards)
      : ws_(std::move(ws)),
        hub_(hub),
        authStore_(authStore),
        policy_(policy),
        audit_(audit),
        metrics_(metrics),
        clientAddress_(std::move(clientAddress)),
        guards_(guards) {}

  // The session run: from the upgraded connection until a read fails.
  void Run() {
    if (metrics_) {
      metrics_->IncWSTotal();
      metrics_->IncWSCurrent(1);
    }
    hub_.Register(this);
    struct teardown {
      Conn& c;
      ~teardown() {
        if (c.metrics_) {
          c.metrics_->IncWSCurrent(-1);
          c.metrics_->IncWSDisconnects();
        }
        c.hub_.Unregister(&c);
        c.ws_->Shutdown();
      }
    } guard{*this};
    for (;;) {
      std::string_view msg;
      if (ws_->Read(msg)) return;
      if (Status st = handleIncoming(msg); !st) {
        std::string payload;
        common::JsonWriter(payload)
            .BeginObject()
            .Key("reason")
            .String(st.error().message())
            .Key("state")
            .String("blocked")
            .EndObject();
        Send({"status", now(), "", std::move(payload)});
      }
    }
  }

  void SendFrame(const Frame& frame) override EXCLUDES(sendMu_) {
    common::MutexLock lock(sendMu_);
    if (beast::error_code ec = ws_->Write(*frame)) {
      common::Logf("ws send failed: {}", ec.message());
    }
  }

  std::string DeviceID() const override EXCLUDES(idMu_) {
    common::MutexLock lock(idMu_);
    return deviceID_;
  }

  void Close() override { ws_->Close(); }

 private:
  void Send(const Event& e) { SendFrame(encodeEvent(e)); }

  void writeAudit(audit::Entry e) {
    if (metrics_) metrics_->IncAuditEvent(e.Source, e.Action, e.Result);
    if (audit_) audit_->Write(std::move(e));
  }

  // A failed "auth" goes through the throttle: maybe a summary first, maybe
  // nothing at all.
  void writeFailureAudit(audit::Entry e) {
    if (guards_.failureAudit == nullptr) {
      writeAudit(std::move(e));
      return;
    }
    std::vector<audit::Entry> out = guards_.failureAudit->Failure(clientAddress_, std::move(e));
    if (out.empty() && metrics_) metrics_->IncAuditSuppressed();
    for (audit::Entry& x : out) writeAudit(std::move(x));
  }

  Status handleIncoming(std::string_view data) {
    auto doc = common::ParseJsonValue(data);
    if (!doc) return doc.error();
    std::string type, sessionID;
    const json::value* payload = nullptr;
    if (Status st = decodeRecord(*doc, "incoming",
                                 {{"type", &type}, {"session_id", &sessionID}, {"payload", &payload}});
        !st) {
      return st;
    }
    if (type == "auth") return handleAuth(payload);
    if (type == "ping") {
      Send({"pong", now(), "", ""});
      return {};
    }
    if (type != "input" && type != "resize" && type != "subscribe") return {};
    if (!authed_) return Error::New("not authenticated");
    if (type == "input") return handleInput(payload);
    if (type == "resize") {
      std::string pane;
      int64_t cols = 0, rows = 0;
      if (Status st = decodePayload(payload, "resizePayload",
                                    {{"session_id", &pane}, {"cols", &cols}, {"rows", &rows}});
          !st) {
        return st;
      }
      return tmux::ResizePane(pane, cols, rows);
    }
    std::string pane;
    uint64_t fromSeq = 0;
    if (Status st = decodePayload(payload, "subscribePayload",
                                  {{"session_id", &pane}, {"from_seq", &fromSeq}});
        !st) {
      return st;
    }
    return hub_.Subscribe(this, pane, fromSeq);
  }

  Status handleInput(const json::value* payload) {
    std::string pane, data;
    if (Status st = decodePayload(payload, "inputPayload", {{"session_id", &pane}, {"data", &data}});
        !st) {
      return st;
    }
    audit::Entry entry = wsEntry("input", DeviceID());
    entry.SessionID = pane;
    entry.Command = data;
    policy::Decision d = policy_.Evaluate(data, false);
    if (!d.Allowed) {
      if (metrics_) metrics_->IncCommandsBlocked();
      entry.Result = "blocked";
      entry.Rule = d.Rule;
      writeAudit(std::move(entry));
      std::string body;
      common::JsonWriter(body)
          .BeginObject()
          .Key("command")
          .String(data)
          .Key("rule")
          .String(d.Rule)
          .EndObject();
      Send({"command_blocked", now(), pane, std::move(body)});
      return {};
    }
    if (Status st = tmux::SendInput(pane, data); !st) {
      entry.Result = "error";
      entry.Error = st.error().message();
      writeAudit(std::move(entry));
      return st;
    }
    if (metrics_) metrics_->IncCommandsSent();
    entry.Result = "sent";
    writeAudit(std::move(entry));
    return {};
  }

  Status handleAuth(const json::value* payload) {
    std::string deviceID, token;
    if (Status st = decodePayload(payload, "authPayload",
                                  {{"device_id", &deviceID}, {"device_token", &token}});
        !st) {
      return st;
    }
    audit::Entry entry = wsEntry("auth", deviceID);
    // Past the limit the credential is not looked at: a guess gets no answer.
    if (guards_.guesses != nullptr && guards_.guesses->Refused(clientAddress_)) {
      if (metrics_) metrics_->IncAuthRateLimited();
      entry.Result = "failed";
      entry.Error = "too many attempts";
      writeFailureAudit(std::move(entry));
      Send({"auth_error", now(), "", ""});
      return Error::New("too many attempts");
    }
    if (!authStore_.Validate(deviceID, token)) {
      if (metrics_) {
        metrics_->IncWSAuthFailures();
        metrics_->IncDeviceAuthFailures();
      }
      if (guards_.guesses != nullptr) guards_.guesses->Failure(clientAddress_);
      entry.Result = "failed";
      writeFailureAudit(std::move(entry));
      Send({"auth_error", now(), "", ""});
      return Error::New("auth failed");
    }
    authed_ = true;
    {
      common::MutexLock lock(idMu_);
      deviceID_ = deviceID;
    }
    entry.Result = "ok";
    writeAudit(std::move(entry));
    Send({"auth_ok", now(), "", ""});
    auto panes = tmux::ListPanes();
    if (!panes) return {};
    std::string list;
    tmux::AppendPaneListJson(list, *panes);
    Send({"session_list", now(), "", std::move(list)});
    return {};
  }

  static audit::Entry wsEntry(std::string action, std::string deviceID) {
    audit::Entry e;
    e.Source = "ws";
    e.Action = std::move(action);
    e.DeviceID = std::move(deviceID);
    return e;
  }

  std::unique_ptr<Link> ws_;
  // Serialises every write: the reader's replies and the poller's output.
  common::Mutex sendMu_;
  Hub& hub_;
  auth::Store& authStore_;
  const policy::Engine& policy_;
  audit::Logger* const audit_;
  metrics::Collector* const metrics_;
  const std::string clientAddress_;
  const AuthGuards guards_;
  // Touched by the reader thread only.
  bool authed_ = false;
  // Written by the reader, read by the hub (CloseDevice) from other threads.
  mutable common::Mutex idMu_;
  std::string deviceID_ GUARDED_BY(idMu_);
};

// ---------------------------------------------------------------------------
// Admission.

struct sessionDeps {
  Hub& hub;
  auth::Store& authStore;
  const policy::Engine& policy;
  audit::Logger* audit;
  metrics::Collector* metrics;
  SessionTimings timings;
  AuthGuards guards;
};

void writePlain(server::ResponseWriter& w, int status, std::string_view body) {
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
}

// Upgrades the taken-over connection and runs the session on this thread.
template <class Stream>
void serveSession(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<Stream> stream,
                  const server::Request& r, const sessionDeps& d) {
  auto link = std::make_unique<wsLink<Stream>>(std::move(ioc), std::move(*stream), d.timings);
  // The moved-from stream is still bound to the io_context that the link now
  // owns; it must go before the link does.
  stream.reset();
  // Beast has answered a failed handshake itself; the connection just ends.
  if (link->Accept(r.msg)) return;
  link->Start();
  RunSession(std::move(link), d.hub, d.authStore, d.policy, d.audit, d.metrics,
             server::ClientAddressText(r), d.guards);
}

}  // namespace

void RunSession(std::unique_ptr<Link> link, Hub& hub, auth::Store& authStore,
                const policy::Engine& policy, audit::Logger* audit,
                metrics::Collector* metrics, std::string clientAddress, AuthGuards guards) {
  Conn conn(std::move(link), hub, authStore, policy, audit, metrics, std::move(clientAddress),
            guards);
  conn.Run();
}

server::Handler HandleWS(Hub& hub, auth::Store& authStore, const policy::Engine& policy,
                         audit::Logger* audit, metrics::Collector* metrics, Security security) {
  return HandleWS(hub, authStore, policy, audit, metrics, std::move(security), SessionTimings{});
}

server::Handler HandleWS(Hub& hub, auth::Store& authStore, const policy::Engine& policy,
                         audit::Logger* audit, metrics::Collector* metrics, Security security,
                         SessionTimings timings, AuthGuards guards) {
  sessionDeps deps{hub, authStore, policy, audit, metrics, timings, guards};
  return [deps, security = std::move(security)](server::ResponseWriter& w, server::Request& r) {
    if (!security.ipAllowed(r)) {
      writePlain(w, 403, "forbidden\n");
      return;
    }
    if (int status = upgradeRefusal(security, r)) {
      w.Header().set(http::field::sec_websocket_version, "13");
      writePlain(w, status,
                 std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n");
      return;
    }
    auto taken = w.Hijack();
    if (!taken) {
      writePlain(w, 500, "Internal Server Error\n");
      return;
    }
    server::HijackedConn& conn = **taken;
    std::visit(
        [&](auto& stream) { serveSession(std::move(conn.ioc), std::move(stream), r, deps); },
        conn.stream);
  };
}

}  // namespace kavro::ws
