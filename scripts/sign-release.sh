#!/usr/bin/env bash
# Signs a release installer for the self-updater and prints the update
# manifest entry for it. The signature's trusted comment names the version and
# the file name, and the app accepts the installer only when both match what the
# manifest offers (so an older signed installer cannot be served as a newer one).
#
#   scripts/sign-release.sh VERSION INSTALLER SECRET_KEY URL
#
# VERSION   the release's semantic version, as the manifest will announce it
# INSTALLER the installer file; its name must be the last part of URL
# SECRET_KEY the minisign secret key (minisign asks for its password)
# URL       where the installer will be published (https)
set -euo pipefail
if [ $# -ne 4 ]; then
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
version=$1 installer=$2 key=$3 url=$4
name=$(basename "$installer")
fail() { echo "sign-release: $*" >&2; exit 1; }
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?$ ]] || fail "not a semantic version: $version"
[[ $name =~ ^[A-Za-z0-9._-]+$ ]] || fail "the installer's name may hold only letters, digits, '.', '_' and '-'"
[[ $url == https://* ]] || fail "the installer must be published over https"
[ "${url##*/}" = "$name" ] || fail "the URL must end in the installer's name ($name)"
command -v minisign >/dev/null || fail "minisign is not installed"

minisign -S -s "$key" -m "$installer" -x "$installer.minisig" -t "version:$version file:$name"
signature=$(base64 -w0 "$installer.minisig")
cat <<JSON
{"url": "$url", "signature": "$signature"}
JSON
