// What waking captures by tmux's events buys, against polling, and what the
// command channel buys against a tmux process per call, side by side in one
// run: a running agent (KAVRO_OUTPUT_WAKE=poll or control, KAVRO_TMUX_CHANNEL
// off or on, the default 500 ms read interval) beside a private tmux server.
//   - keystroke to output: a WebSocket "input" typed into a pane, to the
//     first "output" event holding it at the client (p50, p99);
//   - idle: 20 quiet panes in 4 sessions; the CPU of the agent, its tmux
//     children and the tmux server, in % of one core;
//   - busy: the same panes each printing 10 lines a second;
//   - busy and followed: the same, in colour, every pane subscribed by one
//     client, plain or styled (captured with its style and facts, the plain
//     text derived), side by side.
// Run with KAVRO_AGENT_BIN set. Args: mode (0 poll, 1 control, 2 poll over
// the channel, 3 control over the channel), then the count of keystrokes or
// the seconds measured, then (followed) 0 plain or 1 styled.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/tmux_server.h"
#include "support/ws_client.h"

namespace kavro::ws {
namespace {

namespace kt = kavro::testing;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* ModeName(int64_t mode) {
  static const char* const kNames[] = {"poll", "control", "poll+channel", "control+channel"};
  return kNames[mode & 3];
}
const char* WakeName(int64_t mode) { return (mode & 1) != 0 ? "control" : "poll"; }
const char* ChannelName(int64_t mode) { return (mode & 2) != 0 ? "on" : "off"; }

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Clock ticks of CPU a process used, with those of its reaped children.
int64_t CpuTicks(pid_t pid, bool children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)),
                             std::istream_iterator<std::string>());
  // Fields from the state on: utime is the 12th, stime, cutime, cstime follow.
  if (f.size() < 15) return 0;
  int64_t t = std::stoll(f[11]) + std::stoll(f[12]);
  if (children) t += std::stoll(f[13]) + std::stoll(f[14]);
  return t;
}

// The agent's live children (its control clients), whichever of its
// threads started them.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    pid_t p;
    while (in >> p) out.push_back(p);
  }
  return out;
}

// A private tmux server, an agent in `mode` and (optionally) a paired,
// authenticated WebSocket client.
struct World {
  kt::TmuxServer tmux;
  kt::TempDir home;
  std::unique_ptr<kt::AgentProcess> agent;
  std::unique_ptr<kt::WsClient> ws;

  bool Start(int64_t mode, int sessions, int panes_per_session) {
    if (!tmux.Start({"s0", 80, 24})) return false;
    for (int s = 0; s < sessions; ++s) {
      const std::string name = "s" + std::to_string(s);
      if (s > 0 && !tmux.Tmux({"new-session", "-d", "-s", name, "-x", "80", "-y", "24"}).ok()) {
        return false;
      }
      for (int p = 1; p < panes_per_session; ++p) {
        if (!tmux.Tmux({"split-window", "-t", name, "-l", "3"}).ok() &&
            !tmux.Tmux({"new-window", "-t", name}).ok()) {
          return false;
        }
      }
    }
    kt::AgentProcess::Options o;
    o.env = kt::LoopbackAgentEnv(home.path(), "bench", "admin");
    o.env["KAVRO_READ_INTERVAL_MS"] = "500";
    o.env["KAVRO_OUTPUT_WAKE"] = WakeName(mode);
    o.env["KAVRO_TMUX_CHANNEL"] = ChannelName(mode);
    agent = kt::AgentProcess::Start(o);
    return agent && agent->port() > 0;
  }

  bool Connect() {
    auto paired = kt::Post(agent->HostPort(), "/api/v1/pair/start", R"({"pair_code":"bench"})");
    if (paired.status != 200) return false;
    auto creds = json::parse(paired.body).as_object();
    auto d = kt::WsClient::Dial(agent->HostPort());
    if (!d.client) return false;
    ws = std::move(d.client);
    return ws->SendText(R"({"type":"auth","payload":{"device_id":)" +
                        json::serialize(creds.at("device_id")) + R"(,"device_token":)" +
                        json::serialize(creds.at("device_token")) + "}}");
  }

  // Reads events until none comes for `quiet`.
  void Drain(std::chrono::milliseconds quiet) {
    while (ws->Read(quiet)) {
    }
  }

  // CPU ticks of the agent with its reaped children and live control
  // clients, and of the tmux server.
  int64_t Ticks() {
    int64_t t = CpuTicks(agent->pid(), true);
    for (pid_t c : Children(agent->pid())) t += CpuTicks(c, true);
    auto server = tmux.Tmux({"display-message", "-p", "#{pid}"});
    if (server.ok()) t += CpuTicks(std::stoi(server.output), false);
    return t;
  }
};

void BM_KeystrokeToOutput(benchmark::State& state) {
  const int64_t mode = state.range(0);
  const int64_t count = state.range(1);
  World w;
  if (!w.Start(mode, 1, 1) || !w.Connect()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string pane = "s0:0.0";
  w.ws->SendText(R"({"type":"subscribe","payload":{"session_id":")" + pane + R"("}})");
  w.Drain(1500ms);
  std::vector<double> ms;
  for (auto _ : state) {
    for (int64_t i = 0; i < count; ++i) {
      // A word typed at the prompt (no Enter); then the line is cleared.
      const std::string word = "k" + std::to_string(100000 + i);
      const auto sent = Clock::now();
      w.ws->SendText(R"({"type":"input","payload":{"session_id":")" + pane +
                     R"(","data":")" + word + R"("}})");
      bool seen = false;
      while (!seen && Clock::now() - sent < 5s) {
        auto m = w.ws->Read(5s);
        if (!m) break;
        seen = m->data.find("\"output\"") != std::string::npos &&
               m->data.find(word) != std::string::npos;
      }
      if (!seen) {
        state.SkipWithError("a keystroke never showed");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      w.tmux.Tmux({"send-keys", "-t", pane, "C-u"});
      // Keystrokes come 100-300 ms apart; the cleared line shows meanwhile.
      w.Drain(std::chrono::milliseconds(150 + (i * 37) % 150));
    }
  }
  w.agent->Stop(SIGTERM);
  const double p50 = Percentile(ms, 0.50), p99 = Percentile(ms, 0.99);
  std::printf("%-15s keystroke -> output: %zu keystrokes, p50 %.1f ms, p99 %.1f ms\n",
              ModeName(mode), ms.size(), p50, p99);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
}
BENCHMARK(BM_KeystrokeToOutput)
    ->Args({0, 100})
    ->Args({1, 100})
    ->Args({2, 100})
    ->Args({3, 100})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

enum class Followed { kNobody, kPlain, kStyled };

// 20 panes in 4 sessions, quiet or each printing 10 lines a second (in
// colour when followed), and followed by nobody or by one client.
void CpuOfTwentyPanes(benchmark::State& state, bool printing, Followed followed) {
  const int64_t mode = state.range(0);
  const int64_t seconds = state.range(1);
  World w;
  if (!w.Start(mode, 4, 5) || (followed != Followed::kNobody && !w.Connect())) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto panes = w.tmux.Tmux(
      {"list-panes", "-a", "-F", "#{session_name}:#{window_index}.#{pane_index}"});
  std::istringstream ids(panes.output);
  for (std::string id; ids >> id;) {
    if (printing) {
      const std::string line = followed == Followed::kNobody
                                   ? "echo \"line $RANDOM\""
                                   : "printf '\\033[3%dmline\\033[0m %d\\n' $((RANDOM % 8)) $RANDOM";
      w.tmux.Tmux({"send-keys", "-t", id, "while :; do " + line + "; sleep 0.1; done", "Enter"});
    }
    if (followed != Followed::kNobody) {
      w.ws->SendText(R"({"type":"subscribe","payload":{"session_id":")" + id + R"(","styled":)" +
                     (followed == Followed::kStyled ? "true" : "false") + "}}");
    }
  }
  // The agent settles (first captures, control clients attached).
  const auto settle = [&](std::chrono::seconds d) {
    if (w.ws == nullptr) {
      std::this_thread::sleep_for(d);
      return;
    }
    // The client keeps reading, as a follower does.
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      w.ws->Read(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms);
    }
  };
  settle(3s);
  double percent = 0;
  for (auto _ : state) {
    const int64_t before = w.Ticks();
    const auto start = Clock::now();
    settle(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = static_cast<double>(w.Ticks() - before) /
                       static_cast<double>(sysconf(_SC_CLK_TCK));
    percent = 100.0 * cpu / wall;
  }
  w.agent->Stop(SIGTERM);
  const char* who = followed == Followed::kNobody  ? ""
                    : followed == Followed::kPlain ? ", followed plain"
                                                   : ", followed styled";
  std::printf("%-15s 20 panes %s%s for %llds: agent + tmux %.1f%% of a core\n", ModeName(mode),
              printing ? "printing 10 lines/s" : "idle", who, static_cast<long long>(seconds),
              percent);
  state.counters["cpu_percent"] = percent;
}

void BM_IdleCpu(benchmark::State& state) { CpuOfTwentyPanes(state, false, Followed::kNobody); }
BENCHMARK(BM_IdleCpu)
    ->Args({0, 60})
    ->Args({1, 60})
    ->Args({2, 60})
    ->Args({3, 60})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_BusyCpu(benchmark::State& state) { CpuOfTwentyPanes(state, true, Followed::kNobody); }
BENCHMARK(BM_BusyCpu)
    ->Args({0, 30})
    ->Args({1, 30})
    ->Args({2, 30})
    ->Args({3, 30})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Styled against plain capture: the same coloured panes, every one followed.
void BM_BusyFollowedCpu(benchmark::State& state) {
  CpuOfTwentyPanes(state, true, state.range(2) == 1 ? Followed::kStyled : Followed::kPlain);
}
BENCHMARK(BM_BusyFollowedCpu)
    ->Args({1, 30, 0})
    ->Args({1, 30, 1})
    ->Args({0, 30, 0})
    ->Args({0, 30, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kavro::ws

BENCHMARK_MAIN();
