#!/usr/bin/env bash
# A build without test hooks trusts no update key unless it is given one, and
# refuses the test key (its secret half is in the source tree).
#   release_settings.sh SOURCE_DIR SCRATCH_DIR TEST_KEY
set -euo pipefail
source=$1 scratch=$2 test_key=$3
rm -rf "$scratch"

cmake -S "$source" -B "$scratch/default" -G Ninja -DFERRYHOLD_TEST_HOOKS=OFF >/dev/null
settings="$scratch/default/generated/app/settings.h"
grep -q 'kUpdateEndpoint = "";' "$settings" || { echo "a default build names an update server:"; cat "$settings"; exit 1; }
grep -q 'kUpdatePublicKey = "";' "$settings" || { echo "a default build trusts an update key:"; cat "$settings"; exit 1; }

if out=$(cmake -S "$source" -B "$scratch/test-key" -G Ninja -DFERRYHOLD_TEST_HOOKS=OFF \
    -DUPDATE_PUBLIC_KEY="$test_key" -DUPDATE_ENDPOINT=https://updates.example/update.json 2>&1); then
  echo "a build without test hooks took the test key"; exit 1
fi
grep -q "only a build with FERRYHOLD_TEST_HOOKS may trust it" <<<"$out" || { echo "$out"; exit 1; }

if out=$(cmake -S "$source" -B "$scratch/half" -G Ninja -DUPDATE_ENDPOINT=https://updates.example/update.json 2>&1); then
  echo "an update server without a key was taken"; exit 1
fi
grep -q "set both, or neither" <<<"$out" || { echo "$out"; exit 1; }
rm -rf "$scratch"
echo "release settings hold"
