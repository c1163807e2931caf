// Audit trail speed: the backward reader scanning a 10 MiB file to its start
// (every line decoded, nothing kept by the filter), set beside `tac` on the
// same file, and the writer's open-append-close per entry.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audit/logger.h"

extern char** environ;

namespace kavro::audit {
namespace {

// The scan file grows line by line until it reaches at least this size, so it ends up slightly
// larger; one entry of about 190 bytes fits in the 512 spare bytes reserved below.
constexpr size_t kFileBytes = 10 * 1024 * 1024;

// mkdtemp fills in the XXXXXX in place and creates the directory; an unset or empty TMPDIR falls
// back to /tmp, and any failure aborts the whole run.
std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavro-audit-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// A mixture of the entries the agent writes, about 190 bytes a line.
Entry SampleEntry(int i) {
  static const char* kActions[] = {"command", "input", "auth", "split_pane", "close_pane"};
  Entry e;
  // The fraction is always nine digits: i * 7919 % 899999999 ranges from 0 to 899999998, and
  // adding 100000000 keeps it at nine digits; for example, i = 2 gives 15838, so ".100015838Z".
  e.timestamp = "2025-03-01T09:15:02." + std::to_string(100000000 + i * 7919 % 899999999) + "Z";
  e.source = i % 3 == 0 ? "http" : "ws";
  e.device_id = "4f9c2a1e-7b3d-4e8a-9c61-" + std::to_string(100000000000 + i % 17);
  e.pane_id = "main:" + std::to_string(i % 4) + "." + std::to_string(i % 3);
  e.action = kActions[i % 5];
  e.command = "git log --oneline -n " + std::to_string(i % 50) + " | head <&> out";
  e.result = i % 11 == 0 ? "blocked" : "sent";
  // Only the blocked entries, every eleventh, carry a rule, so lines differ in length and in which
  // fields they have.
  if (i % 11 == 0) e.rule = "denylist";
  return e;
}

// Built once by TheScanFile and shared by both read benchmarks; the tac timings are taken while it
// is built, before any benchmark runs.
struct ScanFile {
  std::string dir;
  std::unique_ptr<Logger> logger;
  int64_t bytes = 0;
  int64_t lines = 0;
  double tac_wall = 0;  // seconds, median
  double tac_cpu = 0;   // user + system seconds of the child, median
};

struct TacRun {
  double wall, cpu;
};

// tac's stdin and stdout go to /dev/null, so writing its output costs no terminal or pipe time.
// The wall time includes the spawn, and wait4 returns the child's own user and system time. A
// failed spawn or a non-zero exit aborts.
TacRun RunTac(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string prog = "tac";
  std::vector<char*> argv = {prog.data(), const_cast<char*>(path.c_str()), nullptr};
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "tac", &fa, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  struct rusage ru;
  ::wait4(pid, &status, 0, &ru);
  auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  const auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return {std::chrono::duration<double>(t1 - t0).count(), sec(ru.ru_utime) + sec(ru.ru_stime)};
}

// Covers every thread of this process, unlike the child rusage used for tac.
double CpuSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The object is created on the first call and never deleted; main removes its directory after all
// benchmarks finish.
ScanFile& TheScanFile() {
  static ScanFile* f = [] {
    auto* s = new ScanFile;
    s->dir = MakeTempDir();
    auto l = NewLogger(s->dir, 0, 0);
    if (!l) std::abort();
    s->logger = std::move(*l);
    std::string data;
    data.reserve(kFileBytes + 512);
    for (int i = 0; data.size() < kFileBytes; ++i) {
      AppendEntryJson(data, SampleEntry(i));
      data += '\n';
      ++s->lines;
    }
    // The generated data replaces whatever the logger's file held, so the reader sees exactly
    // s->lines lines.
    std::ofstream(s->logger->path(), std::ios::binary) << data;
    s->bytes = static_cast<int64_t>(data.size());
    // The median of several runs, with the file already in the page cache.
    std::vector<double> wall, cpu;
    // Nine runs with the file already cached: after sorting, index 4 is the median. Wall and CPU
    // are sorted separately, so the two medians may come from different runs.
    for (int i = 0; i < 9; ++i) {
      TacRun r = RunTac(s->logger->path());
      wall.push_back(r.wall);
      cpu.push_back(r.cpu);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    s->tac_wall = wall[wall.size() / 2];
    s->tac_cpu = cpu[cpu.size() / 2];
    return s;
  }();
  return *f;
}

// Pages through the whole file as the audit listing does with a filter that
// keeps nothing: every line is read and decoded.
void BM_ReadBackwardScan(benchmark::State& state) {
  ScanFile& f = TheScanFile();
  const int max_entries = static_cast<int>(state.range(0));
  int64_t decoded = 0;
  int64_t kept = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = CpuSeconds();
    // A value of -1 starts the read at the end of the file; each later page continues from
    // next_before until a page reports at_start.
    int64_t before = -1;
    for (;;) {
      auto page = f.logger->ReadEntriesBackward("audit.log", before, max_entries);
      if (!page) {
        state.SkipWithError(page.error().message().c_str());
        return;
      }
      decoded += static_cast<int64_t>(page->entries.size());
      // No sample entry uses this action, so kept stays at zero, but every decoded entry is still
      // inspected, as a filter would do.
      for (const auto& pe : page->entries) kept += pe.entry.action == "no_such_action";
      if (page->at_start) break;
      before = page->next_before;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_seconds += CpuSeconds() - c0;
  }
  // For example, with 55000 lines and 3 iterations, decoded must equal 165000; any other total
  // means pages overlapped or skipped lines.
  if (decoded != f.lines * state.iterations() || kept != 0) {
    state.SkipWithError("scan did not visit every line exactly once");
    return;
  }
  state.SetBytesProcessed(f.bytes * state.iterations());
  state.SetItemsProcessed(decoded);
  const double n = static_cast<double>(state.iterations());
  const double mib = static_cast<double>(f.bytes) / (1024.0 * 1024.0);
  state.counters["MiBps_wall"] = mib * n / seconds;
  state.counters["MiBps_cpu"] = mib * n / cpu_seconds;
  state.counters["tac_ms_wall"] = f.tac_wall * 1e3;
  state.counters["tac_ms_cpu"] = f.tac_cpu * 1e3;
  // A ratio above 1 means slower than tac: 50 ms per scan against tac's 10 ms gives 5.
  state.counters["x_tac_wall"] = (seconds / n) / f.tac_wall;
  state.counters["x_tac_cpu"] = (cpu_seconds / n) / f.tac_cpu;
}
BENCHMARK(BM_ReadBackwardScan)->Arg(800)->Arg(2000)->Unit(benchmark::kMillisecond);

// One page of the audit listing's default size from the end of the file.
void BM_ReadBackwardFirstPage(benchmark::State& state) {
  ScanFile& f = TheScanFile();
  const int max_entries = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto page = f.logger->ReadEntriesBackward("audit.log", -1, max_entries);
    benchmark::DoNotOptimize(page);
  }
  // This assumes every page is full, which holds as long as the file has at least max_entries
  // lines.
  state.SetItemsProcessed(state.iterations() * max_entries);
}
BENCHMARK(BM_ReadBackwardFirstPage)->Arg(100)->Arg(800)->Unit(benchmark::kMicrosecond);

// Write: stamp, encode, size check, open, two writes, close; rotation at the
// default 10 MiB is included as it comes.
void BM_Write(benchmark::State& state) {
  // Each run gets its own directory and logger, so appends from earlier runs never affect when
  // rotation happens.
  const std::string dir = MakeTempDir();
  auto l = NewLogger(dir, 0, 0);
  if (!l) {
    state.SkipWithError("logger");
    return;
  }
  const Entry e = SampleEntry(1);
  // Write's result is ignored; the loop times only the calls.
  for (auto _ : state) (*l)->Write(e);
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_Write)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavro::audit

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The scan file's directory is removed only here, once all benchmarks have run.
  auto& f = kavro::audit::TheScanFile();
  std::error_code ec;
  std::filesystem::remove_all(f.dir, ec);
  return 0;
}
