#!/bin/sh
# The stress test built with ThreadSanitizer: several callers, each on its own
# connection and thread; a reported race fails the run.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENDRA_TSAN_BUILD_DIR:-$root/build-tsan}
"$root/scripts/install-deps.sh"
CC=gcc CXX=g++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENDRA_SANITIZE=thread -DQUENDRA_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target stress_test -j "$(nproc)" >"$build/build.log" 2>&1 ||
    { cat "$build/build.log" >&2; exit 1; }
cd "$build"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -R '^stress_test$'
