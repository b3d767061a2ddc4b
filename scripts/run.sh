#!/usr/bin/env bash
# Sets up, builds and starts Ferryhold with its bundled signaling server on
# 127.0.0.1:8787 (the address the default build points at).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRYHOLD_TEST_HOOKS=OFF
cmake --build build --target ferryhold ferryhold-server

build/server/ferryhold-server --address 127.0.0.1 --port 8787 &
server=$!
build/src/ferryhold &
app=$!
# Whichever way this script ends, the app and the server end with it.
trap 'kill "$app" "$server" 2>/dev/null || true; wait 2>/dev/null || true' EXIT INT TERM
wait "$app"
