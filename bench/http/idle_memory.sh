#!/usr/bin/env bash
# Resident memory per idle connection: starts its own agent on a loopback
# port, then holds N connections that sent nothing and N that made one
# keep-alive request, and prints the agent's resident memory, descriptors
# and threads before and after each step. Linux (/proc).
#
#   bench/http/idle_memory.sh path/to/kavro-agent [connections]
set -euo pipefail

agent_bin=${1:?usage: $0 path/to/kavro-agent [connections]}
n=${2:-1000}

work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$work/tmux" "$work/home"
TMUX_TMPDIR="$work/tmux" HOME="$work/home" KAVRO_ADDR="127.0.0.1:$port" \
  KAVRO_DATA_DIR="$work/home/data" KAVRO_MAX_CONNECTIONS=$((3 * n)) \
  "$agent_bin" 2>"$work/agent.log" &
agent_pid=$!

python3 - "$agent_pid" "$port" "$n" <<'PY'
import resource, socket, sys, time

pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 2 * n + 100)), hard))

def stat():
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    import os
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads

def healthz():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    while s.recv(4096):
        pass
    s.close()

for _ in range(100):
    try:
        healthz()
        break
    except OSError:
        time.sleep(0.1)
time.sleep(0.5)
base = stat()
print(f"baseline: rss {base[0]} KiB, {base[1]} descriptors, {base[2]} threads")

silent = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
time.sleep(2)
a = stat()
print(f"{n} silent: rss {a[0]} KiB (+{(a[0]-base[0])*1024/n/1024:.2f} KiB each), "
      f"{a[1]} descriptors, {a[2]} threads")

kept = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    kept.append(s)
for s in kept:
    got = b""
    while b"\r\n\r\n" not in got or not got.endswith(b"\n"):
        got += s.recv(4096)
time.sleep(2)
b = stat()
print(f"{n} keep-alive after one request: rss {b[0]} KiB (+{(b[0]-a[0])*1024/n/1024:.2f} KiB each), "
      f"{b[1]} descriptors, {b[2]} threads")
for s in silent + kept:
    s.close()
time.sleep(2)
c = stat()
print(f"all closed: rss {c[0]} KiB, {c[1]} descriptors, {c[2]} threads")
PY
