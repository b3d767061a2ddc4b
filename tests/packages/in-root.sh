#!/bin/sh
# The installed app in the clean root ($FERRYHOLD_ROOT), on this test desktop: the
# display is an abstract socket, which a chroot shares; the session bus's socket
# is bound into the root at the same path.
mkdir -p -m 700 "$FERRYHOLD_ROOT/tmp/runtime" "$FERRYHOLD_ROOT/tmp/home"
bus=${DBUS_SESSION_BUS_ADDRESS#unix:path=}
bus=${bus%%,*}
if [ -S "$bus" ] && ! mountpoint -q "$FERRYHOLD_ROOT$bus"; then
  touch "$FERRYHOLD_ROOT$bus"
  mount --bind "$bus" "$FERRYHOLD_ROOT$bus"
fi
exec chroot "$FERRYHOLD_ROOT" env HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/runtime /usr/bin/ferryhold "$@"
