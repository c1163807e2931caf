// The /ws handler and the WebSocket session behind it.
//
// The HTTP layer runs the connection (handshake, reads, the send queue,
// timers) on its I/O threads and hands each client message to the session
// on a worker, one at a time; the session answers by queueing events, and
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
      Send(EncodeStatus(Now(), st.error().message(), CodeOf(st.error())));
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
  void Send(Frame frame) {
    if (auto ws = ws_.lock()) ws->Reply(std::move(frame));
  }

  Status handleIncoming(std::string_view data) {
    auto m = DecodeMessage(data);
    if (!m) return m.error();
    switch (m->type) {
      case MessageType::kAuth:
        return handleAuth(*m);
      case MessageType::kPing:
        Send(EncodePong(Now()));
        return {};
      case MessageType::kOther:
        return {};
      default:
        break;
    }
    if (!authed_) return Refusal(Code::kNotAuthenticated, "not authenticated");
    if (m->type == MessageType::kInput) return handleInput(*m);
    if (m->type == MessageType::kResize) {
      auto r = DecodeResize(*m);
      if (!r) return r.error();
      return TmuxFailure(actions_.Resize(Who(), r->pane_id, r->cols, r->rows));
    }
    auto r = DecodeSubscribe(*m);
    if (!r) return r.error();
    return hub_.Subscribe(this, r->pane_id, r->from_seq);
  }

  Status handleInput(const Message& m) {
    auto r = DecodeInput(m);
    if (!r) return r.error();
    Status st = actions_.Input(Who(), r->pane_id, r->data);
    // A policy refusal is answered with its verdict, not as a failed message.
    if (st || !st.error().Is(actions::Errc::kPolicyDenied)) return TmuxFailure(std::move(st));
    Send(EncodeCommandBlocked(Now(), r->pane_id, r->data, st.error().message()));
    return {};
  }

  // What the action path fails with past its refusals is tmux's failure.
  static Status TmuxFailure(Status st) {
    if (st) return st;
    return Refusal(Code::kTmuxError, st.error().message());
  }

  // Who acts on a pane, for the action path.
  actions::Actor Who() const { return {"ws", DeviceID()}; }

  Status handleAuth(const Message& m) {
    auto r = DecodeAuth(m);
    if (!r) return r.error();
    const std::string& deviceID = r->device_id;
    audit::Entry entry = wsEntry("auth", deviceID);
    // The credential is always looked at: a device token cannot be guessed,
    // and refusing an address past the limit would let strangers keep out
    // every device behind it (a NAT, a proxy, a tunnel).
    if (!authStore_.Validate(deviceID, r->device_token)) return refuseAuth(std::move(entry));
    authed_ = true;
    {
      common::MutexLock lock(idMu_);
      deviceID_ = deviceID;
    }
    if (auto ws = ws_.lock()) ws->Authenticated();
    entry.Result = "ok";
    audit_.Write(std::move(entry));
    Send(EncodeAuthOk(Now()));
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
  Status refuseAuth(audit::Entry entry) {
    const bool limited = guards_.guesses != nullptr && guards_.guesses->Refused(clientAddress_);
    if (metrics_) {
      metrics_->IncWSAuthFailures();
      metrics_->IncDeviceAuthFailures();
      if (limited) metrics_->IncAuthRateLimited();
    }
    if (guards_.guesses != nullptr) guards_.guesses->Failure(clientAddress_);
    ++failedAuths_;
    entry.Result = "failed";
    if (limited) entry.Error = "too many attempts";
    audit_.WriteFailure(clientAddress_, std::move(entry));
    Send(EncodeAuthError(Now(), limited ? Code::kRateLimited : Code::kInvalidCredentials));
    // The status after it keeps no code: the auth_error carries it.
    return Error::New(limited ? "too many attempts" : "auth failed");
  }

  static audit::Entry wsEntry(std::string action, std::string deviceID) {
    audit::Entry e;
    e.Source = "ws";
    e.Action = std::move(action);
    e.DeviceID = std::move(deviceID);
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
