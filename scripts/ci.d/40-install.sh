#!/bin/sh
# Installs the library and the programs (preset "install", in build/install/)
# into a temporary prefix and checks what a user of the installed library meets
# there (tests/dist/install/check-install.sh).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/install
work=$(mktemp -d /tmp/quendra-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
# build.sh installs the build's own packages; the check needs these besides.
"$root/scripts/install-deps.sh" libc-bin man-db groff-base
sh "$root/scripts/build.sh" --preset install
QUENDRA_EXPECT_TOOLS="quendra-call quendra-standin" \
    sh "$root/tests/dist/install/check-install.sh" --from "$build" "$work/prefix" "$work/check"
