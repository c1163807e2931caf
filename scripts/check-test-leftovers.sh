#!/bin/sh
# Run by ctest after every other test of a build (the cleanup of the fixture
# they all require): no tmux server started by those tests (they carry the
# user option @kavro_test_run set to the build directory) and no process run
# from the build directory (agents, test programs) may be left. Any found is
# listed, ended, and fails this check.
# Usage: check-test-leftovers.sh BUILD_DIR
run=${1:?usage: check-test-leftovers.sh BUILD_DIR}
left=$(ps -eo pid=,args= | awk -v run="$run" -v self=$$ '
  {
    pid = $1; prog = $2; args = $0; sub(/^ *[0-9]+ /, "", args)
    if (pid == self) next
    if ((prog ~ /(^|\/)tmux$/ && index(args " ", "@kavro_test_run " run " ") > 0) ||
        index(prog, run "/") == 1)
      print pid " " args
  }')
[ -z "$left" ] && exit 0
echo "LEFT RUNNING BY THE TESTS OF $run:" >&2
echo "$left" >&2
pids=$(echo "$left" | cut -d' ' -f1)
kill -TERM $pids 2>/dev/null
sleep 1
kill -KILL $pids 2>/dev/null
exit 1
