#!/usr/bin/env bash
# Installs everything Ferryhold needs to build, run and test. Safe to run again.
#   setup.sh [--build]   --build: only what building and the C++ tests need
set -euo pipefail
cd "$(dirname "$0")/.."

# Boost 1.81 or newer: Debian 12's default Boost is older, so its 1.81 packages by name.
. /etc/os-release
if [ "${VERSION_ID:-}" = 12 ]; then
  boost=(libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev)
else
  boost=(libboost-dev libboost-json-dev libboost-url-dev)
fi

# To build, package and run the C++ tests: the toolchain, the host's libraries, NATS.
packages=(
  build-essential cmake ninja-build pkg-config git file
  qt6-base-dev qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev libqt6webenginecore6-bin
  "${boost[@]}" libspdlog-dev libbrotli-dev brotli libsodium-dev libssl-dev
  libgtest-dev libgmock-dev libx11-dev
  # cluster mode: the NATS C client, and a NATS server for its tests
  libnats-dev nats-server
)
# To run every other test; `setup.sh --build` leaves these out (a clean root that only builds).
if [ "${1:-}" != --build ]; then
  packages+=(
    # test desktop: virtual display, tray, clicks, clipboard, session bus, notification server, QR reader
    xvfb xauth trayer xdotool xclip x11-utils dbus dbus-x11 dunst zbar-tools
    # recipient browsers (three engines: WebKit through its WebDriver), network namespaces and
    # faults on their links, signing test installers
    chromium firefox-esr webkit2gtk-driver iproute2 nftables socat minisign curl unzip
    # a phone that trusts the two-device suite's test CA
    libnss3-tools
    # the packages: built, checked, installed in clean Debian roots
    dpkg-dev lintian mmdebstrap
    fonts-dejavu-core
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Node.js with npm may already come from elsewhere; Debian's only when absent.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The page's build (Vite) needs Node.js 20.19 or newer: Debian 13's, not Debian 12's own 18.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "setup: Node.js $(node --version) is too old: the page's build needs 20.19 or newer." >&2
  echo "       Debian 13 ships one; on Debian 12 install a newer Node.js first." >&2
  exit 1
fi

# The page's packages, only when the lock file changed since they were installed:
# a set-up machine starts without the network.
stamp=page/node_modules/.ferryhold-lock.sha256
lock=$(sha256sum page/package-lock.json | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$lock" ]; then
  (cd page && npm ci --no-audit --no-fund)
  echo "$lock" >"$stamp"
fi
