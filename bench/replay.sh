#!/bin/sh
# Replay's cost: calls/s of bench/replay.c's client against a stand-in
# answering from its model and against one replaying a recording of 100,000
# calls of that client (--replay, matched as JSON), blocking and with 16
# calls in flight; and the CPU each stand-in spends per call. Every call has
# a request of its own, so each is looked up under a key of its own among the
# recording's 100,000. The recording is made first, by the stand-in recording
# the client. The two stand-ins serve two buses at once and the client takes
# turns between them in batches of about 2 ms, so that both see the same
# machine; each measurement starts both afresh (a replayed call is used up).
# The table holds the medians over the rounds of each figure and of the
# within-measurement ratios. Run by scripts/bench.sh (which builds the
# programs and sets the variables below), or alone after a build of the
# "benchmarks" preset.
#
# Environment: QUENDRA_BENCH_ROUNDS (default 7), QUENDRA_BENCH_SECONDS (the
# time bound of one measurement, default 0.5), QUENDRA_BENCH_SMOKE=1 (a short
# pass), QUENDRA_BENCH_REPLAY_CPUS ("none", the default: the processes are
# left to the scheduler; or one CPU for every process).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/benchmarks
. "$build/bench/programs.sh"
[ -n "$bench_standin" ] || { echo "bench replay: built without quendra-standin" >&2; exit 1; }
smoke=${QUENDRA_BENCH_SMOKE:-0}
entries=100000
if [ "$smoke" = 1 ]; then
    rounds=${QUENDRA_BENCH_ROUNDS:-2} seconds=${QUENDRA_BENCH_SECONDS:-0.3} max_calls=300
    out=$build/smoke-results
else
    rounds=${QUENDRA_BENCH_ROUNDS:-7} seconds=${QUENDRA_BENCH_SECONDS:-0.5} max_calls=$((entries - 1000))
    out=$build/results
fi
mkdir -p "$out"
results=$out/replay.txt
recording=$out/replay-recording.jsonl
: >"$results"
cpus=${QUENDRA_BENCH_REPLAY_CPUS:-none}
pin=
[ "$cpus" = none ] || pin="taskset -c $cpus"

fail() {
    echo "bench replay: $*" >&2
    exit 1
}

. "$root/scripts/private-bus.sh"
model_bus_pid= model_bus_dir= model_pid=
stop_model() {
    [ -z "$model_pid" ] || { kill "$model_pid" 2>/dev/null; wait "$model_pid" 2>/dev/null; } || true
    model_pid=
}
cleanup() {
    quendra_service_stop
    quendra_bus_stop
    stop_model
    [ -z "$model_bus_pid" ] || { kill "$model_bus_pid" 2>/dev/null; wait "$model_bus_pid" 2>/dev/null; } || true
    [ -z "$model_bus_dir" ] || rm -rf "$model_bus_dir"
}
trap cleanup EXIT
trap "trap '' INT TERM HUP; exit 130" INT TERM HUP

# The model's bus, then the replay's (the one private-bus.sh keeps).
quendra_bus_start
model_bus_pid=$QUENDRA_BUS_PID model_bus_dir=$QUENDRA_BUS_DIR model_address=$DBUS_SESSION_BUS_ADDRESS
quendra_bus_start
replay_address=$DBUS_SESSION_BUS_ADDRESS
[ "$cpus" = none ] || taskset -pc "$cpus" "$model_bus_pid" >/dev/null
[ "$cpus" = none ] || taskset -pc "$cpus" "$QUENDRA_BUS_PID" >/dev/null

# The model's answer to {"id": "rx-NNNNNNN"}: {"error": "no receiver \"rx-NNNNNNN\""}.
reply_size=39

start() { # ADDRESS OPTION...
    where=$1
    shift
    # shellcheck disable=SC2086
    quendra_service_start $pin "$bench_standin" --address "$where" "$@" 2>>"$out/replay.log" ||
        fail "the stand-in did not start (see $out/replay.log)"
}

# The recording: the client's first 100,000 calls, as the model answered them.
rm -f "$recording"
start "$replay_address" --record "$recording"
# shellcheck disable=SC2086
$pin timeout 600 "$bench_replay" --address "$replay_address" --mode windowed --window 16 --size "$reply_size" \
    --calls "$entries" --seconds 600 --warmup 0 >/dev/null || fail "recording the client failed"
quendra_service_stop
[ "$(wc -l <"$recording")" -eq "$entries" ] || fail "the recording holds $(wc -l <"$recording") calls, not $entries"

measure() { # MODE WINDOW
    start "$model_address"
    model_pid=$QUENDRA_SERVICE_PID
    start "$replay_address" --replay "$recording"
    # shellcheck disable=SC2086
    lines=$(QUENDRA_BENCH_REPLAY_ADDRESS=$replay_address $pin timeout 300 "$bench_replay" --address "$model_address" \
        --mode "$1" --window "$2" --size "$reply_size" --calls "$max_calls" --seconds "$seconds" --warmup 100 \
        --peers "$model_pid,$QUENDRA_SERVICE_PID") || fail "$1 (window $2) failed"
    quendra_service_stop
    stop_model
    printf '%s\n' "$lines" | sed "s/^result /round=$round /" >>"$results"
}

echo "bench replay: $rounds rounds, a recording of $entries calls, CPUs: $cpus" >&2
round=1
while [ "$round" -le "$rounds" ]; do
    measure blocking 0
    measure windowed 16
    round=$((round + 1))
done

# Medians over the rounds of each stand-in's rate and CPU, and of the
# within-measurement ratios.
awk -v entries="$entries" '
    function field(name,   i) { for (i = 1; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2); return "" }
    function median(list, n,   a, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    # --peers named the model, then the replay: each case reads its own.
    { key = field("window"); r = field("round"); p = field("mode")
      rate[key, p, r] = field("rate"); cpu[key, p, r] = field(p == "model" ? "daemon_us" : "service_us")
      rounds[r] = 1; keys[key] = 1 }
    END {
        printf "%-36s %12s %12s %8s %12s %12s %8s\n", "replay of " entries " calls (calls/s)", "model", "replay",
            "ratio", "model us", "replay us", "ratio"
        for (k in keys) {
            rm = rp = rr = cm = cp = cr = ""
            for (r in rounds) {
                rm = rm " " rate[k, "model", r]; rp = rp " " rate[k, "replay", r]
                if (rate[k, "model", r] > 0) rr = rr " " rate[k, "replay", r] / rate[k, "model", r]
                cm = cm " " cpu[k, "model", r]; cp = cp " " cpu[k, "replay", r]
                if (cpu[k, "model", r] > 0) cr = cr " " cpu[k, "replay", r] / cpu[k, "model", r]
            }
            name = (k == 16) ? "replay, 16 in flight" : "replay, blocking"
            ratio = median(rr)
            printf "%-36s %12.0f %12.0f %7.2fx %12.1f %12.1f %7.2fx  (aim >= 0.90x: %s)\n", name, median(rm),
                median(rp), ratio, median(cm), median(cp), median(cr), (ratio >= 0.9) ? "met" : "not met"
        }
    }' "$results" | sort | tee "$out/replay-table.txt"
