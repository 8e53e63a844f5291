#!/bin/sh
# Configures and builds the project into build/ (or $QUENDRA_BUILD_DIR).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUENDRA_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
echo "building into $build (log: $build/build.log)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
if ! cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1; then
    cat "$build/build.log" >&2
    exit 1
fi
