#!/bin/sh
# The whole test suite against the library built with the name and UTF-8
# checks that libsystemd releases before 252 need: they compile and refuse
# exactly what the newer release refuses itself. Preset "compat", in build/compat/.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
sh "$root/scripts/build.sh" --preset compat
cd "$root"
ctest --preset compat -j "$(nproc)"
