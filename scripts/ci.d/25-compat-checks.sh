#!/bin/sh
# The whole test suite against the library built with the name and UTF-8
# checks that libsystemd releases before 252 need: they compile and refuse
# exactly what the newer release refuses itself.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENDRA_COMPAT_BUILD_DIR:-$root/build-compat}
QUENDRA_BUILD_DIR=$build sh "$root/scripts/build.sh" -DQUENDRA_COMPAT_CHECKS=ON
cd "$build"
ctest --output-on-failure -j "$(nproc)"
