// The /ws handler and the live channel's side of each WebSocket connection.
//
// The HTTP layer runs the connection (handshake, reads, the send queue,
// timers) on its I/O threads and hands each client message to Conn on a
// worker, one at a time; Conn answers by queueing events, and
// the hub's live output is pushed into the same queue without waiting.
#include "ws/conn.h"

#include <utility>

#include <boost/beast/http/status.hpp>

#include "actions/actions.h"
#include "audit/logger.h"
#include "audit/recorder.h"
#include "auth/store.h"
#include "common/error.h"
#include "common/log.h"
#include "common/mutex.h"
#include "metrics/metrics.h"
#include "auth/guesslimit.h"
#include "http/netaddr.h"
#include "tmux/tmux.h"
#include "ws/hub.h"
#include "ws/protocol.h"

namespace kavro::ws {
namespace {

namespace bhttp = boost::beast::http;
using common::Error;
using common::Status;

// ---------------------------------------------------------------------------
// One connection.

// Failed "auth" messages after which a connection is closed (1008): a client
// that keeps guessing must connect anew each time.
constexpr int kFailedAuthsPerConn = 5;

class Conn final : public Subscriber, public http::WebSocketHandler {
 public:
  Conn(std::weak_ptr<http::WebSocket> ws, const ConnDeps& d, std::string client_address)
      : ws_(std::move(ws)),
        hub_(d.hub),
        tmux_(d.tmux),
        auth_store_(d.auth_store),
        actions_(d.actions),
        audit_(d.audit),
        metrics_(d.metrics),
        client_address_(std::move(client_address)),
        guards_(d.guards) {
    if (metrics_) {
      metrics_->IncWSTotal();
      metrics_->IncWSCurrent(1);
    }
    hub_.Register(this);
  }

  void OnMessage(std::string_view msg) override {
    if (Status st = HandleIncoming(msg); !st) {
      Send(EncodeStatus(Now(), st.error().message(), CodeOf(st.error())));
    }
    // After the answers to the last failure; the connection reads nothing more.
    if (failed_auths_ >= kFailedAuthsPerConn) {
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

  void SendReplay(const std::string& pane, bool styled, uint64_t from_seq,
                  std::vector<Frame> frames) override {
    // Each kind numbers its own changes: a waiting replay of one kind says
    // nothing of what a replay of the other holds.
    if (auto ws = ws_.lock()) {
      ws->Replay((styled ? "styled " : "plain ") + pane, from_seq, std::move(frames));
    }
  }

  std::string DeviceID() const override EXCLUDES(id_mu_) {
    common::MutexLock lock(id_mu_);
    return device_id_;
  }

  void Close() override {
    if (auto ws = ws_.lock()) ws->Close();
  }

 private:
  void Send(Frame frame) {
    if (auto ws = ws_.lock()) ws->Reply(std::move(frame));
  }

  Status HandleIncoming(std::string_view data) {
    auto m = DecodeMessage(data);
    if (!m) return m.error();
    switch (m->type) {
      case MessageType::kAuth:
        return HandleAuth(*m);
      case MessageType::kPing:
        Send(EncodePong(Now()));
        return {};
      case MessageType::kOther:
        return {};
      default:
        break;
    }
    if (!authed_) return Refusal(Code::kNotAuthenticated, "not authenticated");
    if (m->type == MessageType::kInput) return HandleInput(*m);
    if (m->type == MessageType::kKeys) return HandleKeys(*m);
    if (m->type == MessageType::kResize) {
      auto r = DecodeResize(*m);
      if (!r) return r.error();
      return ActionFailure(actions_.Resize(Who(), r->pane_id, r->cols, r->rows));
    }
    auto r = DecodeSubscribe(*m);
    if (!r) return r.error();
    return hub_.Subscribe(this, r->pane_id, r->from_seq, r->styled);
  }

  Status HandleInput(const Message& m) {
    auto r = DecodeInput(m);
    if (!r) return r.error();
    std::string refused = r->data;
    return Typed(r->pane_id,
                 Blocked(r->pane_id, refused, actions_.Input(Who(), r->pane_id, r->data, &refused)));
  }

  Status HandleKeys(const Message& m) {
    auto r = DecodeKeys(m);
    if (!r) return r.error();
    for (const tmux::KeyInput& k : r->keys) {
      // A name tmux would not take is a malformed message, not a refusal.
      if (k.kind == tmux::KeyInput::Kind::kKey && !actions::IsKeyName(k.value)) {
        return common::Errorf("invalid key name: {}", common::Quote(k.value));
      }
    }
    std::string refused;
    return Typed(r->pane_id,
                 Blocked(r->pane_id, refused, actions_.Keys(Who(), r->pane_id, r->keys, &refused)));
  }

  // Whatever reached the pane (typed, or a refused line cleared) shows
  // without waiting for the next capture.
  Status Typed(const std::string& pane_id, Status st) {
    if (st) hub_.Typed(pane_id);
    return st;
  }

  // A policy refusal is answered with its verdict on `refused` (the piece,
  // key or line that was judged), not as a failed message.
  Status Blocked(const std::string& pane_id, const std::string& refused, Status st) {
    if (st || !st.error().Is(actions::Errc::kPolicyDenied)) return ActionFailure(std::move(st));
    Send(EncodeCommandBlocked(Now(), pane_id, refused, st.error().message()));
    return {};
  }

  // The action path's refusals with their codes; what it fails with past
  // them is tmux's failure.
  static Status ActionFailure(Status st) {
    if (st) return st;
    if (st.error().Is(actions::Errc::kWatchOnly)) {
      return Refusal(Code::kWatchOnly, st.error().message());
    }
    if (st.error().Is(actions::Errc::kLineTooLong)) {
      return Refusal(Code::kLineTooLong, st.error().message());
    }
    return Refusal(Code::kTmuxError, st.error().message());
  }

  // Who acts on a pane, for the action path.
  actions::Actor Who() const { return {"ws", DeviceID()}; }

  Status HandleAuth(const Message& m) {
    auto r = DecodeAuth(m);
    if (!r) return r.error();
    const std::string& device_id = r->device_id;
    audit::Entry entry = WsEntry("auth", device_id);
    // The credential is always looked at: a device token cannot be guessed,
    // and refusing an address past the limit would let strangers keep out
    // every device behind it (a NAT, a proxy, a tunnel).
    if (!auth_store_.Validate(device_id, r->device_token)) return RefuseAuth(std::move(entry));
    authed_ = true;
    {
      common::MutexLock lock(id_mu_);
      device_id_ = device_id;
    }
    if (auto ws = ws_.lock()) ws->Authenticated();
    entry.result = "ok";
    audit_.Write(std::move(entry));
    Send(EncodeAuthOk(Now(), auth::RoleName(auth_store_.RoleOf(device_id))));
    auto panes = tmux_.ListPanes();
    if (!panes) {
      // The device waits for its listing: tell it why none comes.
      Send(EncodeStatus(Now(), panes.error().message(), Code::kTmuxError));
      return {};
    }
    Send(EncodeSessionList(Now(), *panes));
    return {};
  }

  // A failed "auth": counted and audited (thinned out); past the address's
  // limit it says so, and clients wait and try again rather than take their
  // credentials for revoked.
  Status RefuseAuth(audit::Entry entry) {
    const bool limited = guards_.guesses != nullptr && guards_.guesses->Refused(client_address_);
    if (metrics_) {
      metrics_->IncWSAuthFailures();
      metrics_->IncDeviceAuthFailures();
      if (limited) metrics_->IncAuthRateLimited();
    }
    if (guards_.guesses != nullptr) guards_.guesses->Failure(client_address_);
    ++failed_auths_;
    entry.result = "failed";
    if (limited) entry.error = "too many attempts";
    audit_.WriteFailure(client_address_, std::move(entry));
    Send(EncodeAuthError(Now(), limited ? Code::kRateLimited : Code::kInvalidCredentials));
    // The status after it keeps no code: the auth_error carries it.
    return Error::New(limited ? "too many attempts" : "auth failed");
  }

  static audit::Entry WsEntry(std::string action, std::string device_id) {
    audit::Entry e;
    e.source = "ws";
    e.action = std::move(action);
    e.device_id = std::move(device_id);
    return e;
  }

  // The connection owns this handler, not the other way round.
  const std::weak_ptr<http::WebSocket> ws_;
  Hub& hub_;
  tmux::Tmux& tmux_;
  auth::Store& auth_store_;
  actions::PaneActions& actions_;
  const audit::Recorder& audit_;
  metrics::Collector* const metrics_;
  const std::string client_address_;
  const AuthGuards guards_;
  // Touched by the message handler only (one message at a time).
  bool authed_ = false;
  int failed_auths_ = 0;
  // Written by the message handler, read by the hub (CloseDevice) from
  // other threads.
  mutable common::Mutex id_mu_;
  std::string device_id_ GUARDED_BY(id_mu_);
};

// ---------------------------------------------------------------------------
// Admission.

void WritePlain(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().set(bhttp::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

std::shared_ptr<http::WebSocketHandler> NewConn(std::weak_ptr<http::WebSocket> conn,
                                                const ConnDeps& deps, std::string client_address) {
  return std::make_shared<Conn>(std::move(conn), deps, std::move(client_address));
}

http::Handler HandleWS(ConnDeps deps, Security security, http::WebSocketLimits limits) {
  return [deps, limits, security = std::move(security)](http::ResponseWriter& w,
                                                         http::Request& r) {
    if (!security.addresses.Allows(r)) {
      WritePlain(w, 403, "forbidden\n");
      return;
    }
    if (int status = UpgradeRefusal(security, r)) {
      w.Header().set(bhttp::field::sec_websocket_version, "13");
      WritePlain(w, status,
                 std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status))) + "\n");
      return;
    }
    auto make = [deps, address = http::ClientAddressText(r)](
                    std::shared_ptr<http::WebSocket> conn) {
      return NewConn(conn, deps, address);
    };
    if (!w.Upgrade(std::move(make), limits)) WritePlain(w, 500, "Internal Server Error\n");
  };
}

}  // namespace kavro::ws
