#!/bin/sh
# Fuzzes the reply check with libFuzzer under ASan and UBSan for a bounded time
# (FUZZ_SECONDS, default 60); any crash, leak or sanitizer report fails.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENDRA_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
"$root/scripts/install-deps.sh" clang libclang-rt-dev cmake make pkg-config libglib2.0-dev libsystemd-dev \
    libjansson-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUENDRA_BUILD_FUZZ=ON -DQUENDRA_BUILD_TESTS=OFF -DQUENDRA_BUILD_TOOLS=OFF \
    -DQUENDRA_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target check_fuzzer -j "$(nproc)" >/dev/null
# New inputs go to a scratch corpus; the committed seeds stay as they are.
corpus="$build/corpus"
mkdir -p "$corpus"
cd "$build"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ./fuzz/check_fuzzer -max_total_time="$seconds" \
    -detect_leaks=1 -max_len=65536 -print_final_stats=1 "$corpus" "$root/fuzz/corpus" 2>fuzz.log ||
    { tail -n 60 fuzz.log; exit 1; }
grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^Done' fuzz.log || tail -n 3 fuzz.log
