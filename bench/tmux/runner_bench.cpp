// What the runner adds on top of starting tmux: one Run({"-V"}) against the
// same "tmux -V" started and reaped by hand. Times are wall-clock (the work
// is in the child); BM_RunAgainstBare alternates the two in one loop so that
// a busy machine slows both alike. BM_CaptureByWay does the same for a pane
// capture by a tmux child against one over the command channel, on a
// private tmux server.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "support/tmux_server.h"
#include "tmux/process.h"

extern char** environ;

namespace {

char kTmux[] = "tmux";
char kVersion[] = "-V";

// posix_spawnp + waitpid only: output to /dev/null, nothing read.
void BM_BareSpawnDevNull(benchmark::State& state) {
  char* argv[] = {kTmux, kVersion, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, kTmux, &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawnp failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
  posix_spawn_file_actions_destroy(&actions);
}

// "tmux -V" with the output collected through a pipe, as the runner must,
// and nothing else: no signal reset, no error text. False when it failed.
bool BareSpawnPipe(std::string& out) {
  static char* argv[] = {kTmux, kVersion, nullptr};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, kTmux, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  out.clear();
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_BareSpawnPipe(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    if (!BareSpawnPipe(out)) {
      state.SkipWithError("tmux -V failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

// Both in turn within one loop, so that load from other processes on the
// machine falls on both alike; the counters are the mean wall time of each
// and the runner's extra cost in percent.
void BM_RunAgainstBare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{}, run{};
  std::string out;
  kavro::tmux::ProcessTmux runner;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!BareSpawnPipe(out)) {
      state.SkipWithError("tmux -V failed");
      break;
    }
    auto t1 = Clock::now();
    auto r = runner.Run({"-V"});
    auto t2 = Clock::now();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*r);
    bare += t1 - t0;
    run += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double bare_us = std::chrono::duration<double, std::micro>(bare).count() / n;
  const double run_us = std::chrono::duration<double, std::micro>(run).count() / n;
  state.counters["bare_us"] = bare_us;
  state.counters["run_us"] = run_us;
  state.counters["extra_pct"] = 100.0 * (run_us - bare_us) / bare_us;
}

void BM_Run(benchmark::State& state) {
  kavro::tmux::ProcessTmux runner;
  for (auto _ : state) {
    auto r = runner.Run({"-V"});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*r);
  }
}

// A 40-line pane with a full screen of text, captured with 2,000 lines of
// history (the agent's default) each way in turn; the counters are the mean
// wall time of each.
void BM_CaptureByWay(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  using kavro::tmux::ProcessTmux;
  kavro::testing::TmuxServer server;
  if (!server.Start()) {
    state.SkipWithError("tmux server did not start");
    return;
  }
  server.Tmux({"send-keys", "-t", server.FirstPane(), "seq 1 100", "Enter"});
  ProcessTmux child;
  ProcessTmux channel(kavro::tmux::kDefaultCallTimeout, ProcessTmux::RiskyAttach::kRefuse,
                      ProcessTmux::ChannelUse::kOn);
  const auto up_by = Clock::now() + std::chrono::seconds(10);
  while (channel.ChannelClientPid() <= 0 && Clock::now() < up_by) {
    (void)channel.ListPanes();
  }
  if (channel.ChannelClientPid() <= 0) {
    state.SkipWithError("the command channel never came up");
    return;
  }
  Clock::duration by_child{}, by_channel{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto a = child.CapturePaneLines(server.FirstPane(), 2000);
    auto t1 = Clock::now();
    auto b = channel.CapturePaneLines(server.FirstPane(), 2000);
    auto t2 = Clock::now();
    if (!a || !b || *a != *b) {
      state.SkipWithError("the two ways captured different texts");
      break;
    }
    by_child += t1 - t0;
    by_channel += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["child_us"] = std::chrono::duration<double, std::micro>(by_child).count() / n;
  state.counters["channel_us"] =
      std::chrono::duration<double, std::micro>(by_channel).count() / n;
}

BENCHMARK(BM_BareSpawnDevNull)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSpawnPipe)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Run)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunAgainstBare)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureByWay)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
