#!/bin/sh
# Runs the fan-out benchmark against several agent binaries in turn, case by
# case and round after round, so that each agent sees the same machine: alone
# and beside the two busy processes the benchmark starts itself.
#
#   bench/ws/fanout_compare.sh BENCH ROUNDS LABEL=AGENT [LABEL=AGENT ...]
#
# BENCH is the fanout_bench binary; each AGENT a kavro-agent binary. One
# line per run; the figures are the benchmark's own.
set -eu
if [ $# -lt 3 ]; then
  echo "usage: $0 BENCH ROUNDS LABEL=AGENT [LABEL=AGENT ...]" >&2
  exit 2
fi
bench=$1
rounds=$2
shift 2
cases=$("$bench" --benchmark_list_tests)
round=1
while [ "$round" -le "$rounds" ]; do
  for case in $cases; do
    for pair in "$@"; do
      label=${pair%%=*}
      agent=${pair#*=}
      line=$(KAVRO_AGENT_BIN=$agent "$bench" --benchmark_filter="^$case\$" 2>/dev/null |
        sed -n 's/^fan-out to [0-9]* subscribers, //p')
      printf 'round %s  %-8s %s\n' "$round" "$label" "${line:-no result}"
    done
  done
  round=$((round + 1))
done
