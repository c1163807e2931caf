#!/usr/bin/env bash
# GET /healthz under wrk (2 threads, 50 keep-alive connections) against the
# agent and against nginx serving the same bytes as a static file, in the same
# run on the same machine. Installs wrk and nginx-light when missing; starts
# and stops its own agent and nginx on loopback ports.
#
#   bench/server/wrk_healthz.sh path/to/kavro-agent [seconds]
set -euo pipefail

agent_bin=${1:?usage: $0 path/to/kavro-agent [seconds]}
duration=${2:-10}

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# The agent, with a private tmux socket directory.
mkdir -p "$work/tmux" "$work/home"
agent_port=$(free_port)
TMUX_TMPDIR="$work/tmux" HOME="$work/home" KAVRO_ADDR="127.0.0.1:$agent_port" \
  KAVRO_DATA_DIR="$work/home/data" "$agent_bin" 2>"$work/agent.log" &
agent_pid=$!

# nginx with the health answer as a static file.
mkdir -p "$work/www"
printf '{"status":"ok"}\n' >"$work/www/healthz"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon on;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /healthz { default_type application/json; }
  }
}
EOF
chmod 755 "$work" "$work/www"
chmod 644 "$work/www/healthz"
"$nginx_bin" -c "$work/nginx.conf"

for port in "$agent_port" "$nginx_port"; do
  for _ in $(seq 100); do
    curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.1
  done
done
curl -fsS "http://127.0.0.1:$agent_port/healthz" >/dev/null
curl -fsS "http://127.0.0.1:$nginx_port/healthz" >/dev/null

run() {
  local name=$1 port=$2
  local out
  out=$(wrk -t2 -c50 -d"${duration}s" --latency "http://127.0.0.1:$port/healthz")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-12s %12s req/s   p99 %s\n' "$name" "$rps" "$p99"
  echo "$rps" >"$work/$name.rps"
}
run kavro-agent "$agent_port"
run nginx "$nginx_port"
python3 - "$work/kavro-agent.rps" "$work/nginx.rps" <<'EOF'
import sys
a = float(open(sys.argv[1]).read())
n = float(open(sys.argv[2]).read())
print(f"ratio agent/nginx: {a / n:.2f}")
EOF
