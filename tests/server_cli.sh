#!/usr/bin/env bash
# ferryhold-server's command line: --help, refused options, and a clean stop on SIGTERM and SIGINT.
set -euo pipefail
server=$1
fail() { echo "FAIL: $*"; exit 1; }

"$server" --help | grep -q -- '--relay-window' || fail "--help does not list the options"
set +e
"$server" --port nope >/dev/null 2>&1; [ $? -eq 2 ] || fail "a bad port is not refused with status 2"
"$server" --cert only.pem >/dev/null 2>&1; [ $? -eq 2 ] || fail "--cert without --key is not refused"
"$server" --frobnicate 1 >/dev/null 2>&1; [ $? -eq 2 ] || fail "an unknown option is not refused"
set -e

for signal in TERM INT; do
  log=$(mktemp)
  "$server" --port 0 >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 50); do grep -q 'event=listening' "$log" && break; sleep 0.1; done
  port=$(sed -n 's/.*event=listening.* port=\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] || fail "no listening line: $(cat "$log")"
  curl -fsS "http://127.0.0.1:$port/quick" | grep -q '<html' || fail "the site is not served"
  kill -s "$signal" "$pid"
  set +e
  wait "$pid"
  status=$?
  set -e
  [ "$status" -eq 0 ] || fail "SIG$signal ended with status $status"
  grep -q 'event=shutdown' "$log" || fail "no shutdown line after SIG$signal"
  rm -f "$log"
done
echo "1 passed, 0 failed"
