#!/usr/bin/env bash
# The tmux burst test at soak size: the agent beside a private tmux server
# while sessions are created and killed in bursts (its control clients
# killed now and then, the agent restarted mid-burst), several runs in a row,
# once with the agent on its defaults and once with KAVRO_OUTPUT_WAKE=control.
# Prints in how many runs the tmux server survived, for each.
#
#   scripts/tmux-burst-soak.sh                 optimised g++ build in build/soak
#   RUNS=10 ROUNDS=10 SESSIONS=200 scripts/tmux-burst-soak.sh
#   scripts/tmux-burst-soak.sh --build-dir build/gcc-release   an existing build
#   scripts/tmux-burst-soak.sh --wake auto     one setting only
set -uo pipefail
cd "$(dirname "$0")/.."

build=build/soak
configure=1
wakes="auto control"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; configure=0; shift 2 ;;
    --wake) wakes="$2"; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "tmux-burst-soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ "$configure" = 1 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target tmux_faults_test kavro-agent -j "$(nproc 2>/dev/null || echo 2)" ||
  exit 1

runs=${RUNS:-5}
export KAVRO_SOAK_BURST_ROUNDS="${ROUNDS:-6}"
export KAVRO_SOAK_BURST_SESSIONS="${SESSIONS:-150}"
export KAVRO_AGENT_BIN="$PWD/$build/cmd/kavro-agent/kavro-agent"
echo "== $(tmux -V): $runs runs of $KAVRO_SOAK_BURST_ROUNDS rounds of $KAVRO_SOAK_BURST_SESSIONS sessions"
status=0
for wake in $wakes; do
  alive=0
  for run in $(seq 1 "$runs"); do
    log="$build/tmux-burst-$wake-$run.log"
    if KAVRO_SOAK_BURST_WAKE=$wake "$build/tests/agent/tmux_faults_test" \
        --gtest_filter='*BurstsOfSessions*' >"$log" 2>&1; then
      alive=$((alive + 1))
    else
      echo "  KAVRO_OUTPUT_WAKE=$wake run $run failed: $(grep -m1 -E 'gone|Failure' "$log")"
    fi
  done
  echo "KAVRO_OUTPUT_WAKE=$wake: the tmux server survived $alive of $runs runs"
  [ "$wake" = auto ] && [ "$alive" -ne "$runs" ] && status=1
done
exit "$status"
