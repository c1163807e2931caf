// kavro-agent: builds every component once, in a fixed order, starts the pane
// poller and the HTTP listener on threads of their own, and stops on SIGINT
// or SIGTERM. All settings come from KAVRO_ environment variables.
#include <signal.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "audit/logger.h"
#include "audit/throttle.h"
#include "auth/guesslimit.h"
#include "auth/store.h"
#include "common/file.h"
#include "common/log.h"
#include "config/config.h"
#include "http/limits.h"
#include "http/server.h"
#include "metrics/metrics.h"
#include "policy/policy.h"
#include "server/api.h"
#include "server/ratelimit.h"
#include "tmux/tmux.h"
#include "ws/conn.h"
#include "ws/hub.h"

namespace {

using kavro::common::Fatal;
using kavro::common::Log;

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  char c = 1;
  // Nothing else is async-signal-safe here; the main thread does the rest.
  ssize_t n = ::write(g_signal_pipe[1], &c, 1);
  (void)n;
}

// Waits for the first SIGINT or SIGTERM. Until this is installed the signals
// keep their default effect.
void WaitForSignal() {
  if (::pipe(g_signal_pipe) != 0) Fatal("signal pipe: " + std::string(std::strerror(errno)));
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  char c;
  while (::read(g_signal_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> OrEmpty(const kavro::config::List& l) {
  return l ? *l : std::vector<std::string>{};
}

}  // namespace

int main() {
  namespace k = kavro;
  // A client that goes away mid-write must not kill the process.
  signal(SIGPIPE, SIG_IGN);
  // Every client costs a descriptor: take all the process is allowed.
  k::http::RaiseDescriptorLimit();
#if defined(__GLIBC__)
  // Request bodies and pane texts run to megabytes. Served by mmap they go
  // back to the system when freed; by default glibc raises this threshold
  // after the first such free, and the memory then stays in a thread's arena.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif

  auto cfg = k::config::Load();
  if (!cfg) Fatal("load config: " + cfg.error().message());

  k::tmux::SetCallTimeout(std::chrono::milliseconds(cfg->TmuxTimeoutMs));
  if (auto st = k::tmux::CheckAvailable(); !st) {
    Fatal("startup check failed: " + st.error().message());
  }

  auto store = k::auth::NewStore(cfg->DataDir);
  if (!store) Fatal("auth store: " + store.error().message());

  auto logger = k::audit::NewLogger(cfg->DataDir, cfg->AuditMaxMB << 20, cfg->AuditMaxFile,
                                    static_cast<size_t>(cfg->AuditFieldMax));
  if (!logger) Fatal("audit logger: " + logger.error().message());

  auto collector = k::metrics::NewCollector();

  auto policy = k::policy::Load(cfg->PolicyPath);
  if (!policy) Fatal("load policy: " + policy.error().message());

  k::ws::ReplayBounds bounds;
  bounds.paneBytes = cfg->ReplayPaneMB << 20;
  bounds.totalBytes = cfg->ReplayTotalMB << 20;
  bounds.gonePanes = cfg->ReplayGonePanes;
  bounds.subscriptions = cfg->WSMaxSubscriptions;
  bounds.paneIDBytes = cfg->PaneIDMaxBytes;
  auto hub = k::ws::NewHub(cfg->ReadInterval, cfg->CaptureLines, collector.get(), cfg->OutputMode,
                           bounds);
  std::thread([h = hub.get()] { h->Start(); }).detach();

  auto limiter = k::server::NewPairLimiter(std::chrono::seconds(cfg->PairWindowS),
                                           cfg->PairMaxTries, cfg->PairGlobalMaxTries,
                                           k::common::JoinPath(cfg->DataDir, "pair_limiter.json"));
  const std::chrono::seconds authWindow(cfg->AuthWindowS);
  const auto authAddresses = static_cast<size_t>(cfg->AuthMaxAddresses);
  k::audit::FailureThrottle authAudit(
      {cfg->AuthAuditMax, authWindow, authAddresses, cfg->AuthAuditTotalMax});
  k::auth::GuessLimiter guesses({cfg->AuthMaxFailures, authWindow, authAddresses});

  k::server::API api;
  api.PairCode = cfg->PairCode;
  api.AdminToken = cfg->AdminToken;
  api.AuthStore = store->get();
  api.Policy = policy->get();
  api.CloseDeviceSessions = [h = hub.get()](std::string_view device) { h->CloseDevice(device); };
  api.Audit = logger->get();
  api.PairLimit = limiter.get();
  api.Metrics = collector.get();
  api.AuthAudit = &authAudit;
  api.Guesses = &guesses;
  api.WebSocket = k::ws::HandleWS(*hub, **store, **policy, logger->get(), collector.get(),
                                  {OrEmpty(cfg->WSOrigins), {OrEmpty(cfg->WSCIDRs)}},
                                  k::http::WebSocketLimitsFromEnv(), {&authAudit, &guesses});
  api.HTTPAllow.CIDRs = OrEmpty(cfg->HTTPCIDRs);

  k::http::Server srv(cfg->Addr, k::server::NewRouter(std::move(api)), k::http::LimitsFromEnv());
  srv.RunInline(k::server::NeverBlocks);
  collector->SetTransportSource([&srv] {
    const auto r = srv.Refused();
    return k::metrics::TransportCounts{r.over_total, r.over_address, r.accept_failed,
                                       r.no_resources, srv.SlowSessions()};
  });

  std::thread([&srv, &cfg] {
    if (auto st = srv.Listen(); !st) Fatal("listen: " + st.error().message());
    k::common::Logf("kavro-agent listening on {} ({} {})", cfg->Addr, srv.NetworkName(),
                    srv.BoundAddress());
    const bool tls = !cfg->TLSCertPath.empty() && !cfg->TLSKeyPath.empty();
    auto st = tls ? srv.ServeTLS(cfg->TLSCertPath, cfg->TLSKeyPath) : srv.Serve();
    if (!st && !st.error().Is(k::http::ServerErrc::kClosed)) {
      Fatal(std::string(tls ? "serve tls: " : "serve: ") + st.error().message());
    }
  }).detach();

  WaitForSignal();
  Log("shutting down");
  srv.Close();
  // Connections, the poller and the sessions end with the process; every
  // component has already written its files.
  ::_exit(0);
}
