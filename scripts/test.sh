#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#   1. optimised with g++;
#   2. with clang, AddressSanitizer + UndefinedBehaviorSanitizer and the
#      thread-safety analysis as errors;
#   3. with clang and ThreadSanitizer, the tests labelled "threads" (the
#      transport, the hub and poller, the live channel, the device store, the
#      end-to-end tests);
#   4. every libFuzzer target for 10 s over its corpus (built in the ASan
#      build, which carries the coverage instrumentation for it).
# All must pass. Each stage's time is printed as it ends and in a summary.
# Extra arguments are passed to every ctest run (e.g. -R hub).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
# The test programs mostly wait (on tmux, timers and sockets: the g++ suite
# keeps less than one core busy at four at a time), so twice as many run side
# by side as there are cores; the timed tests' margins allow for it.
test_jobs=$((jobs * 2))
summary=()

# stage NAME COMMAND...: runs COMMAND, then prints how long it took.
stage() {
  local name="$1"; shift
  local start=$SECONDS
  echo "== $name =="
  local rc=0
  "$@" || rc=$?
  local took=$((SECONDS - start))
  local line
  line=$(printf '%-50s %4d min %02d s%s' "$name" $((took / 60)) $((took % 60)) \
         "$([ $rc -eq 0 ] || echo "  (failed, status $rc)")")
  summary+=("$line")
  echo "== $line"
  return $rc
}

print_summary() {
  echo "== stage times =="
  local l
  for l in "${summary[@]}"; do echo "$l"; done
  printf '%-50s %4d min %02d s\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
}
trap print_summary EXIT

configure_and_build() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DKAVRO_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# The ThreadSanitizer build compiles only what the labelled tests need.
build_tsan() {
  cmake -S . -B build/clang-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-O1" \
    -DKAVRO_TSAN=ON -DKAVRO_BUILD_BENCH=OFF >/dev/null
  local targets
  # Every test is a target of its own name, but for the check ctest adds
  # after them (no_leftovers), which is a script.
  targets=$(ctest --test-dir build/clang-tsan -N -L threads | sed -n 's/^ *Test *#[0-9]*: //p' |
            grep -vx no_leftovers)
  if [ -z "$targets" ]; then
    echo "test.sh: no test carries the label threads" >&2
    return 1
  fi
  # shellcheck disable=SC2086
  cmake --build build/clang-tsan -j "$jobs" --target $targets
}

stage "install missing packages" bash scripts/install-deps.sh

stage "build: g++, optimised" configure_and_build build/gcc-release \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++
stage "tests: g++, optimised" \
  ctest --test-dir build/gcc-release --output-on-failure -j "$test_jobs" "$@"

stage "build: clang, ASan + UBSan, thread-safety, fuzz" configure_and_build build/clang-asan \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link" \
  -DKAVRO_SANITIZE=ON -DKAVRO_THREAD_SAFETY=ON -DKAVRO_FUZZ=ON
ASAN_OPTIONS=detect_leaks=0:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  stage "tests: clang, ASan + UBSan" \
  ctest --test-dir build/clang-asan --output-on-failure -j "$test_jobs" "$@"

stage "build: clang, ThreadSanitizer" build_tsan
# A report ends the process at once; the test fixtures also fail a test when
# an agent or kavroctl child's log holds one.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  stage "tests: clang, ThreadSanitizer (label threads)" \
  ctest --test-dir build/clang-tsan --output-on-failure -j "$test_jobs" -L threads "$@"

stage "fuzz: every target, 10 s each" bash scripts/fuzz.sh --build-dir build/clang-asan --seconds 10
