#!/usr/bin/env bash
# Installs what is missing, builds the agent optimised and starts it on its
# defaults (listening on :8787, state in ~/.kavro-agent). Settings come from
# KAVRO_ environment variables; see README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRO_BUILD_BENCH=OFF >/dev/null
cmake --build build/release --target kavro-agent -j "$(nproc 2>/dev/null || echo 2)"
exec ./build/release/cmd/kavro-agent/kavro-agent
