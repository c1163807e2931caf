#!/usr/bin/env bash
# Runs the soak tests (ctest label "soak") against a real agent with large
# sizes: 10 000 WebSocket connect/authenticate/subscribe/disconnect cycles,
# 1 000 malformed HTTP requests, a stalled reader among 50 subscribers. The
# test command runs the same tests with modest sizes.
#
#   scripts/soak.sh                       optimised g++ build in build/soak
#   KAVRO_SOAK_WS_CYCLES=20000 scripts/soak.sh
#   scripts/soak.sh --build-dir build/clang-asan   an existing build
#
# Each test prints the agent's descriptors, threads and resident memory
# before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/soak
configure=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; configure=0; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ "$configure" = 1 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target reliability_soak_test kavro-agent -j "$(nproc 2>/dev/null || echo 2)"

export KAVRO_SOAK_WS_CYCLES="${KAVRO_SOAK_WS_CYCLES:-10000}"
export KAVRO_SOAK_HTTP_REQUESTS="${KAVRO_SOAK_HTTP_REQUESTS:-1000}"
export KAVRO_SOAK_SUBSCRIBERS="${KAVRO_SOAK_SUBSCRIBERS:-50}"
echo "== soak: ${KAVRO_SOAK_WS_CYCLES} WebSocket cycles, ${KAVRO_SOAK_HTTP_REQUESTS} malformed requests, ${KAVRO_SOAK_SUBSCRIBERS} subscribers"
log="$build/soak.log"
status=0
ctest --test-dir "$build" -L soak --output-on-failure -V >"$log" 2>&1 || status=$?
grep -E '(before .*after|\[ +(OK|FAILED) +\]|tests passed|Failure)' "$log" | sed 's/^[0-9]*: //' || true
if [ "$status" -ne 0 ]; then
  echo "soak.sh: the soak tests failed; the whole output is in $log" >&2
  exit 1
fi
