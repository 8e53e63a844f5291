#!/bin/sh
# Installs the Debian packages given on the command line (or the build's and
# the tests' own set when none are given: python3-dbusmock plays a device
# nobody here wrote) that are not installed yet; PKG:ARCH adds ARCH to
# dpkg's architectures where it is missing. apt's output goes to
# build/install-deps.log, shown only when it fails.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || set -- cmake make g++ gcc pkg-config libglib2.0-dev libsystemd-dev libjansson-dev \
    libgtest-dev dbus-daemon binutils systemd abigail-tools libglib2.0-bin mawk python3-dbusmock libxml2-utils
missing=
for pkg in "$@"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
        missing="$missing $pkg"
done
[ -n "$missing" ] || exit 0
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        exec sudo "$0" "$@"
    fi
    echo "missing Debian packages:$missing (run as root to install them)" >&2
    exit 1
fi
# A package of another architecture (libfoo-dev:arm64) needs that architecture
# in dpkg: a change to the machine beyond installing, so it is said first.
for pkg in $missing; do
    case $pkg in
    *:*)
        arch=${pkg##*:}
        if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
            echo "adding the $arch architecture to dpkg on this machine (dpkg --add-architecture $arch)"
            dpkg --add-architecture "$arch"
        fi
        ;;
    esac
done
mkdir -p "$root/build"
log=$root/build/install-deps.log
echo "installing:$missing (log: ${log#"$PWD"/})"
export DEBIAN_FRONTEND=noninteractive
# Others may be installing on the same machine: wait for dpkg's lock a while.
# shellcheck disable=SC2086
if ! { apt-get update -q -o DPkg::Lock::Timeout=300 &&
    apt-get install -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends $missing; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "install-deps: installing$missing failed" >&2
    exit 1
fi
