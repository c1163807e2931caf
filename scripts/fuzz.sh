#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, in build/fuzz) and runs
# each one for a while over its seed corpus in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh                 every target for 60 s
#   scripts/fuzz.sh --seconds 10    the quick run of the test command
#   scripts/fuzz.sh --merge         also keep the new inputs that reached new
#                                   coverage in fuzz/corpus/<target>/
#   scripts/fuzz.sh policy json_writer   only these targets
#   scripts/fuzz.sh --build-only
#   scripts/fuzz.sh --jobs 1        one target at a time (default: one per core)
#   scripts/fuzz.sh --build-dir DIR use DIR, already configured with
#                                   KAVRO_FUZZ=ON and the flags below (the test
#                                   command shares its ASan build this way)
#
# New inputs found during a run go to a temporary directory and are dropped
# unless --merge is given. An input that crashes, hangs, leaks or breaks a
# checked property is saved under fuzz/out/artifacts/<target>/ and makes the
# script exit with status 1 after the summary. Logs: fuzz/out/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
merge=0
build_only=0
build=""
timeout_s=10
rss_mb=2048
jobs=$(nproc 2>/dev/null || echo 2)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --seconds=*) seconds="${1#*=}"; shift ;;
    --merge) merge=1; shift ;;
    --build-only) build_only=1; shift ;;
    --build-dir) build="$2"; shift 2 ;;
    --timeout) timeout_s="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("${1#fuzz_}"); shift ;;
  esac
done
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: --seconds needs a whole number" >&2; exit 2 ;; esac
case "$jobs" in ''|0|*[!0-9]*) echo "fuzz.sh: --jobs needs a whole number above 0" >&2; exit 2 ;; esac

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is missing (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

if [ -z "$build" ]; then
  build=build/fuzz
  flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
  flags="$flags -fno-sanitize-recover=undefined"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="$flags" -DKAVRO_FUZZ=ON -DKAVRO_BUILD_BENCH=OFF >/dev/null
fi
if [ ! -f "$build/fuzz/fuzzers.txt" ]; then
  echo "fuzz.sh: the build has no fuzz/ directory (the top-level CMakeLists must add it under KAVRO_FUZZ)" >&2
  exit 2
fi
cmake --build "$build" --target fuzzers -j "$(nproc 2>/dev/null || echo 2)"
[ "$build_only" = 1 ] && exit 0

if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(sed -e '/^$/d' -e 's/^fuzz_//' "$build/fuzz/fuzzers.txt")
fi

# Scratch files of the targets (state files, audit logs) on a RAM disk when
# there is one.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

mkdir -p fuzz/out/logs
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-fuzz-corpus.XXXXXX")
trap 'rm -rf "$work"' EXIT

# run_target T: fuzzes T, writes its summary line to $work/T.summary and
# fails when it found a fault.
run_target() {
  local t="$1"
  local bin="$build/fuzz/fuzz_$t"
  local seeds="fuzz/corpus/$t"
  if [ ! -x "$bin" ]; then
    echo "fuzz.sh: no target fuzz_$t" >&2
    printf '%-16s %s\n' "$t" "MISSING" >"$work/$t.summary"
    return 1
  fi
  mkdir -p "$seeds" "$work/$t" "fuzz/out/artifacts/$t"
  local log="fuzz/out/logs/$t.log"
  echo "== fuzz_$t: ${seconds}s over $(find "$seeds" -type f | wc -l) seeds"
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=("-dict=fuzz/dict/$t.dict")
  local status=0 execs speed last cov ft corp verdict artifact before after
  "$bin" "$work/$t" "$seeds" "${dict[@]}" \
    -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb="$rss_mb" \
    -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="fuzz/out/artifacts/$t/" >"$log" 2>&1 || status=$?

  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  if [ "$status" -eq 0 ]; then
    verdict="ok"
  else
    artifact=$(grep -o 'Test unit written to [^ ]*' "$log" | tail -1 | sed 's/.* to //' || true)
    verdict="FINDING (exit $status) ${artifact:-see $log}"
    echo "---- fuzz_$t found a fault; the end of $log:"
    tail -40 "$log"
  fi
  printf '%-16s %10s execs %8s/s  cov %-6s ft %-6s corpus %-5s %s\n' \
    "$t" "${execs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$verdict" \
    >"$work/$t.summary"

  if [ "$merge" = 1 ] && [ "$status" -eq 0 ]; then
    before=$(find "$seeds" -type f | wc -l)
    "$bin" -merge=1 "$seeds" "$work/$t" -max_len=8192 >>"$log" 2>&1
    after=$(find "$seeds" -type f | wc -l)
    echo "   merged $((after - before)) new inputs into $seeds"
  fi
  return "$status"
}

# Targets run side by side, one per core: each is single-threaded and the
# same seconds of fuzzing then take a fraction of the time.
failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

echo
echo "== fuzz summary (${seconds}s per target, $jobs at a time)"
for t in "${targets[@]}"; do cat "$work/$t.summary"; done
if [ "$failed" -ne 0 ]; then
  echo "fuzz.sh: at least one target found a fault" >&2
  exit 1
fi
