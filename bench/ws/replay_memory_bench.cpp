// Memory of a running agent while one large pane changes on every tick: a
// 200x50 pane with 2,000 history lines of 190 characters and a clock on its
// last line, polled every 100 ms, one subscriber reading the output. The
// agent's resident size is sampled once a second and printed against the
// per-pane replay bound (KAVRO_REPLAY_PANE_MB, passed on to the agent).
// Run with KAVRO_AGENT_BIN set; Arg: seconds of load.
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/tmux_server.h"
#include "support/ws_client.h"

namespace kavro::ws {
namespace {

namespace kt = kavro::testing;
using namespace std::chrono_literals;

// Resident size of `pid` in MB, from ps (0 when it cannot be read).
double ResidentMB(pid_t pid) {
  const std::string cmd = "ps -o rss= -p " + std::to_string(pid);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  long kb = 0;
  if (fscanf(p, "%ld", &kb) != 1) kb = 0;
  pclose(p);
  return static_cast<double>(kb) / 1024.0;
}

void BM_ReplayMemoryOfABusyPane(benchmark::State& state) {
  const auto seconds = state.range(0);
  kt::TmuxServer tmux;
  if (!tmux.Start({"busy", 200, 50})) {
    state.SkipWithError("tmux");
    return;
  }
  const std::string pane = "busy:0.0";
  tmux.Tmux({"send-keys", "-t", pane,
             "yes $(printf '%0190d' 0) | head -n 2100; i=0; while :; do i=$((i+1)); "
             "printf '\\r%s %d' \"$(date +%T)\" $i; sleep 0.05; done",
             "Enter"});
  std::this_thread::sleep_for(2s);

  const char* bound = std::getenv("KAVRO_REPLAY_PANE_MB");
  const std::string pane_mb = bound != nullptr && *bound != '\0' ? bound : "8";
  kt::TempDir home;
  kt::AgentProcess::Options o;
  o.env = kt::LoopbackAgentEnv(home.path(), "bench", "admin");
  o.env["KAVRO_REPLAY_PANE_MB"] = pane_mb;
  auto agent = kt::AgentProcess::Start(o);
  if (!agent || agent->port() == 0) {
    state.SkipWithError("agent did not start");
    return;
  }
  auto paired = kt::Post(agent->HostPort(), "/api/v1/pair/start", R"({"pair_code":"bench"})");
  auto dial = kt::WsClient::Dial(agent->HostPort());
  if (paired.status != 200 || !dial.client) {
    state.SkipWithError("pairing or dialling failed");
    return;
  }
  auto creds = boost::json::parse(paired.body).as_object();
  kt::WsClient& c = *dial.client;
  c.SendText(R"({"type":"auth","payload":{"device_id":)" +
             boost::json::serialize(creds.at("device_id")) + R"(,"device_token":)" +
             boost::json::serialize(creds.at("device_token")) + "}}");
  c.SendText(R"({"type":"subscribe","payload":{"session_id":")" + pane + R"("}})");

  uint64_t changes = 0;
  size_t capture_bytes = 0;
  // Reads what arrived for about `d`, noting the newest change number.
  auto drain = [&](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      auto m = c.Read(50ms);
      if (!m) continue;
      boost::system::error_code ec;
      auto v = boost::json::parse(m->data, ec);
      if (ec || !v.is_object() || v.as_object().if_contains("payload") == nullptr) continue;
      const auto& o = v.as_object();
      if (o.at("type") != "output") continue;
      const auto& p = o.at("payload").as_object();
      changes = p.at("seq").to_number<uint64_t>();
      if (p.at("full").as_bool()) capture_bytes = p.at("data").as_string().size();
    }
  };

  double start_mb = 0, max_mb = 0, end_mb = 0;
  for (auto _ : state) {
    drain(1s);
    start_mb = ResidentMB(agent->pid());
    std::printf("bound per pane %s MB\n", pane_mb.c_str());
    for (int64_t t = 1; t <= seconds; ++t) {
      drain(1s);
      end_mb = ResidentMB(agent->pid());
      max_mb = std::max(max_mb, end_mb);
      if (t % 5 == 0 || t == seconds) {
        std::printf("t=%3llds changes=%5llu rss=%7.1f MB\n", static_cast<long long>(t),
                    static_cast<unsigned long long>(changes), end_mb);
        std::fflush(stdout);
      }
    }
  }
  state.counters["bound_MB"] = std::stod(pane_mb);
  state.counters["capture_KB"] = static_cast<double>(capture_bytes) / 1024.0;
  state.counters["changes"] = static_cast<double>(changes);
  state.counters["rss_start_MB"] = start_mb;
  state.counters["rss_max_MB"] = max_mb;
  state.counters["rss_end_MB"] = end_mb;
  state.counters["growth_MB"] = max_mb - start_mb;
  c.Close();
  agent->Stop(SIGTERM);
}
BENCHMARK(BM_ReplayMemoryOfABusyPane)
    ->Arg(60)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kavro::ws

BENCHMARK_MAIN();
