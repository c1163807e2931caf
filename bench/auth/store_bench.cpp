// Cost of device validation: a successful Validate checks the token under the
// store's shared lock and notes the time in memory; "devices.json" is written
// by the store's timer, not by the validation.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "auth/store.h"
#include "common/file.h"
#include "support/temp_dir.h"

namespace kavro::auth {
namespace {

struct TempStore {
  testing::TempDir scratch;
  const std::string dir = scratch.path();
  std::unique_ptr<Store> store = std::move(*NewStore(dir));
};

// Registry of state.range(0) devices; validates one of them over and over.
void BM_Validate(benchmark::State& state) {
  TempStore t;
  std::vector<Credentials> creds;
  for (int64_t i = 0; i < state.range(0); ++i) creds.push_back(*t.store->CreateDevice());
  size_t i = 0;
  for (auto _ : state) {
    const Credentials& c = creds[i++ % creds.size()];
    if (!t.store->Validate(c.device_id, c.token)) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Validate)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();

// A refused token costs a digest and no write.
void BM_ValidateRefused(benchmark::State& state) {
  TempStore t;
  Credentials c = *t.store->CreateDevice();
  std::string wrong = c.token;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  for (auto _ : state) benchmark::DoNotOptimize(t.store->Validate(c.device_id, wrong));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateRefused);

// Pairing: each new device is flushed to disk before it is handed out.
void BM_CreateDevice(benchmark::State& state) {
  TempStore t;
  for (auto _ : state) {
    if (!t.store->CreateDevice()) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateDevice)->Iterations(200)->UseRealTime();

// Four threads validating at once, each its own device.
void BM_ValidateContended(benchmark::State& state) {
  static TempStore* t = nullptr;
  static std::vector<Credentials> creds;
  if (state.thread_index() == 0) {
    t = new TempStore;
    creds.clear();
    for (int i = 0; i < state.threads(); ++i) creds.push_back(*t->store->CreateDevice());
  }
  // Google Benchmark starts the timing loop of all threads together, after
  // thread 0's setup above.
  for (auto _ : state) {
    const Credentials& c = creds[state.thread_index()];
    benchmark::DoNotOptimize(t->store->Validate(c.device_id, c.token));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete t;
    t = nullptr;
  }
}
BENCHMARK(BM_ValidateContended)->Threads(4)->UseRealTime();

// What the rename-based save costs next to truncating the file in place,
// for a registry of ten devices (about 2.7 KiB). Arg: 0 in place, 1 atomic,
// 2 atomic and flushed.
void BM_SaveStrategy(benchmark::State& state) {
  TempStore t;
  for (int i = 0; i < 10; ++i) t.store->CreateDevice();
  const std::string path = t.dir + "/devices.json";
  const std::string data = *common::ReadFile(path);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        state.SkipWithError("write failed");
      }
      ::close(fd);
    } else if (!common::WriteFileAtomic(path, data, 0600, state.range(0) == 2)) {
      state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveStrategy)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
}  // namespace kavro::auth

BENCHMARK_MAIN();
