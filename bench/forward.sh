#!/bin/sh
# Forwarding's cost: calls/s of bench/calls.c's direct sd-bus client against a
# stand-in serving its model (one bus hop), and against a stand-in that
# forwards every call to that one from a second bus (two hops), blocking and
# with 16 calls in flight, and with 64, enough to cover the longer path's
# hand-offs; and the CPU each stand-in spends per call. Rounds
# alternate the two paths, and every ratio is taken within a round; the table
# holds the medians. Run by scripts/bench.sh (which builds the programs and
# sets the variables below), or alone after a build of the "benchmarks"
# preset.
#
# Environment: QUENDRA_BENCH_ROUNDS (default 7), QUENDRA_BENCH_SECONDS (the
# time bound of one measurement, default 0.5), QUENDRA_BENCH_SMOKE=1 (a short
# pass), QUENDRA_BENCH_FORWARD_CPUS ("none", the default: the processes are
# left to the scheduler; or one CPU for every process).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/benchmarks
. "$build/bench/programs.sh"
[ -n "$bench_standin" ] || { echo "bench forward: built without quendra-standin" >&2; exit 1; }
smoke=${QUENDRA_BENCH_SMOKE:-0}
if [ "$smoke" = 1 ]; then
    rounds=${QUENDRA_BENCH_ROUNDS:-2} seconds=${QUENDRA_BENCH_SECONDS:-0.3} max_calls=300
    out=$build/smoke-results
else
    rounds=${QUENDRA_BENCH_ROUNDS:-7} seconds=${QUENDRA_BENCH_SECONDS:-0.5} max_calls=1000000
    out=$build/results
fi
mkdir -p "$out"
results=$out/forward.txt
: >"$results"
cpus=${QUENDRA_BENCH_FORWARD_CPUS:-none}
pin=
[ "$cpus" = none ] || pin="taskset -c $cpus"

fail() {
    echo "bench forward: $*" >&2
    exit 1
}

. "$root/scripts/private-bus.sh"
device_bus_pid= device_bus_dir= device_pid=
cleanup() {
    quendra_service_stop
    quendra_bus_stop
    [ -z "$device_pid" ] || { kill "$device_pid" 2>/dev/null; wait "$device_pid" 2>/dev/null; } || true
    [ -z "$device_bus_pid" ] || { kill "$device_bus_pid" 2>/dev/null; wait "$device_bus_pid" 2>/dev/null; } || true
    [ -z "$device_bus_dir" ] || rm -rf "$device_bus_dir"
}
trap cleanup EXIT
trap "trap '' INT TERM HUP; exit 130" INT TERM HUP

# The device: the stand-in's model on a bus of its own.
quendra_bus_start
device_bus_pid=$QUENDRA_BUS_PID device_bus_dir=$QUENDRA_BUS_DIR device_address=$DBUS_SESSION_BUS_ADDRESS
# shellcheck disable=SC2086
quendra_service_start $pin "$bench_standin" --address "$device_address" 2>>"$out/forward.log" ||
    fail "the device did not start (see $out/forward.log)"
device_pid=$QUENDRA_SERVICE_PID
QUENDRA_SERVICE_PID=

# The forwarder in front of it, on a second bus.
quendra_bus_start
forward_address=$DBUS_SESSION_BUS_ADDRESS
# shellcheck disable=SC2086
quendra_service_start $pin "$bench_standin" --address "$forward_address" --forward-address "$device_address" \
    2>>"$out/forward.log" || fail "the forwarder did not start (see $out/forward.log)"
forward_pid=$QUENDRA_SERVICE_PID
[ "$cpus" = none ] || taskset -pc "$cpus" "$device_bus_pid" >/dev/null
[ "$cpus" = none ] || taskset -pc "$cpus" "$QUENDRA_BUS_PID" >/dev/null

# The stand-in's reply to recv.get-status {} with no receivers, which the
# client checks every reply against.
reply_size=33

measure() { # PATH MODE WINDOW
    if [ "$1" = direct ]; then
        address=$device_address peers=$device_bus_pid,$device_pid
    else
        address=$forward_address peers=$QUENDRA_BUS_PID,$forward_pid
    fi
    # shellcheck disable=SC2086
    line=$($pin timeout 300 "$bench_calls" --address "$address" --mode "$2" --size "$reply_size" --window "$3" \
        --calls "$max_calls" --seconds "$seconds" --warmup 100 --peers "$peers") ||
        fail "$2 (window $3) through $1 failed"
    echo "round=$round path=$1 ${line#result }" >>"$results"
}

echo "bench forward: $rounds rounds, CPUs: $cpus" >&2
round=1
while [ "$round" -le "$rounds" ]; do
    for path in $(if [ $((round % 2)) = 1 ]; then echo direct forwarded; else echo forwarded direct; fi); do
        measure "$path" direct 0
        measure "$path" async-direct 16
        measure "$path" async-direct 64
    done
    round=$((round + 1))
done

# Medians over the rounds of each path's rate and service CPU, and of the
# within-round ratios.
awk '
    function field(name,   i) { for (i = 1; i <= NF; i++) if (index($i, name "=") == 1) return substr($i, length(name) + 2); return "" }
    function median(list, n,   a, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { key = field("mode") "/" field("window"); r = field("round"); p = field("path")
      rate[key, p, r] = field("rate"); cpu[key, p, r] = field("service_us"); rounds[r] = 1; keys[key] = 1 }
    END {
        printf "%-34s %12s %12s %8s %12s %12s %8s\n", "forwarding (33 B replies, calls/s)", "direct", "forwarded", "ratio",
            "model us", "forward us", "ratio"
        n = split("direct/0 async-direct/16 async-direct/64", order, " ")
        for (i = 1; i <= n; i++) {
            k = order[i]
            if (!(k in keys))
                continue
            rd = rf = rr = cd = cf = cr = ""
            for (r in rounds) {
                rd = rd " " rate[k, "direct", r]; rf = rf " " rate[k, "forwarded", r]
                if (rate[k, "direct", r] > 0) rr = rr " " rate[k, "forwarded", r] / rate[k, "direct", r]
                cd = cd " " cpu[k, "direct", r]; cf = cf " " cpu[k, "forwarded", r]
                if (cpu[k, "direct", r] > 0) cr = cr " " cpu[k, "forwarded", r] / cpu[k, "direct", r]
            }
            split(k, kw, "/")
            name = (kw[2] > 0) ? kw[2] " in flight" : "blocking"
            aim = (kw[2] == 16) ? 0.8 : (kw[2] == 0) ? 0.5 : 0
            ratio = median(rr)
            printf "%-34s %12.0f %12.0f %7.2fx %12.1f %12.1f %7.2fx", name, median(rd), median(rf), ratio,
                median(cd), median(cf), median(cr)
            if (aim > 0)
                printf "  (aim >= %.2fx: %s)", aim, (ratio >= aim) ? "met" : "not met"
            printf "\n"
        }
    }' "$results" | tee "$out/forward-table.txt"
