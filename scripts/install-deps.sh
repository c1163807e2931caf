#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking
# kavro-agent need, and only those that are missing, so a second run is quick.
# Run as root (or with sudo available). macOS users: see README.md (Homebrew).
set -euo pipefail

packages=(
  # toolchains and build tools
  g++ clang clang-14 libclang-rt-14-dev cmake ninja-build pkg-config git curl ca-certificates
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libre2-dev libyaml-cpp-dev libfmt-dev libcli11-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # the agent drives tmux; tests run a real one
  tmux procps openssl
  # the browser client's tests drive a real headless browser; run.sh prints
  # the address as a QR code
  chromium chromium-driver python3-selenium qrencode
  # keys mode is tested with a pager and an editor in a pane
  less vim-tiny
)
if [ "${KAVRO_INSTALL_BENCH_TOOLS:-0}" = 1 ]; then
  packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
