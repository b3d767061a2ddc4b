#!/usr/bin/env bash
# Sets up, builds and runs every test (C++, page and end to end) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRYHOLD_TEST_HOOKS=ON
cmake --build build
# The tests take turns on this machine, all but the Debian 13 package build and the
# making of the clean roots, which run beside them in their own folders
# (tests/CMakeLists.txt).
cd build && ctest --output-on-failure -j3 "$@"
