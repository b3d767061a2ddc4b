#!/usr/bin/env bash
# Sets up, builds and runs every test (C++, page and end to end) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRYHOLD_TEST_HOOKS=ON
cmake --build build
cd build && ctest --output-on-failure "$@"
