// The /ws handler and the WebSocket session behind it.
//
// The HTTP layer runs the connection (handshake, reads, the send queue,
// timers) on its I/O threads and hands each client message to the session
// on a worker, one at a time; the session answers by queueing events, and
// the hub's live output is pushed into the same queue without waiting.
#include "ws/conn.h"

#include <initializer_list>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "actions/actions.h"
#include "audit/logger.h"
#include "audit/recorder.h"
#include "auth/store.h"
#include "common/error.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/log.h"
#include "common/mutex.h"
#include "metrics/metrics.h"
#include "auth/guesslimit.h"
#include "http/netaddr.h"
#include "tmux/tmux.h"
#include "ws/hub.h"

namespace kavro::ws {
namespace {

namespace bhttp = boost::beast::http;
namespace json = boost::json;
using common::Error;
using common::Status;

// ---------------------------------------------------------------------------
// Lenient decoding of client messages: the message is one JSON value, read
// into records by the rules of common::ReadRecord.

// A payload kept raw until the message type is known. A message without one
// fails like an empty text would.
Status decodePayload(const json::value* raw, std::string_view record,
                     std::initializer_list<common::RecordField> fields) {
  if (!raw) {
    auto empty = common::ParseJsonValue(std::string_view{});
    if (!empty) return empty.error();
    return Error::New("unexpected end of JSON input");
  }
  return common::ReadRecord(*raw, record, fields);
}

// ---------------------------------------------------------------------------
// The session.

// Failed "auth" messages after which a session is closed (1008): a client
// that keeps guessing must connect anew each time.
constexpr int kFailedAuthsPerSession = 5;

class Conn final : public Session, public http::WebSocketHandler {
 public:
  Conn(std::weak_ptr<http::WebSocket> ws, const SessionDeps& d, std::string clientAddress)
      : ws_(std::move(ws)),
        hub_(d.hub),
        tmux_(d.tmux),
        authStore_(d.authStore),
        actions_(d.actions),
        audit_(d.audit),
        metrics_(d.metrics),
        clientAddress_(std::move(clientAddress)),
        guards_(d.guards) {
    if (metrics_) {
      metrics_->IncWSTotal();
      metrics_->IncWSCurrent(1);
    }
    hub_.Register(this);
  }

  void OnMessage(std::string_view msg) override {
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
    // After the answers to the last failure; the session reads nothing more.
    if (failedAuths_ >= kFailedAuthsPerSession) {
      if (auto ws = ws_.lock()) ws->Refuse("too many failed attempts");
    }
  }

  void OnClose() override {
    if (metrics_) {
      metrics_->IncWSCurrent(-1);
      metrics_->IncWSDisconnects();
    }
    hub_.Unregister(this);
  }

  void SendLive(const Frame& frame) override {
    if (auto ws = ws_.lock()) ws->Push(frame);
  }

  void SendReplay(const std::string& pane, uint64_t fromSeq, std::vector<Frame> frames) override {
    if (auto ws = ws_.lock()) ws->Replay(pane, fromSeq, std::move(frames));
  }

  std::string DeviceID() const override EXCLUDES(idMu_) {
    common::MutexLock lock(idMu_);
    return deviceID_;
  }

  void Close() override {
    if (auto ws = ws_.lock()) ws->Close();
  }

 private:
  void Send(const Event& e) {
    if (auto ws = ws_.lock()) ws->Reply(encodeEvent(e));
  }

  Status handleIncoming(std::string_view data) {
    auto doc = common::ParseJsonValue(data);
    if (!doc) return doc.error();
    std::string type, sessionID;
    const json::value* payload = nullptr;
    if (Status st = common::ReadRecord(
            *doc, "incoming", {{"type", &type}, {"session_id", &sessionID}, {"payload", &payload}});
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
      return actions_.Resize(Who(), pane, cols, rows);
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
    Status st = actions_.Input(Who(), pane, data);
    // A policy refusal is answered with its verdict, not as a failed message.
    if (st || !st.error().Is(actions::Errc::kPolicyDenied)) return st;
    std::string body;
    common::JsonWriter(body)
        .BeginObject()
        .Key("command")
        .String(data)
        .Key("rule")
        .String(st.error().message())
        .EndObject();
    Send({"command_blocked", now(), pane, std::move(body)});
    return {};
  }

  // Who acts on a pane, for the action path.
  actions::Actor Who() const { return {"ws", DeviceID()}; }

  Status handleAuth(const json::value* payload) {
    std::string deviceID, token;
    if (Status st = decodePayload(payload, "authPayload",
                                  {{"device_id", &deviceID}, {"device_token", &token}});
        !st) {
      return st;
    }
    audit::Entry entry = wsEntry("auth", deviceID);
    // The credential is always looked at: a device token cannot be guessed,
    // and refusing an address past the limit would let strangers keep out
    // every device behind it (a NAT, a proxy, a tunnel).
    if (!authStore_.Validate(deviceID, token)) return refuseAuth(std::move(entry));
    authed_ = true;
    {
      common::MutexLock lock(idMu_);
      deviceID_ = deviceID;
    }
    if (auto ws = ws_.lock()) ws->Authenticated();
    entry.result = "ok";
    audit_.Write(std::move(entry));
    Send({"auth_ok", now(), "", ""});
    auto panes = tmux_.ListPanes();
    if (!panes) {
      // The device waits for its listing: tell it why none comes.
      std::string payload;
      common::JsonWriter(payload)
          .BeginObject()
          .Key("reason")
          .String(panes.error().message())
          .Key("state")
          .String("blocked")
          .Key("code")
          .String("tmux_error")
          .EndObject();
      Send({"status", now(), "", std::move(payload)});
      return {};
    }
    std::string list;
    tmux::AppendPaneListJson(list, *panes);
    Send({"session_list", now(), "", std::move(list)});
    return {};
  }

  // A failed "auth": counted and audited (thinned out); past the address's
  // limit it says so, and clients wait and try again rather than take their
  // credentials for revoked.
  Status refuseAuth(audit::Entry entry) {
    const bool limited = guards_.guesses != nullptr && guards_.guesses->Refused(clientAddress_);
    if (metrics_) {
      metrics_->IncWSAuthFailures();
      metrics_->IncDeviceAuthFailures();
      if (limited) metrics_->IncAuthRateLimited();
    }
    if (guards_.guesses != nullptr) guards_.guesses->Failure(clientAddress_);
    ++failedAuths_;
    entry.result = "failed";
    if (limited) entry.error = "too many attempts";
    audit_.WriteFailure(clientAddress_, std::move(entry));
    std::string payload;
    common::JsonWriter(payload)
        .BeginObject()
        .Key("code")
        .String(limited ? "rate_limited" : "invalid_credentials")
        .EndObject();
    Send({"auth_error", now(), "", std::move(payload)});
    return Error::New(limited ? "too many attempts" : "auth failed");
  }

  static audit::Entry wsEntry(std::string action, std::string deviceID) {
    audit::Entry e;
    e.source = "ws";
    e.action = std::move(action);
    e.device_id = std::move(deviceID);
    return e;
  }

  // The session owns this handler, not the other way round.
  const std::weak_ptr<http::WebSocket> ws_;
  Hub& hub_;
  tmux::Tmux& tmux_;
  auth::Store& authStore_;
  actions::PaneActions& actions_;
  const audit::Recorder& audit_;
  metrics::Collector* const metrics_;
  const std::string clientAddress_;
  const AuthGuards guards_;
  // Touched by the message handler only (one message at a time).
  bool authed_ = false;
  int failedAuths_ = 0;
  // Written by the message handler, read by the hub (CloseDevice) from
  // other threads.
  mutable common::Mutex idMu_;
  std::string deviceID_ GUARDED_BY(idMu_);
};

// ---------------------------------------------------------------------------
// Admission.

void writePlain(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

std::shared_ptr<http::WebSocketHandler> NewSession(std::weak_ptr<http::WebSocket> conn,
                                                   const SessionDeps& deps,
                                                   std::string clientAddress) {
  return std::make_shared<Conn>(std::move(conn), deps, std::move(clientAddress));
}

http::Handler HandleWS(SessionDeps deps, Security security, http::WebSocketLimits limits) {
  return [deps, limits, security = std::move(security)](http::ResponseWriter& w,
                                                         http::Request& r) {
    if (!security.Addresses.Allows(r)) {
      writePlain(w, 403, "forbidden\n");
      return;
    }
    if (int status = upgradeRefusal(security, r)) {
      w.Header().set(bhttp::field::sec_websocket_version, "13");
      writePlain(w, status,
                 std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) + "\n");
      return;
    }
    auto make = [deps, address = http::ClientAddressText(r)](
                    std::shared_ptr<http::WebSocket> conn) {
      return NewSession(conn, deps, address);
    };
    if (!w.Upgrade(std::move(make), limits)) writePlain(w, 500, "Internal Server Error\n");
  };
}

}  // namespace kavro::ws
