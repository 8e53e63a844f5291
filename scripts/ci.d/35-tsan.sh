#!/bin/sh
# The stress test built with ThreadSanitizer: several callers, each on its own
# connection and thread; a reported race fails the run. Preset "tsan", in build/tsan/.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
sh "$root/scripts/build.sh" --preset tsan --target stress_test
cd "$root"
ctest --preset tsan
