#!/bin/sh
# Builds the Debian packages (debian/) from a clean copy of the checkout, for
# the build machine (amd64, with the test suite) and cross for arm64 (without
# it), and checks the source and every binary package with lintian.
# Usage: packages.sh [native] [arm64]   (both when none is given)
# Output: $QUENDRA_DEB_DIR (default build/deb/): the .deb files, the source
# package, and a log per build; the last lines name each .deb with its size. Installs what the builds need; for arm64 that
# adds the arm64 architecture to dpkg (scripts/install-deps.sh says so first).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QUENDRA_DEB_DIR:-$root/build/deb}
native=0
arm64=0
[ $# -gt 0 ] || set -- native arm64
for arch in "$@"; do
    case $arch in
    native) native=1 ;;
    arm64) arm64=1 ;;
    *) echo "usage: $0 [native] [arm64]" >&2; exit 64 ;;
    esac
done
phase_start=$(date +%s)
phase_done() {
    now=$(date +%s)
    echo "packages $1: $((now - phase_start)) s"
    phase_start=$now
}
# Shows a failed step's log and stops.
run_logged() {
    log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "FAIL: $* (whole log: $log)" >&2
        exit 1
    fi
}

# What debian/control's Build-Depends name, with the build-essential that
# dpkg-buildpackage takes for granted, for each build; dpkg-buildpackage
# checks them again.
deps="build-essential dpkg-dev debhelper lintian cmake pkgconf g++ libglib2.0-dev libjansson-dev libsystemd-dev"
[ "$native" -eq 0 ] || deps="$deps abigail-tools dbus-daemon libgtest-dev man-db python3-dbusmock systemd"
# dpkg-shlibdeps finds the programs' C++ runtime only as arm64's own package,
# not in the cross toolchain's folder.
[ "$arm64" -eq 0 ] ||
    deps="$deps crossbuild-essential-arm64 pkgconf:arm64 libglib2.0-dev:arm64 libjansson-dev:arm64 libsystemd-dev:arm64 libstdc++6:arm64"
# shellcheck disable=SC2086
"$root/scripts/install-deps.sh" $deps
phase_done install

# The version is the changelog's; the copy holds what git tracks (with its
# changes in the work tree), so that nothing built or left in the checkout
# reaches the packages, and the builds write nothing into the checkout.
version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$root/debian/changelog")
src=$out/quendra-${version#*:}
# What an earlier run built for these architectures goes.
rm -rf "$src"
mkdir -p "$src"
for arch in $([ "$native" -eq 0 ] || dpkg --print-architecture) $([ "$arm64" -eq 0 ] || echo arm64); do
    rm -f "$out"/*_"$arch".deb "$out"/*_"$arch".buildinfo "$out"/*_"$arch".changes
done
rm -f "$out"/*.dsc "$out"/*.tar.*
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -z --cached --others --exclude-standard |
        (cd "$root" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
        (cd "$root" && tar --null -T - -cf -) | tar -xf - -C "$src"
else
    (cd "$root" && tar --exclude=./build -cf - .) | tar -xf - -C "$src"
fi

# The source package, for lintian.
(cd "$out" && run_logged "$out/source.log" dpkg-source -b "$(basename "$src")")
phase_done source

if [ "$native" -eq 1 ]; then
    (cd "$src" && run_logged "$out/native.log" dpkg-buildpackage -us -uc -b)
    phase_done "native build and test suite"
fi
if [ "$arm64" -eq 1 ]; then
    (cd "$src" && run_logged "$out/arm64.log" dpkg-buildpackage -aarm64 -Pcross,nocheck -us -uc -b)
    phase_done "arm64 cross build"
fi

# No error and no warning, for the source and every binary package (the
# overrides in debian/ say why each one is there).
status=0
for target in "$out"/*.dsc "$out"/*.changes; do
    [ -e "$target" ] || continue
    if ! lintian --fail-on error,warning "$target" >"$out/lintian.log" 2>&1; then
        echo "FAIL: lintian on $(basename "$target"):" >&2
        cat "$out/lintian.log" >&2
        status=1
    fi
done
[ "$status" -eq 0 ] || exit 1
phase_done lintian
# Last, what was built: each package's path and its size in KiB, rounded up.
echo "packages built:"
for deb in "$out"/*.deb; do
    echo "  $deb  $((($(stat -c %s "$deb") + 1023) / 1024)) KiB"
done
