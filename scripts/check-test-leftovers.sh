#!/bin/sh
# Run by ctest after every other test of a build (the cleanup of the fixture
# they all require): nothing those tests started may be left running. Found
# are tmux servers carrying the user option @kavro_test_run set to the build
# directory, programs run from the build directory (agents, test programs)
# and, where /proc shows environments, any process that inherited
# KAVRO_TEST_RUN=<build directory> from a test (a control client orphaned by
# a killed agent, say). Any found is listed, ended, and fails this check.
# Usage: check-test-leftovers.sh BUILD_DIR
run=${1:?usage: check-test-leftovers.sh BUILD_DIR}

# The processes that inherited this run's environment, as "pid args".
inherited() {
  [ -d /proc/self ] || return 0
  grep -lzxF "KAVRO_TEST_RUN=$run" /proc/[0-9]*/environ 2>/dev/null |
    while IFS= read -r f; do
      d=${f%/environ}
      echo "${d#/proc/} $({ tr '\0' ' ' <"$d/cmdline"; } 2>/dev/null)"
    done
}

# The guards of tests that just ended (tests/support/reaper.sh) finish
# their work first.
i=0
while inherited | grep -q 'reaper\.sh' && [ $i -lt 50 ]; do
  sleep 0.1
  i=$((i + 1))
done

left=$({
  ps -eo pid=,args= | awk -v run="$run" '
    {
      pid = $1; prog = $2; args = $0; sub(/^ *[0-9]+ /, "", args)
      if ((prog ~ /(^|\/)tmux$/ && index(args " ", "@kavro_test_run " run " ") > 0) ||
          index(prog, run "/") == 1)
        print pid " " args
    }'
  inherited
} | grep -v 'reaper\.sh' | sort -un -k1,1)
[ -z "$left" ] && exit 0
echo "LEFT RUNNING BY THE TESTS OF $run:" >&2
echo "$left" >&2
pids=$(echo "$left" | cut -d' ' -f1)
kill -TERM $pids 2>/dev/null
sleep 1
kill -KILL $pids 2>/dev/null
exit 1
