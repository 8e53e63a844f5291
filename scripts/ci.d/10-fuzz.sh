#!/bin/sh
# Fuzzes the reply check with libFuzzer under ASan and UBSan for a bounded time
# (FUZZ_SECONDS, default 60); any crash, leak or sanitizer report fails.
# Preset "fuzzing" (clang), in build/fuzzing/.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/fuzzing
seconds=${FUZZ_SECONDS:-60}
"$root/scripts/install-deps.sh" clang libclang-rt-dev
sh "$root/scripts/build.sh" --preset fuzzing --target check_fuzzer
# New inputs go to a scratch corpus; the committed seeds stay as they are.
corpus="$build/corpus"
mkdir -p "$corpus"
cd "$build"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ./fuzz/check_fuzzer -max_total_time="$seconds" \
    -detect_leaks=1 -max_len=65536 -print_final_stats=1 "$corpus" "$root/fuzz/corpus" 2>fuzz.log ||
    { tail -n 60 fuzz.log; exit 1; }
grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^Done' fuzz.log || tail -n 3 fuzz.log
