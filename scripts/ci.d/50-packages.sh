#!/bin/sh
# The Debian packages: built for amd64 (with the test suite) and cross for
# arm64, clean by lintian (scripts/packages.sh), then checked as a device gets
# them (tests/dist/package/check-packages.sh): the ABI of both, the amd64
# packages installed and used and removed again, the arm64 ones run under qemu.
# Changes the machine: adds the arm64 dpkg architecture and installs the
# build's packages; the project's own packages are removed after the check.
# Output: $QUENDRA_DEB_DIR (default build/deb/).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${QUENDRA_DEB_DIR:-$root/build/deb}
export QUENDRA_DEB_DIR="$out"
sh "$root/scripts/packages.sh" native arm64
"$root/scripts/install-deps.sh" abigail-tools binutils man-db groff-base qemu-user-static libstdc++6:arm64 \
    crossbuild-essential-arm64 pkgconf:arm64 dbus-daemon
start=$(date +%s)
sh "$root/tests/dist/package/check-packages.sh" "$out"
echo "packages check: $(($(date +%s) - start)) s"
