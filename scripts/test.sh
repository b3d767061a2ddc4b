#!/usr/bin/env bash
# Sets up, builds and runs every test (C++, page and end to end) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRYHOLD_TEST_HOOKS=ON
cmake --build build
# Two at once: the tests take turns on this machine, all but the Debian 13 package
# build, which runs beside them in its own root (tests/CMakeLists.txt).
cd build && ctest --output-on-failure -j2 "$@"
