// Output hub costs: one change of a large pane sent to many sessions, the
// memory of a full replay buffer.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "ws/hub.h"
#include "ws/hub_peer.h"

namespace kavro::ws {
namespace {

// A session that only keeps the last frame it was given, as a connection
// holds a frame while writing it.
class KeepSession : public Session {
 public:
  void SendFrame(const Frame& frame) override { last = frame; }
  std::string DeviceID() const override { return "bench"; }
  void Close() override {}
  Frame last;
};

// `lines` lines of 80 bytes (79 characters and a line feed) ending with a
// line that carries `mark`.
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
  auto hub = newHubWithSource(500, 2000, nullptr, "snapshot", {});
  std::vector<KeepSession> sessions(subscribers);
  for (auto& s : sessions) hub->Subscribe(&s, "main:0.0", 0);
  const std::string captures[2] = {Capture(2000, 0), Capture(2000, 1)};
  uint64_t i = 0;
  for (auto _ : state) hub->pushIfChanged("main:0.0", captures[i++ & 1]);
  std::unordered_set<const std::string*> frames;
  for (const auto& s : sessions) frames.insert(s.last.get());
  state.counters["capture_bytes"] = static_cast<double>(captures[0].size());
  state.counters["frames_per_change"] = static_cast<double>(frames.size());
  state.counters["frame_bytes"] =
      sessions.empty() ? 0 : static_cast<double>(sessions[0].last->size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * captures[0].size()));
}
// A fixed number of changes: the pane's buffer keeps every one of them.
BENCHMARK(BM_PushChange)->Arg(0)->Arg(1)->Arg(100)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The same pane text again: only the comparison.
void BM_PushUnchanged(benchmark::State& state) {
  auto hub = newHubWithSource(500, 2000, nullptr, "snapshot", {});
  std::vector<KeepSession> sessions(100);
  for (auto& s : sessions) hub->Subscribe(&s, "main:0.0", 0);
  const std::string capture = Capture(2000, 0);
  hub->pushIfChanged("main:0.0", capture);
  for (auto _ : state) hub->pushIfChanged("main:0.0", capture);
}
BENCHMARK(BM_PushUnchanged)->Unit(benchmark::kMicrosecond);

// Encoding one output event of a 2000-line capture.
void BM_EncodeOutputEvent(benchmark::State& state) {
  const std::string capture = Capture(2000, 0);
  const std::string ts = now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(encodeOutputEvent(ts, "main:0.0", {capture, 42, true}));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * capture.size()));
}
BENCHMARK(BM_EncodeOutputEvent)->Unit(benchmark::kMicrosecond);

size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Heap held by one pane whose buffer is full of 5000 distinct 10 KB
// snapshots (6000 changes pushed, so the ring has wrapped), against the
// 50 MB of text itself.
void BM_FullBufferMemory(benchmark::State& state) {
  constexpr size_t kText = 10240;
  constexpr int kChanges = 6000;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto hub = newHubWithSource(500, 2000, nullptr, "snapshot", {});
    for (int i = 0; i < kChanges; ++i) {
      std::string text(kText, '.');
      const std::string mark = std::to_string(i);
      text.replace(0, mark.size(), mark);
      hub->pushIfChanged("main:0.0", std::move(text));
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

}  // namespace
}  // namespace kavro::ws

BENCHMARK_MAIN();
