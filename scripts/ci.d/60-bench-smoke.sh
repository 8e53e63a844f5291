#!/bin/sh
# Builds the benchmarks (preset "benchmarks", in build/benchmarks/) and runs
# every client a few hundred calls, so that they cannot rot. The figures of so
# short a pass mean little; the full run is `sh scripts/bench.sh`. Only the
# allocation count is exact enough to hold the library to: one allocation of
# its own per blocking call.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
results=$root/build/benchmarks/smoke-results
log=$root/build/benchmarks/smoke.log
mkdir -p "$root/build/benchmarks"
QUENDRA_BENCH_SMOKE=1 sh "$root/scripts/bench.sh" >"$log" 2>&1 || { cat "$log"; exit 1; }

table=$results/table.txt
for row in "template / direct" "template / gdbus" "template / sdbus-c++" "template_async / direct" \
    "time, check / Jansson" "busctl " "gdbus-call" "blocking, 64 B" "non-blocking, 16 pending" \
    "the library's own" "request check (quendra-call)" "quendra-call, whole process" \
    "reply check (the library)" "quendra-standin --run -- true" "dbus-run-session -- true" \
    "sweep, 120 runs of 20 calls, --jobs 1"; do
    awk -v row="$row" 'index($0, row) { found = 1; for (i = 1; i <= NF; i++) if ($i == "-") bad = 1 }
        END { exit !(found && !bad) }' "$table" ||
        { cat "$table"; echo "bench smoke: no figures for \"$row\""; exit 1; }
done
for row in "blocking" "16 in flight"; do
    awk -v row="$row" 'index($0, row) == 1 && $NF ~ /met\)$/ { found = 1 } END { exit !found }' \
        "$results/forward-table.txt" ||
        { cat "$results/forward-table.txt"; echo "bench smoke: no forwarding figures for \"$row\""; exit 1; }
done
for row in "replay, blocking" "replay, 16 in flight"; do
    awk -v row="$row" 'index($0, row) == 1 && $NF ~ /met\)$/ { found = 1 } END { exit !found }' \
        "$results/replay-table.txt" ||
        { cat "$results/replay-table.txt"; echo "bench smoke: no replay figures for \"$row\""; exit 1; }
done
grep -F "one heap allocation of the library's own per blocking call" "$table" | grep -qF '[met]' ||
    { cat "$table"; echo "bench smoke: the library made more than one allocation per blocking call"; exit 1; }
echo "bench smoke: $(grep -c '^round=' "$results/results.txt") measurements," \
    "every client ran; one allocation of the library's own per blocking call"
