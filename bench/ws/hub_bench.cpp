// Output hub costs: one change of a large pane sent to many sessions, the
// memory of a full replay buffer, and one poll cycle over real tmux panes
// against the tmux processes it has to run anyway.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/tmux_server.h"
#include "tmux/args.h"
#include "tmux/paneformat.h"
#include "tmux/memory.h"
#include "tmux/process.h"
#include "tmux/tmux.h"
#include "ws/hub.h"
#include "ws/hub_peer.h"

extern char** environ;

namespace kavro::ws {
namespace {

// A subscriber that only keeps the last frame it was given, as a connection
// holds a frame while writing it.
class KeepSubscriber : public Subscriber {
 public:
  void SendLive(const Frame& frame) override { last = frame; }
  void SendReplay(const std::string&, bool, uint64_t, std::vector<Frame> frames) override {
    last = frames.back();
  }
  std::string DeviceID() const override { return "bench"; }
  void Close() override {}
  Frame last;
};

// `lines` lines of 80 bytes (79 characters and a line feed) ending with a
// line that carries `mark`.
// The hubs that only take pushed text never poll.
tmux::MemoryTmux& NoPanes() {
  static tmux::MemoryTmux none;
  return none;
}

std::string Capture(int lines, int mark) {
  std::string out;
  out.reserve(static_cast<size_t>(lines) * 80);
  for (int i = 0; i < lines - 1; ++i) {
    std::string line = "$ ls -la /usr/lib/x86_64-linux-gnu  line " + std::to_string(i);
    line.resize(79, '.');
    out += line;
    out += '\n';
  }
  std::string last = "mark " + std::to_string(mark);
  last.resize(79, ' ');
  out += last;
  out += '\n';
  return out;
}

// A 2000-line pane whose last line changes on every tick, sent to
// state.range(0) sessions. Two captures alternate; each push gets a fresh
// copy as a capture would. The texts differ only at the end, so detection
// compares all of them.
void BM_PushChange(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  auto hub = NewHub(NoPanes(), 500, 2000, nullptr, "snapshot");
  std::vector<KeepSubscriber> keepers(subscribers);
  for (auto& s : keepers) hub->Subscribe(&s, "main:0.0", 0);
  const std::string captures[2] = {Capture(2000, 0), Capture(2000, 1)};
  uint64_t i = 0;
  for (auto _ : state) hub->PushIfChanged("main:0.0", captures[i++ & 1]);
  std::unordered_set<const std::string*> frames;
  for (const auto& s : keepers) frames.insert(s.last.get());
  state.counters["capture_bytes"] = static_cast<double>(captures[0].size());
  state.counters["frames_per_change"] = static_cast<double>(frames.size());
  state.counters["frame_bytes"] =
      keepers.empty() ? 0 : static_cast<double>(keepers[0].last->size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * captures[0].size()));
}
// A fixed number of changes; once the pane holds its byte bound, each one
// also drops the oldest.
BENCHMARK(BM_PushChange)->Arg(0)->Arg(1)->Arg(100)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The same pane text again: only the comparison.
void BM_PushUnchanged(benchmark::State& state) {
  auto hub = NewHub(NoPanes(), 500, 2000, nullptr, "snapshot");
  std::vector<KeepSubscriber> keepers(100);
  for (auto& s : keepers) hub->Subscribe(&s, "main:0.0", 0);
  const std::string capture = Capture(2000, 0);
  hub->PushIfChanged("main:0.0", capture);
  for (auto _ : state) hub->PushIfChanged("main:0.0", capture);
}
BENCHMARK(BM_PushUnchanged)->Unit(benchmark::kMicrosecond);

// Encoding one output event of a 2000-line capture.
void BM_EncodeOutputEvent(benchmark::State& state) {
  const std::string capture = Capture(2000, 0);
  const std::string ts = Now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeOutput(ts, "main:0.0", {capture, 42, true}));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
}
BENCHMARK(BM_EncodeOutputEvent)->Unit(benchmark::kMicrosecond);

size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Heap held by one pane whose buffer is full of 5000 distinct 10 KB
// snapshots (6000 changes pushed, so the oldest have gone), against the
// 50 MB of text itself. The byte bounds are lifted so that the entry bound
// is the one reached.
void BM_FullBufferMemory(benchmark::State& state) {
  constexpr size_t kText = 10240;
  constexpr int kChanges = 6000;
  ReplayBounds unbounded;
  unbounded.pane_bytes = unbounded.total_bytes = std::numeric_limits<int64_t>::max();
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto hub = NewHub(NoPanes(), 500, 2000, nullptr, "snapshot", unbounded);
    for (int i = 0; i < kChanges; ++i) {
      std::string text(kText, '.');
      const std::string mark = std::to_string(i);
      text.replace(0, mark.size(), mark);
      hub->PushIfChanged("main:0.0", std::move(text));
    }
    const size_t after = HeapInUse();
    const double text = 5000.0 * kText;
    state.counters["heap_MB"] = static_cast<double>(after - before) / 1e6;
    state.counters["text_MB"] = text / 1e6;
    state.counters["ratio"] = static_cast<double>(after - before) / text;
    state.counters["kept"] = static_cast<double>(HubPeer::BufferSize(*hub, "main:0.0"));
  }
}
BENCHMARK(BM_FullBufferMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Runs `argv` (argv[0] searched on PATH) with stdin from /dev/null and
// stdout and stderr read to the end through one pipe, as the tmux adapter
// must, and nothing more. False when it failed.
bool RunBare(const std::vector<std::string>& argv, std::string& out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  out.clear();
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Fills a private tmux server with `panes` windows of one pane each, every
// pane holding a few thousand lines of 72 characters. False when tmux failed.
bool FillPanes(kavro::testing::TmuxServer& server, int panes) {
  kavro::testing::TmuxServer::Options options;
  options.session = "bench";
  if (!server.Start(options)) return false;
  for (int i = 1; i < panes; ++i) {
    if (!server.Tmux({"new-window", "-t", "bench", "/bin/sh"}).ok()) return false;
  }
  for (int i = 0; i < panes; ++i) {
    if (!server
             .Tmux({"send-keys", "-t", "bench:" + std::to_string(i) + ".0",
                    "yes 0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                    " | head -n 3000",
                    "C-m"})
             .ok()) {
      return false;
    }
  }
  // Let the shells print, then wait for quiet panes.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return true;
}

// One poll cycle of the hub over 20 panes (listing, 20 captures of 2000
// history lines, change detection) against the same 21 tmux commands
// started and read by hand, in turns within one loop so that load from
// other processes falls on both alike. Wall-clock times: the work is in
// the children.
void BM_PollCycleAgainstBare(benchmark::State& state) {
  constexpr int kPanes = 20;
  kavro::testing::TmuxServer server;
  if (!FillPanes(server, kPanes)) {
    state.SkipWithError("could not start a tmux server");
    return;
  }
  tmux::ProcessTmux process;
  auto hub = NewHub(process, 500, 2000, nullptr, "snapshot");
  auto panes = process.ListPanes();
  if (!panes || panes->size() != kPanes) {
    state.SkipWithError("unexpected pane listing");
    return;
  }
  std::vector<std::vector<std::string>> commands = {
      tmux::ListPanesArgs(tmux::PaneFormat::Fresh().text())};
  commands.front().insert(commands.front().begin(), "tmux");
  for (const auto& p : *panes) {
    commands.push_back({"tmux", "capture-pane", "-p", "-t", p.pane_id, "-S", "-2000"});
  }
  HubPeer::PollOnce(*hub);  // the first captures: every pane changes once

  using Clock = std::chrono::steady_clock;
  Clock::duration bare{}, adapter{}, cycle{};
  std::string out;
  size_t captured = 0;
  const auto run_bare = [&] {
    const auto t0 = Clock::now();
    for (const auto& argv : commands) {
      if (!RunBare(argv, out)) state.SkipWithError("tmux failed");
      captured += out.size();
    }
    bare += Clock::now() - t0;
  };
  const auto run_cycle = [&] {
    const auto t0 = Clock::now();
    HubPeer::PollOnce(*hub);
    cycle += Clock::now() - t0;
  };
  // The adapter calls of a cycle without the hub around them.
  const auto run_adapter = [&] {
    const auto t0 = Clock::now();
    if (auto listed = process.ListPanes()) {
      for (const auto& p : *listed) benchmark::DoNotOptimize(process.CapturePaneLines(p.pane_id, 2000));
    }
    adapter += Clock::now() - t0;
  };
  uint64_t turn = 0;
  for (auto _ : state) {
    // Rotate the order so that none of the three always runs first.
    switch (turn++ % 3) {
      case 0: run_bare(), run_cycle(), run_adapter(); break;
      case 1: run_cycle(), run_adapter(), run_bare(); break;
      default: run_adapter(), run_bare(), run_cycle(); break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  const auto ms = [n](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / n;
  };
  state.counters["bare_ms"] = ms(bare);
  state.counters["adapter_ms"] = ms(adapter);
  state.counters["cycle_ms"] = ms(cycle);
  state.counters["ratio"] = ms(cycle) / ms(bare);
  state.counters["bytes_per_cycle"] = static_cast<double>(captured) / n;
}
BENCHMARK(BM_PollCycleAgainstBare)->UseRealTime()->Iterations(45)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavro::ws

BENCHMARK_MAIN();
