#!/usr/bin/env bash
# Installs what is missing, builds the agent optimised and starts it on its
# defaults (listening on :8787, state in ~/.kavro-agent). Settings come from
# KAVRO_ environment variables; see README.md.
#
# Before starting it prints the address a phone on the same network can
# open, and, when KAVRO_PAIR_CODE is not set, makes a pair code for this run
# and prints it with a QR code of the address carrying the code (the code
# travels in the URL's fragment, which the browser never sends).
set -euo pipefail
cd "$(dirname "$0")/.."

# The machine's first IPv4 address that is not loopback, or nothing.
lan_ipv4() {
  local ip=""
  if command -v hostname >/dev/null 2>&1; then
    # Linux: every address of the machine; elsewhere -I may be unknown.
    ip=$(hostname -I 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9]+(\.[0-9]+){3}$' |
         grep -v '^127\.' | head -n 1 || true)
  fi
  if [ -z "$ip" ] && command -v ifconfig >/dev/null 2>&1; then
    ip=$(ifconfig 2>/dev/null | awk '$1 == "inet" { sub(/^addr:/, "", $2);
         if ($2 !~ /^127\./) { print $2; exit } }' || true)
  fi
  printf '%s' "$ip"
}

# The address a phone opens: the host the agent listens on, or this
# machine's network address when it listens on all of them.
phone_url() {
  local addr="${KAVRO_ADDR:-:8787}"
  local port="${addr##*:}" host="${addr%:*}"
  case "$host" in
    "" | 0.0.0.0 | "[::]") host=$(lan_ipv4) ;;
  esac
  [ -n "$host" ] || host=127.0.0.1
  local scheme=http
  if [ -n "${KAVRO_TLS_CERT_PATH:-}" ] && [ -n "${KAVRO_TLS_KEY_PATH:-}" ]; then
    scheme=https
  fi
  printf '%s://%s:%s/' "$scheme" "$host" "$port"
}

# Eight characters from an alphabet of 32 without look-alikes (no 0/o,
# 1/l); 256 is a multiple of 32, so every character is equally likely.
new_pair_code() {
  local alphabet=abcdefghijkmnpqrstuvwxyz23456789 code="" b
  for b in $(od -An -N8 -tu1 /dev/urandom); do
    code="$code${alphabet:$((b % 32)):1}"
  done
  printf '%s' "$code"
}

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target kavro-agent -j "$(nproc 2>/dev/null || echo 2)"

url=$(phone_url)
echo
echo "Open on a phone on this network: $url"
if [ -z "${KAVRO_PAIR_CODE:-}" ]; then
  KAVRO_PAIR_CODE=$(new_pair_code)
  export KAVRO_PAIR_CODE
  echo "Pair code for this run: $KAVRO_PAIR_CODE"
  if command -v qrencode >/dev/null 2>&1; then
    qrencode -t ANSIUTF8 "${url}#code=${KAVRO_PAIR_CODE}"
  fi
fi
echo
exec ./build/release/cmd/kavro-agent/kavro-agent
