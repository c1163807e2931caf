// Fan-out of live output: a running agent, one tmux pane with a full history
// (2,000 lines) that prints a line every 200 ms, and 200 WebSocket sessions
// subscribed to it. For every "output" event each client takes the time from
// the event's "ts" (stamped when the change was found) to its arrival; p50,
// p99 and the largest are printed over all events and clients.
// Run with KAVRO_AGENT_BIN set; Args: seconds of load, how many busy
// processes (`while :; do :; done`) run beside it for the whole run, as
// other work on a small machine would, and the width of the history's lines
// (32: as wide as those printed, 79: a full 80-column terminal).
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "support/agent_process.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/tmux_server.h"

namespace kavro::ws {
namespace {

namespace kt = kavro::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

constexpr int kSubscribers = 200;
// tmux's default history limit: the pane holds this many lines above its
// screen, and the agent's default capture takes all of them.
constexpr int kHistoryLines = 2000;

// The event's "ts" (RFC 3339, UTC, up to nine fraction digits) as a time
// point; nothing when the event has none.
std::optional<SysClock::time_point> EventTime(const std::string& event) {
  const auto at = event.find("\"ts\":\"");
  if (at == std::string::npos) return std::nullopt;
  struct tm tm = {};
  int nread = 0;
  if (sscanf(event.c_str() + at + 6, "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
             &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &nread) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  auto t = SysClock::from_time_t(timegm(&tm));
  size_t i = at + 6 + static_cast<size_t>(nread);
  if (i < event.size() && event[i] == '.') {
    int64_t ns = 0, scale = 100000000;
    for (++i; i < event.size() && event[i] >= '0' && event[i] <= '9'; ++i, scale /= 10) {
      ns += (event[i] - '0') * scale;
    }
    t += std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(ns));
  }
  return t;
}

// User and system CPU time of this process.
double OwnCpuSeconds() {
  struct rusage ru = {};
  getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// User and system CPU time of process `pid`'s own threads (not of the
// children it ran: the agent's tmux clients), where /proc tells; negative
// elsewhere.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // After the command name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void BM_FanOutToTwoHundredSubscribers(benchmark::State& state) {
  const auto seconds = state.range(0);
  const auto busy = state.range(1);
  const auto width = static_cast<size_t>(state.range(2));
  kt::TmuxServer tmux;
  if (!tmux.Start({"fan", 80, 24})) {
    state.SkipWithError("tmux");
    return;
  }
  const std::string pane = "fan:0.0";
  // More lines than the history holds, before the agent looks.
  const int filled = kHistoryLines + 100;
  const std::string padding(width - std::string("history 00000 ").size(), '.');
  tmux.Tmux({"send-keys", "-t", pane,
             "seq -f 'history %05g " + padding + "' 1 " + std::to_string(filled), "Enter"});
  char last[32];
  std::snprintf(last, sizeof last, "history %05d ", filled);
  if (!tmux.WaitForText(pane, last + padding)) {
    state.SkipWithError("history");
    return;
  }
  std::vector<std::unique_ptr<kt::Child>> load;
  for (int64_t i = 0; i < busy; ++i) {
    load.push_back(kt::Child::Start({"sh", "-c", "while :; do :; done"}));
    if (!load.back()) {
      state.SkipWithError("busy process did not start");
      return;
    }
  }
  kt::TempDir home;
  kt::AgentProcess::Options o;
  o.env = kt::LoopbackAgentEnv(home.path(), "bench", "admin");
  auto agent = kt::AgentProcess::Start(o);
  if (!agent || agent->port() == 0) {
    state.SkipWithError("agent did not start");
    return;
  }
  auto paired = kt::Post(agent->HostPort(), "/api/v1/pair/start", R"({"pair_code":"bench"})");
  if (paired.status != 200) {
    state.SkipWithError("pairing failed");
    return;
  }
  auto creds = boost::json::parse(paired.body).as_object();
  const std::string auth = R"({"type":"auth","payload":{"device_id":)" +
                           boost::json::serialize(creds.at("device_id")) +
                           R"(,"device_token":)" +
                           boost::json::serialize(creds.at("device_token")) + "}}";
  const std::string subscribe =
      R"({"type":"subscribe","payload":{"session_id":")" + pane + R"("}})";

  // Every client on one thread, reading asynchronously: 200 blocking
  // clients would each need a thread, and on a small machine their
  // scheduling would be measured rather than the agent.
  asio::io_context ioc;
  const auto colon = agent->HostPort().rfind(':');
  const tcp::endpoint ep(asio::ip::make_address(agent->HostPort().substr(0, colon)),
                         static_cast<unsigned short>(agent->port()));
  struct Client {
    explicit Client(asio::io_context& ioc) : ws(ioc) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kSubscribers; ++i) {
    auto c = std::make_unique<Client>(ioc);
    beast::error_code ec;
    beast::get_lowest_layer(c->ws).connect(ep, ec);
    if (!ec) c->ws.handshake(agent->HostPort(), "/ws", ec);
    if (!ec) c->ws.write(asio::buffer(auth), ec);
    if (!ec) c->ws.write(asio::buffer(subscribe), ec);
    if (ec) {
      state.SkipWithError("dialling failed");
      return;
    }
    clients.push_back(std::move(c));
  }

  bool measuring = false;
  std::vector<double> latencies;
  uint64_t event_bytes = 0;
  std::function<void(Client&)> read = [&](Client& c) {
    c.ws.async_read(c.buffer, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      const auto arrived = SysClock::now();
      const std::string msg = beast::buffers_to_string(c.buffer.data());
      c.buffer.consume(c.buffer.size());
      if (measuring && msg.find("\"type\":\"output\"") != std::string::npos) {
        event_bytes += msg.size();
        if (auto ts = EventTime(msg)) {
          latencies.push_back(std::chrono::duration<double, std::milli>(arrived - *ts).count());
        }
      }
      read(c);
    });
  };
  for (auto& c : clients) read(*c);
  double client_cpu = 0, agent_cpu = 0;
  auto run_for = [&](std::chrono::steady_clock::duration d) {
    ioc.restart();
    ioc.run_for(d);
  };

  for (auto _ : state) {
    // Subscriptions settle and their replays are read before measuring.
    run_for(2s);
    tmux.Tmux({"send-keys", "-t", pane,
               "i=0; while :; do i=$((i+1)); echo \"line $i $(date +%T.%N)\"; sleep 0.2; done",
               "Enter"});
    run_for(1s);
    measuring = true;
    const double client_before = OwnCpuSeconds();
    const double agent_before = ProcessCpuSeconds(agent->pid());
    run_for(std::chrono::seconds(seconds));
    client_cpu += OwnCpuSeconds() - client_before;
    const double agent_after = ProcessCpuSeconds(agent->pid());
    agent_cpu = agent_before < 0 || agent_after < 0 ? -1 : agent_cpu + agent_after - agent_before;
    measuring = false;
  }
  for (auto& c : clients) beast::get_lowest_layer(c->ws).close();
  agent->Stop(SIGTERM);
  load.clear();
  const size_t events = latencies.size();
  // Each change reaches every subscriber.
  const double changes = std::max<double>(1, static_cast<double>(events) / kSubscribers);

  const double p50 = Percentile(latencies, 0.50);
  const double p99 = Percentile(latencies, 0.99);
  const double worst = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  const double kib = static_cast<double>(event_bytes) / std::max<size_t>(events, 1) / 1024;
  // CPU time per change: the agent's own threads (its tmux clients apart)
  // and this process's clients.
  const double agent_ms = agent_cpu < 0 ? -1 : agent_cpu * 1000 / changes;
  const double client_ms = client_cpu * 1000 / changes;
  std::printf(
      "fan-out to %d subscribers, %lld busy, lines of %zu: %llu events of %.0f KiB, p50 %.1f ms, "
      "p99 %.1f ms, max %.1f ms; CPU per change: agent %.1f ms, clients %.1f ms\n",
      kSubscribers, static_cast<long long>(busy), width, static_cast<unsigned long long>(events),
      kib, p50, p99, worst, agent_ms, client_ms);
  state.counters["subscribers"] = kSubscribers;
  state.counters["events"] = static_cast<double>(events);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
  state.counters["max_ms"] = worst;
  state.counters["event_kib"] = kib;
  state.counters["agent_cpu_ms_per_change"] = agent_ms;
  state.counters["client_cpu_ms_per_change"] = client_ms;
}
BENCHMARK(BM_FanOutToTwoHundredSubscribers)
    ->ArgNames({"seconds", "busy", "width"})
    ->ArgsProduct({{20}, {0, 2}, {32, 79}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kavro::ws

BENCHMARK_MAIN();
