#!/bin/sh
# Installs a fresh build into a temporary prefix and checks what a user of the
# installed library meets there (tests/install/check-install.sh).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENDRA_INSTALL_BUILD_DIR:-$root/build-install}
work=$(mktemp -d /tmp/quendra-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$root/scripts/install-deps.sh" cmake make gcc g++ pkg-config libglib2.0-dev libsystemd-dev libjansson-dev \
    dbus-daemon libc-bin man-db groff-base
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$work/prefix" \
    -DQUENDRA_BUILD_TESTS=OFF -DQUENDRA_BUILD_EXAMPLES=OFF -DQUENDRA_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake --install "$build" >/dev/null
peer=
if [ ! -x "$work/prefix/bin/quendra-standin" ]; then
    # No stand-in among the tools: the test peer serves instead.
    cmake -S "$root" -B "$build" -DQUENDRA_BUILD_TESTS=ON >/dev/null
    cmake --build "$build" --target quendra-test-peer -j "$(nproc)" >/dev/null
    peer=$build/tests/quendra-test-peer
fi
tools=
for t in call standin; do
    [ ! -f "$root/tools/$t/CMakeLists.txt" ] || tools="$tools quendra-$t"
done
QUENDRA_EXPECT_TOOLS=$tools sh "$root/tests/install/check-install.sh" "$work/prefix" "$work/check" $peer
