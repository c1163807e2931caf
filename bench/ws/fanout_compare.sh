#!/bin/sh
# Runs the fan-out benchmark against several agent binaries in turn, round
# after round, so that each sees the same machine: quiet, then beside the
# two busy processes the benchmark starts itself.
#
#   bench/ws/fanout_compare.sh BENCH ROUNDS LABEL=AGENT [LABEL=AGENT ...]
#
# BENCH is the fanout_bench binary; each AGENT a kavro-agent binary. One
# line per run and load; the figures are the benchmark's own.
set -eu
if [ $# -lt 3 ]; then
  echo "usage: $0 BENCH ROUNDS LABEL=AGENT [LABEL=AGENT ...]" >&2
  exit 2
fi
bench=$1
rounds=$2
shift 2
round=1
while [ "$round" -le "$rounds" ]; do
  for busy in 0 2; do
    for pair in "$@"; do
      label=${pair%%=*}
      agent=${pair#*=}
      line=$(KAVRO_AGENT_BIN=$agent "$bench" --benchmark_filter="busy:$busy/" 2>/dev/null |
        grep '^fan-out' || echo "no result")
      printf 'round %s  busy %s  %-8s %s\n' "$round" "$busy" "$label" "$line"
    done
  done
  round=$((round + 1))
done
