#!/usr/bin/env bash
# A clean Debian root with the packages installed as a user would install them,
# for the install tests. Runs as root, outside any test network namespace (apt
# resolves the packages' dependencies from Debian's registry).
#   root.sh make ROOT SUITE DEB...   a fresh root of SUITE (bookworm, trixie), then apt install DEB...
#   root.sh build ROOT SUITE SOURCE OUT
#                                    a fresh root of SUITE with only what building needs: SOURCE
#                                    built there, its C++ tests run, its packages made into OUT;
#                                    the root is deleted after
#   root.sh mount ROOT | umount ROOT  what the app needs of the machine: /proc, /dev, /sys
#   root.sh remove ROOT              purge both packages, check nothing of them is left, delete the root
set -euo pipefail

command=$1 root=$2
case "$root" in
  /?*/*) ;;
  *) echo "root.sh: ROOT must be an absolute path below a folder: $root" >&2; exit 2 ;;
esac

mounts() {
  for m in proc dev dev/pts sys; do
    mountpoint -q "$root/$m" || mount --bind "/$m" "$root/$m"
  done
}

# Every mount inside the root, deepest first (the test binds the session bus there too).
unmounts() {
  findmnt -rn -o TARGET | { grep "^$root/" || true; } | sort -r | xargs -r -n1 umount -l
}

# Deleting the root must never reach the machine's own /dev or /proc through a mount.
delete_root() {
  unmounts
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "root.sh: still mounted inside $root; not deleting it" >&2
    exit 1
  fi
  rm -rf "$root"
}

# Debian 13's newest Qt WebEngine is in its backports, from the mirror the root already uses.
# With PIN, only Qt WebEngine's own packages are taken from there (a build root);
# without, apt is told where to look as a user is (apt install -t SUITE-backports).
backports() {
  local suite=$1 pin=${2:-}
  sed -n "s/^\(deb [^ ]* \)$suite \(.*\)$/\1$suite-backports \2/p" "$root/etc/apt/sources.list" \
    >"$root/etc/apt/sources.list.d/backports.list"
  [ -s "$root/etc/apt/sources.list.d/backports.list" ] || { echo "root.sh: no mirror line for $suite" >&2; exit 1; }
  if [ -n "$pin" ]; then
    printf 'Package: src:qt6-webengine\nPin: release n=%s-backports\nPin-Priority: 500\n' "$suite" \
      >"$root/etc/apt/preferences.d/qt6-webengine"
  fi
}

case "$command" in
  build)
    suite=$3 source=$4 out=$5
    delete_root
    mkdir -p "$(dirname "$root")" "$out"
    mmdebstrap --mode=root --variant=apt --include=ca-certificates "$suite" "$root"
    if [ "$suite" = trixie ]; then backports "$suite" pin; fi
    mounts
    mkdir -p "$root/src"
    mount --bind "$source" "$root/src"
    trap delete_root EXIT
    chroot "$root" apt-get update -q
    chroot "$root" env DEBIAN_FRONTEND=noninteractive /src/scripts/setup.sh --build
    chroot "$root" dpkg-query -W -f='${Package} ${Version}\n' libqt6webenginecore6 qt6-base-dev g++ libboost-dev
    chroot "$root" cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRYHOLD_TEST_HOOKS=OFF >/dev/null
    # Beside the other suites: the compiler yields to them, and the tests keep to a
    # network namespace of their own.
    nice -n 10 chroot "$root" cmake --build /build
    unshare --net sh -c 'ip link set lo up && exec chroot "$1" ctest --test-dir /build -L "^(cpp|cluster)$" -LE "^e2e$" --output-on-failure' \
      sh "$root"
    rm -f "$root"/build/*.deb
    chroot "$root" sh -c 'cd /build && cpack -G DEB >/dev/null'
    cp "$root"/build/*.deb "$out/"
    ls -l "$out"/*.deb
    ;;
  make)
    suite=$3
    shift 3
    delete_root
    mkdir -p "$(dirname "$root")"
    mmdebstrap --mode=root --variant=apt --include=ca-certificates,systemd "$suite" "$root"
    target=()
    if [ "$suite" = trixie ]; then
      backports "$suite"
      target=(-t trixie-backports)
    fi
    mkdir -p "$root/tmp/debs"
    cp "$@" "$root/tmp/debs/"
    mounts
    trap unmounts EXIT
    chroot "$root" apt-get update -q
    # apt installs local files with their dependencies; the time from here to the
    # tray icon is what a user waits.
    date +%s.%N >"$root/tmp/install-started"
    chroot "$root" env DEBIAN_FRONTEND=noninteractive sh -c 'apt-get install -y -q "$@" /tmp/debs/*.deb' sh "${target[@]}"
    date +%s.%N >"$root/tmp/install-finished"
    chroot "$root" dpkg-query -W -f='${Package} ${Version} ${Installed-Size}\n' ferryhold ferryhold-server
    ;;
  mount) mounts ;;
  umount) unmounts ;;
  remove)
    [ -d "$root" ] || { echo "root.sh: no root at $root: it was not made"; exit 0; }
    unmounts
    files=$(chroot "$root" dpkg -L ferryhold ferryhold-server)
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ferryhold ferryhold-server
    left=0
    for f in $files; do
      # Folders others share (/usr/share/man, ...) stay; every file and folder of ours goes.
      [ -e "$root$f" ] || continue
      if [ ! -d "$root$f" ] || [[ "$f" == *ferryhold* ]]; then echo "left after purge: $f"; left=1; fi
    done
    for p in ferryhold ferryhold-server; do
      s=$(chroot "$root" dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || echo not-installed)
      [ "$s" = not-installed ] || { echo "$p is $s after purge"; left=1; }
    done
    [ $left = 0 ] || exit 1
    delete_root
    echo "both packages purged; nothing of them left"
    ;;
  *)
    echo "usage: root.sh make ROOT SUITE DEB... | build ROOT SUITE SOURCE OUT | mount ROOT | umount ROOT | remove ROOT" >&2
    exit 2
    ;;
esac
