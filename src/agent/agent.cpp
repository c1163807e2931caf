// The agent's start-up and its ordered stop: see agent.h.
#include "agent/agent.h"

#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "audit/logger.h"
#include "audit/throttle.h"
#include "auth/guesslimit.h"
#include "auth/pair_limiter.h"
#include "auth/store.h"
#include "common/descriptor.h"
#include "common/file.h"
#include "common/log.h"
#include "common/text.h"
#include "http/limits.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "policy/policy.h"
#include "server/api.h"
#include "tmux/process.h"
#include "tmux/tmux.h"
#include "ws/conn.h"
#include "ws/hub.h"

namespace kavro::agent {
namespace {

using common::Error;
using common::Result;
using common::Status;

// The HTTP layer's bounds from the settings.
http::Limits HttpLimits(const config::Config& cfg) {
  http::Limits l;
  l.max_connections = cfg.max_connections;
  l.max_per_address = cfg.max_connections_per_addr;
  l.idle = std::chrono::seconds(cfg.http_idle_s);
  l.body = std::chrono::seconds(cfg.http_body_s);
  l.workers = cfg.http_workers;
  return l;
}

// The live channel's session bounds from the settings; the others keep
// their defaults.
http::WebSocketLimits LiveLimits(const config::Config& cfg) {
  http::WebSocketLimits l;
  l.auth_deadline = std::chrono::seconds(cfg.ws_auth_s);
  l.send_age = std::chrono::seconds(cfg.ws_send_s);
  l.send_queue_bytes = cfg.ws_send_queue_mb << 20;
  l.reply_queue_bytes = cfg.ws_reply_queue_kb << 10;
  return l;
}

std::vector<std::string> OrEmpty(const config::List& l) {
  return l ? *l : std::vector<std::string>{};
}

}  // namespace

Agent::Agent() = default;

Result<std::unique_ptr<Agent>> Agent::Start(const config::Config& cfg,
                                            std::unique_ptr<tmux::Tmux> tmux,
                                            std::function<void()> on_serve_failure) {
  // One code for both roles would make the role of a new device a guess.
  if (!common::TrimSpace(cfg.pair_code).empty() && cfg.pair_code == cfg.watch_pair_code) {
    return Error::New(
        "KAVRO_PAIR_CODE and KAVRO_WATCH_PAIR_CODE are equal: a pair code must tell which role "
        "a device gets; set two different codes");
  }
  std::unique_ptr<Agent> a(new Agent());
  a->on_serve_failure_ = std::move(on_serve_failure);
  a->tmux_ = std::move(tmux);
  if (auto st = a->tmux_->CheckAvailable(); !st) {
    return Error::Wrap("startup check failed: " + st.error().message(), st.error());
  }

  auto store = auth::NewStore(cfg.data_dir);
  if (!store) return Error::Wrap("auth store: " + store.error().message(), store.error());
  a->store_ = std::move(*store);

  auto logger = audit::NewLogger(cfg.data_dir, cfg.audit_max_mb << 20, cfg.audit_max_files,
                                 static_cast<size_t>(cfg.audit_field_max));
  if (!logger) return Error::Wrap("audit logger: " + logger.error().message(), logger.error());
  a->logger_ = std::move(*logger);

  a->collector_ = metrics::NewCollector();

  auto policy = policy::Load(cfg.policy_path);
  if (!policy) return Error::Wrap("load policy: " + policy.error().message(), policy.error());
  a->policy_ = std::move(*policy);

  ws::ReplayBounds bounds;
  bounds.pane_bytes = cfg.replay_pane_mb << 20;
  bounds.total_bytes = cfg.replay_total_mb << 20;
  bounds.gone_panes = cfg.replay_gone_panes;
  bounds.subscriptions = cfg.ws_max_subscriptions;
  bounds.pane_id_bytes = cfg.pane_id_max_bytes;
  ws::Wake wake;
  // Anything but "poll" asks for tmux's events (polling remains the
  // fallback of a tmux without them).
  wake.events = cfg.output_wake != "poll";
  wake.safety_pass = std::chrono::milliseconds(cfg.safety_pass_ms);
  a->hub_ = ws::NewHub(*a->tmux_, cfg.read_interval_ms, cfg.capture_lines, a->collector_.get(),
                       cfg.output_mode, bounds, wake);

  a->limiter_ = auth::NewPairLimiter(std::chrono::seconds(cfg.pair_window_s), cfg.pair_max_tries,
                                       cfg.pair_global_max_tries,
                                       common::JoinPath(cfg.data_dir, "pair_limiter.json"));
  const std::chrono::seconds auth_window(cfg.auth_window_s);
  const auto auth_addresses = static_cast<size_t>(cfg.auth_max_addresses);
  a->auth_audit_ = std::make_unique<audit::FailureThrottle>(audit::FailureThrottle::Limits{
      cfg.auth_audit_max, auth_window, auth_addresses, cfg.auth_audit_total_max});
  a->guesses_ = std::make_unique<auth::GuessLimiter>(
      auth::GuessLimiter::Limits{cfg.auth_max_failures, auth_window, auth_addresses});

  server::Deps deps;
  deps.tmux = a->tmux_.get();
  deps.auth_store = a->store_.get();
  deps.policy = a->policy_.get();
  deps.audit_log = a->logger_.get();
  deps.failure_audit = a->auth_audit_.get();
  deps.metrics = a->collector_.get();
  deps.guesses = a->guesses_.get();
  deps.pair_limiter = a->limiter_.get();
  deps.pair_code = cfg.pair_code;
  deps.watch_pair_code = cfg.watch_pair_code;
  deps.admin_token = cfg.admin_token;
  deps.close_device_connections = [h = a->hub_.get()](std::string_view device) {
    h->CloseDevice(device);
  };
  deps.device_role_changed = [h = a->hub_.get()](std::string_view device, std::string_view role) {
    h->SendToDevice(device, ws::EncodeRole(ws::Now(), role));
  };
  // The live channel acts on panes and audits through the API's own action
  // path and recorder.
  deps.live_channel = [agent = a.get(),
                       security = ws::Security{OrEmpty(cfg.ws_origins), {OrEmpty(cfg.ws_cidrs)}},
                       limits = LiveLimits(cfg)](
                          const audit::Recorder& audit, actions::PaneActions& actions) {
    return ws::HandleWS({*agent->hub_, *agent->tmux_, *agent->store_, actions, audit,
                         agent->collector_.get(), {agent->guesses_.get()}},
                        security, limits);
  };
  deps.http_allow.cidrs = OrEmpty(cfg.http_cidrs);
  deps.web_ui = cfg.web_ui;
  a->api_ = server::NewApi(std::move(deps));

  a->server_ = std::make_unique<http::Server>(cfg.addr, a->api_->handler(), HttpLimits(cfg));
  a->server_->RunInline(server::NeverBlocks);
  a->collector_->SetTransportSource([srv = a->server_.get()] {
    const auto r = srv->Refused();
    return metrics::TransportCounts{r.over_total, r.over_address, r.accept_failed,
                                    r.no_resources, srv->SlowLiveSessions()};
  });
  if (auto st = a->server_->Listen(); !st) {
    return Error::Wrap("listen: " + st.error().message(), st.error());
  }
  common::Logf("kavro-agent listening on {} (tcp {})", cfg.addr, a->server_->BoundAddress());

  a->hub_->Start();
  const bool tls = !cfg.tls_cert_path.empty() && !cfg.tls_key_path.empty();
  a->serve_thread_ = std::thread(&Agent::Serve, a.get(), tls, cfg.tls_cert_path, cfg.tls_key_path);
  return a;
}

void Agent::Serve(bool tls, std::string cert, std::string key) {
  Status st = tls ? server_->ServeTLS(cert, key) : server_->Serve();
  if (st || st.error().Is(http::ServerErrc::kClosed)) return;
  {
    common::MutexLock lock(mu_);
    serve_status_ = Error::Wrap(std::string(tls ? "serve tls: " : "serve: ") +
                                    st.error().message(),
                                st.error());
  }
  if (on_serve_failure_) on_serve_failure_();
}

Agent::~Agent() {
  (void)Stop();
  // The rest goes in member order, reversed: each component before those
  // it uses.
}

std::string Agent::BoundAddress() const { return server_ ? server_->BoundAddress() : ""; }

Status Agent::Stop() {
  {
    common::MutexLock lock(mu_);
    if (stopped_) return serve_status_;
    stopped_ = true;
  }
  if (server_) {
    // Not accepting; the live sessions get their close frame and a moment
    // to take it; then no connection is served any more.
    server_->Shutdown(kLiveSessionGrace);
  }
  // Handlers and the poller may be inside a tmux call: it ends now.
  if (tmux_) tmux_->Shutdown();
  if (hub_) hub_->Stop();
  if (serve_thread_.joinable()) serve_thread_.join();
  if (collector_) collector_->SetTransportSource(nullptr);
  // Waits for the handlers still running, and ends the sessions left.
  server_.reset();
  common::MutexLock lock(mu_);
  return serve_status_;
}

namespace {

int g_wake_pipe[2] = {-1, -1};

void Wake() {
  const char c = 1;
  // The only async-signal-safe way to tell the main thread.
  ssize_t n = ::write(g_wake_pipe[1], &c, 1);
  (void)n;
}

void OnSignal(int) { Wake(); }

}  // namespace

int Run() {
  // A client that goes away mid-write must not kill the process.
  signal(SIGPIPE, SIG_IGN);
  // Every client costs a descriptor: take all the process is allowed.
  http::RaiseDescriptorLimit();
#if defined(__GLIBC__)
  // Request bodies and pane texts run to megabytes. Served by mmap they go
  // back to the system when freed; by default glibc raises this threshold
  // after the first such free, and the memory then stays in a thread's arena.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif

  auto cfg = config::Load();
  if (!cfg) {
    common::Log("load config: " + cfg.error().message());
    return 1;
  }
  // Close-on-exec, as every descriptor of the agent: no child is meant to
  // hold it.
  if (common::Status st = common::OpenPipe(g_wake_pipe); !st) {
    common::Log("signal " + st.error().message());
    return 1;
  }
  // Until these are installed the signals keep their default effect.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  // The command channel: never with "off"; with "auto" (the default) only
  // where its attach is safe or control-mode wake-ups take that risk
  // already; with anything else wherever tmux has control mode.
  using Channel = tmux::ProcessTmux::ChannelUse;
  const Channel channel = cfg->tmux_channel == "off"    ? Channel::kOff
                          : cfg->tmux_channel == "auto" ? Channel::kAuto
                                                        : Channel::kOn;
  if (channel == Channel::kOff) common::Log("tmux: a process per call (KAVRO_TMUX_CHANNEL=off)");
  auto agent = Agent::Start(
      *cfg,
      std::make_unique<tmux::ProcessTmux>(std::chrono::milliseconds(cfg->tmux_timeout_ms),
                                          cfg->output_wake == "control"
                                              ? tmux::ProcessTmux::RiskyAttach::kAllow
                                              : tmux::ProcessTmux::RiskyAttach::kRefuse,
                                          channel),
      Wake);
  if (!agent) {
    common::Log(agent.error().message());
    return 1;
  }
  char c;
  while (::read(g_wake_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  common::Log("shutting down");
  Status st = (*agent)->Stop();
  agent->reset();
  if (!st) {
    common::Log(st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace kavro::agent
