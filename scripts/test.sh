#!/bin/sh
# Builds what the test suite runs (the default configuration, in build/ or
# $QUENDRA_BUILD_DIR) and runs the whole suite on private buses.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUENDRA_BUILD_DIR:-$root/build}
sh "$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
