# Ends what a test process started when that process ends without ending it
# itself: a crash, an abort, SIGKILL at a ctest timeout. It reads lines on
# its standard input, a pipe only the test process writes to, until that
# process is gone:
#   +ID pid PID          the process PID and its process group
#   +ID tmux PID DIR     the tmux server PID, whose socket lies in DIR
#   -ID                  forget ID: the test ended it itself
# and then ends what was not forgotten. It runs in the background of a shell
# that exits at once, so that whoever kills the test process and its
# children (ctest at a timeout) does not kill it too.
exec 3<&0
(
  trap '' HUP INT TERM
  ids=
  while IFS= read -r line; do
    case $line in
      +*) id=${line%% *}; id=${id#+}; eval "e_$id=\${line#* }"; ids="$ids $id" ;;
      -*) eval "unset e_${line#-}" ;;
    esac
  done
  # Pids are checked for digits: a kill of 0 or -1 would reach far more.
  number() { case $1 in ''|*[!0-9]*) return 1 ;; esac; [ "$1" -gt 1 ]; }
  # Agents and other children first: their tmux clients end with them.
  for id in $ids; do
    eval "v=\${e_$id-}"
    case $v in
      "pid "*) p=${v#pid }; number "$p" && kill -KILL "-$p" "$p" 2>/dev/null ;;
    esac
  done
  for id in $ids; do
    eval "v=\${e_$id-}"
    case $v in
      "tmux "*)
        v=${v#tmux }; p=${v%% *}; dir=${v#* }
        if number "$p"; then
          kill -TERM "$p" 2>/dev/null && sleep 1
          kill -KILL "$p" 2>/dev/null
        fi
        TMUX_TMPDIR=$dir tmux kill-server 2>/dev/null
        rm -rf "$dir" ;;
    esac
  done
) <&3 >/dev/null 2>&1 &
