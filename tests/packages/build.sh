#!/usr/bin/env bash
# The packages as a release makes them: a build without test hooks, then CPack.
#   build.sh SOURCE_DIR RELEASE_BUILD_DIR
set -euo pipefail
source=$1 build=$2
cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRYHOLD_TEST_HOOKS=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls -l "$build"/*.deb
