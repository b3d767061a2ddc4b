#!/usr/bin/env bash
# Sets up, builds and starts Ferryhold.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target ferryhold
exec build/src/ferryhold
