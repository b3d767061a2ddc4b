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
for bad in "--signaling-url https://example.org/signal" "--signaling-url wss://" "--signaling-url wss://a.example/x\"y" \
           "--signaling-url wss://a.example/;script-src" "--node n1" "--nats-ca ca.pem" "--nats nats://127.0.0.1:1 --nats-cert c.pem" "--nats nats://127.0.0.1:1 --node a.b"; do
  # shellcheck disable=SC2086
  "$server" $bad >/dev/null 2>&1; [ $? -eq 2 ] || fail "'$bad' is not refused with status 2"
done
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

# --log-json: every line one JSON object, its key=value pairs as fields.
log=$(mktemp)
"$server" --port 0 --log-json >"$log" 2>&1 &
pid=$!
for _ in $(seq 50); do grep -q '"event":"listening"' "$log" && break; sleep 0.1; done
port=$(python3 -c 'import json,sys; print(next(json.loads(l)["port"] for l in open(sys.argv[1]) if "listening" in l))' "$log") ||
  fail "no JSON listening line: $(cat "$log")"
[ "$(curl -fsS "http://127.0.0.1:$port/healthz")" = ok ] || fail "/healthz does not answer ok"
kill -TERM "$pid"
wait "$pid" || fail "SIGTERM with --log-json ended badly"
python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' "$log" || fail "a log line is not JSON: $(cat "$log")"
rm -f "$log"

# Starts the server in the background with the given command prefix and options;
# sets pid, port and log.
start() {
  log=$(mktemp)
  "$@" >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 50); do grep -q 'event=listening' "$log" && break; sleep 0.1; done
  port=$(sed -n 's/.*event=listening.* port=\([0-9]*\).*/\1/p' "$log")
  [ -n "$port" ] || fail "no listening line: $(cat "$log")"
}
wait_log() {
  for _ in $(seq 50); do grep -q -- "$1" "$log" && return 0; sleep 0.1; done
  fail "no '$1' in the log: $(cat "$log")"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

# Certificates renewed on disk are served after SIGHUP; a broken file keeps the last good one.
fixtures=$(cd "$(dirname "$0")/fixtures/tls" && pwd)
dir=$(mktemp -d)
cp "$fixtures/localhost.pem" "$dir/cert.pem"
cp "$fixtures/localhost.key" "$dir/key.pem"
start "$server" --port 0 --cert "$dir/cert.pem" --key "$dir/key.pem"
subject() { openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null | openssl x509 -noout -subject; }
[[ $(subject) == *localhost* ]] || fail "the first certificate is not served"
cp "$fixtures/other.example.pem" "$dir/cert.pem"
cp "$fixtures/other.example.key" "$dir/key.pem"
kill -HUP "$pid"
wait_log 'event=tls-reloaded'
[[ $(subject) == *other.example* ]] || fail "the renewed certificate is not served after SIGHUP"
echo broken >"$dir/cert.pem"
kill -HUP "$pid"
wait_log 'event=tls-reload-failed'
[[ $(subject) == *other.example* ]] || fail "a broken certificate file replaced the working one"
kill "$pid"; wait "$pid" || true
rm -rf "$dir" "$log"

# With few descriptors the server caps its connections below the limit, turns the
# rest away without spinning, and serves again once clients leave.
start prlimit --nofile=100:100 "$server" --port 0
grep -q 'event=connection-cap-lowered' "$log" || fail "the connection cap was not fitted to the descriptor limit"
fds=()
for _ in $(seq 80); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || break
  fds+=("$fd")
done
before=$(cpu_ticks)
sleep 2
after=$(cpu_ticks)
(( after - before < 50 )) || fail "the server spun while full: $((after - before)) ticks of CPU in 2 s"
grep -q 'event=connection-refused reason=server-full' "$log" || fail "no refusal while full: $(cat "$log")"
curl -fsS -m 2 "http://127.0.0.1:$port/quick" >/dev/null 2>&1 && fail "a client past the cap was served"
for fd in "${fds[@]}"; do exec {fd}>&-; done
for _ in $(seq 30); do curl -fsS -m 2 "http://127.0.0.1:$port/quick" >/dev/null 2>&1 && break; sleep 0.1; done
curl -fsS -m 2 "http://127.0.0.1:$port/quick" | grep -q '<html' || fail "not served again after the clients left"
kill "$pid"; wait "$pid" || true
rm -f "$log"
# Thousands of connections from one address: it keeps its share (100), the rest
# are turned away at once, and other addresses are still served.
ulimit -n "$(ulimit -Hn)"
start "$server" --port 0
fds=()
for _ in $(seq 2000); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" || fail "could not even connect"
  fds+=("$fd")
done
grep -q 'event=connection-refused reason=address-full address=127.0.0.1' "$log" || fail "no refusal for the full address"
curl -fsS -m 2 "http://127.0.0.1:$port/quick" >/dev/null 2>&1 && fail "a 101st connection from the full address was served"
curl -fsS -m 2 --interface 127.0.0.2 "http://127.0.0.1:$port/quick" | grep -q '<html' || fail "another address was not served"
open_fds=$(find "/proc/$pid/fd" -mindepth 1 | wc -l)
(( open_fds < 200 )) || fail "the server holds $open_fds descriptors for one address"
for fd in "${fds[@]}"; do exec {fd}>&-; done
kill "$pid"; wait "$pid" || true
rm -f "$log"

# The site lists its files' checksums: what it serves matches them.
start "$server" --port 0
sums=$(curl -fsS "http://127.0.0.1:$port/sha256sums.txt") || fail "no sha256sums.txt"
for page in quick.html index.html sw.js; do
  listed=$(printf '%s\n' "$sums" | awk -v f="$page" '$2 == f { print $1 }')
  served=$(curl -fsS "http://127.0.0.1:$port/$page" | sha256sum | cut -d' ' -f1)
  [ -n "$listed" ] && [ "$listed" = "$served" ] || fail "$page is served as $served, listed as '$listed'"
done
kill "$pid"; wait "$pid" || true
rm -f "$log"
echo "5 passed, 0 failed"
