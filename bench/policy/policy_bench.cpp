// Throughput of the built-in policy on long commands. Matching is linear in
// the command length: the 2 MiB run takes about twice the 1 MiB run.
#include <string>

#include <benchmark/benchmark.h>

#include "policy/policy.h"

namespace kavro::policy {
namespace {

// Shell-like text that matches no built-in rule, so every pattern scans all
// of it.
std::string Command(size_t size, bool invalid_utf8) {
  static const std::string kLine =
      "git status && ls -la /usr/local/bin | grep -v shutdownd; echo done \xc3\xa9\n";
  std::string out;
  out.reserve(size + kLine.size());
  while (out.size() < size) out += kLine;
  out.resize(size);
  if (invalid_utf8) out[size / 2] = '\xff';  // forces the U+FFFD copy
  return out;
}

void BM_EvaluateBuiltIn(benchmark::State& state) {
  auto engine = Default();
  const std::string command = Command(static_cast<size_t>(state.range(0)), false);
  for (auto _ : state) {
    Decision d = engine->Evaluate(command, false);
    if (!d.allowed) state.SkipWithError("unexpected refusal");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvaluateBuiltIn)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(2 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_EvaluateBuiltInInvalidUtf8(benchmark::State& state) {
  auto engine = Default();
  const std::string command = Command(static_cast<size_t>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(engine->Evaluate(command, false));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvaluateBuiltInInvalidUtf8)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The typical case: a short command line.
void BM_EvaluateShort(benchmark::State& state) {
  auto engine = Default();
  const std::string command = "git push origin feature/x";
  for (auto _ : state) benchmark::DoNotOptimize(engine->Evaluate(command, true));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateShort);

}  // namespace
}  // namespace kavro::policy

BENCHMARK_MAIN();
