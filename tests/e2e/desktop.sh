#!/usr/bin/env bash
# Runs a command on a private virtual desktop: its own network namespace (so no
# test traffic leaves the machine), Xvfb, a session bus and a notification
# server whose calls are logged to $DESKTOP_DIR/notifications.log.
#   desktop.sh [--veth] [--peer] [--tray] command args...
#     --veth  a default route inside the namespace (for WebRTC host candidates)
#     --peer  as --veth, with the veth's other end in a second namespace (10.77.0.2,
#             named in $FERRYHOLD_PEER_NS) where the recipient's browser runs, so
#             that faults can be put on a real link between the two
#     --devices  three hosts on one network, as a home network with its router: this
#             desktop (10.78.0.2), a server (named in $FERRYHOLD_SERVER_NS, 10.78.0.1,
#             holding the bridge) and a phone ($FERRYHOLD_PHONE_NS, 10.78.0.3); each
#             host's /etc/hosts names the server share.test and other.test, and its
#             resolver has no DNS server to ask
#     --tray  a notification area (trayer) along the top edge, right of centre
set -euo pipefail

veth=0
peer=0
devices=0
tray=0
while [ $# -gt 0 ]; do
  case "$1" in
    --veth) veth=1; shift ;;
    --peer) veth=1; peer=1; shift ;;
    --devices) devices=1; shift ;;
    --tray) tray=1; shift ;;
    *) break ;;
  esac
done

# One host's end of a link: its address, up, and its default route through `via`.
link_end() {
  local host=$1 dev=$2 address=$3 via=$4
  ip -n "$host" addr add "$address" dev "$dev"
  ip -n "$host" link set "$dev" up
  ip -n "$host" route add default via "$via" dev "$dev"
}

if [ -z "${FERRYHOLD_IN_NAMESPACE:-}" ]; then
  ns="ferryhold-test-$$"
  ip netns add "$ns"
  trap 'for n in "$ns" "$ns-peer" "$ns-server" "$ns-phone"; do ip netns del "$n" 2>/dev/null || true; rm -rf "/etc/netns/$n"; done' EXIT
  ip -n "$ns" link set lo up
  if [ "$devices" = 1 ]; then
    # desktop and phone on one bridge, held by the server's host.
    for n in server phone; do
      ip netns add "$ns-$n"
      ip -n "$ns-$n" link set lo up
    done
    ip -n "$ns-server" link add br0 type bridge
    ip -n "$ns" link add d0 type veth peer name s1 netns "$ns-server"
    ip -n "$ns-phone" link add p0 type veth peer name s2 netns "$ns-server"
    for port in s1 s2; do
      ip -n "$ns-server" link set "$port" master br0
      ip -n "$ns-server" link set "$port" up
    done
    ip -n "$ns-server" addr add 10.78.0.1/24 dev br0
    ip -n "$ns-server" link set br0 up
    link_end "$ns" d0 10.78.0.2/24 10.78.0.1
    link_end "$ns-phone" p0 10.78.0.3/24 10.78.0.1
    # ip netns exec puts /etc/netns/NAME/* over /etc for what runs in NAME.
    for name in "$ns" "$ns-server" "$ns-phone"; do
      mkdir -p "/etc/netns/$name"
      printf '127.0.0.1 localhost\n::1 localhost\n10.78.0.1 share.test other.test\n' >"/etc/netns/$name/hosts"
      printf 'nameserver 127.0.0.1\n' >"/etc/netns/$name/resolv.conf"
    done
    export FERRYHOLD_SERVER_NS="$ns-server" FERRYHOLD_PHONE_NS="$ns-phone"
  elif [ "$peer" = 1 ]; then
    ip netns add "$ns-peer"
    ip -n "$ns-peer" link set lo up
    ip -n "$ns" link add v0 type veth peer name v1 netns "$ns-peer"
    link_end "$ns" v0 10.77.0.1/24 10.77.0.2
    link_end "$ns-peer" v1 10.77.0.2/24 10.77.0.1
    export FERRYHOLD_PEER_NS="$ns-peer"
  elif [ "$veth" = 1 ]; then
    # A default route inside the namespace only, for WebRTC's host candidates.
    ip -n "$ns" link add v0 type veth peer name v1
    ip -n "$ns" addr add 10.77.0.1/24 dev v0
    ip -n "$ns" link set v0 up
    ip -n "$ns" link set v1 up
    ip -n "$ns" route add default dev v0
  fi
  set +e
  FERRYHOLD_IN_NAMESPACE=1 FERRYHOLD_TRAY=$tray ip netns exec "$ns" "$0" "$@"
  status=$?
  exit $status
fi

DESKTOP_DIR=$(mktemp -d /tmp/ferryhold-desktop.XXXXXX)
export DESKTOP_DIR
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${DBUS_SESSION_BUS_PID:-}" ] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$DESKTOP_DIR"
}
trap cleanup EXIT

exec 3>"$DESKTOP_DIR/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$DESKTOP_DIR/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$DESKTOP_DIR/display" ] && break; sleep 0.1; done
exec 3>&-
export DISPLAY=":$(head -n1 "$DESKTOP_DIR/display")"

eval "$(dbus-launch --sh-syntax)"
export DBUS_SESSION_BUS_ADDRESS DBUS_SESSION_BUS_PID

dbus-monitor --session "interface='org.freedesktop.Notifications'" >"$DESKTOP_DIR/notifications.log" 2>&1 &
pids+=($!)
dunst >"$DESKTOP_DIR/dunst.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done

if [ "${FERRYHOLD_TRAY:-0}" = 1 ]; then
  # 200 px wide, 30 px high, its right end 300 px from the screen's right edge.
  trayer --edge top --align right --margin 300 --widthtype pixel --width 200 --heighttype pixel --height 30 \
    --expand false --SetDockType false --SetPartialStrut false >"$DESKTOP_DIR/trayer.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    xprop -root _NET_SYSTEM_TRAY_S0 >/dev/null 2>&1 && xdotool search --class trayer >/dev/null 2>&1 && break
    sleep 0.1
  done
fi

export HOME="$DESKTOP_DIR/home" XDG_RUNTIME_DIR="$DESKTOP_DIR/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
set +e
"$@"
exit $?
