#!/usr/bin/env bash
# Sets up, builds and starts Ferryhold with its bundled signaling server on
# 127.0.0.1:8787 (the address the default build points at).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target ferryhold ferryhold-server

build/server/ferryhold-server --address 127.0.0.1 --port 8787 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
build/src/ferryhold
