#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice:
#   1. optimised with g++;
#   2. with clang, AddressSanitizer + UndefinedBehaviorSanitizer and the
#      thread-safety analysis as errors.
# Both must pass. Extra arguments are passed to ctest (e.g. -R hub).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

echo "== g++, optimised =="
cmake -S . -B build/gcc-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=g++ -DKAVRO_BUILD_BENCH=OFF >/dev/null
cmake --build build/gcc-release -j "$jobs"
ctest --test-dir build/gcc-release --output-on-failure -j "$jobs" "$@"

echo "== clang, ASan + UBSan, thread-safety analysis =="
cmake -S . -B build/clang-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="-O1" \
  -DKAVRO_SANITIZE=ON -DKAVRO_THREAD_SAFETY=ON -DKAVRO_BUILD_BENCH=OFF >/dev/null
cmake --build build/clang-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=0:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/clang-asan --output-on-failure -j "$jobs" "$@"

echo "== libFuzzer targets, 10 s each over their corpus =="
bash scripts/fuzz.sh --seconds 10
