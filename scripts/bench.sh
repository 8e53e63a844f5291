#!/bin/sh
# Runs the benchmarks in bench/ on a private bus and prints one table of
# medians and within-round ratios (docs/performance.md explains it).
#
# The clients run against bench/'s minimal service in rounds; each round
# rotates the order of the clients, the reply sizes and the windows, and every
# ratio is taken between figures of the same round. GDBus and sdbus-c++ run
# as processes of their own; the library and direct sd-bus share one process
# and take turns in batches of about 2 ms, so that they see the same machine.
# A client's rate is that of its median batch. Each measurement stops after
# a number of calls or a time, whichever comes first. Instruction counts
# (callgrind) and heap allocations are deterministic and measured once,
# after the rounds.
#
# Environment:
#   QUENDRA_BENCH_ROUNDS    rounds (default 7)
#   QUENDRA_BENCH_SECONDS   time bound of one client's measurement (default 0.5)
#   QUENDRA_BENCH_SIZES     blocking reply sizes in bytes (default 64 B to 1 MiB)
#   QUENDRA_BENCH_CPUS      "CPU" for all processes, or "DAEMON SERVICE CLIENT",
#                           or "none" (default: the least busy CPU, for all)
#   QUENDRA_BENCH_CHECK_MIB size of the texts of quendra-call's request check
#                           (default 120)
#   QUENDRA_BENCH_JANSSON_MIB  size of the texts of Jansson's parse and the
#                           library's reply check, which hold far more (default 16)
#   QUENDRA_BENCH_SMOKE=1   a short pass that only shows that everything runs (CI)
#
# The build is the "benchmarks" preset's, in build/benchmarks/; the figures and
# the plot (performance.png) go to its results/ (smoke-results/ for the short
# pass). --update-docs then copies the plot to docs/performance.png.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
update_docs=0
case ${1:-} in
--update-docs) update_docs=1 ;;
"") ;;
*) echo "usage: bench.sh [--update-docs]" >&2; exit 64 ;;
esac
build=$root/build/benchmarks
smoke=${QUENDRA_BENCH_SMOKE:-0}
if [ "$smoke" = 1 ]; then
    rounds=${QUENDRA_BENCH_ROUNDS:-2}
    seconds=${QUENDRA_BENCH_SECONDS:-1}
    sizes=${QUENDRA_BENCH_SIZES:-64 4096 1048576}
    max_calls=300 hf_runs=5 cg_scale=20
    check_mib=${QUENDRA_BENCH_CHECK_MIB:-4} jansson_mib=${QUENDRA_BENCH_JANSSON_MIB:-1}
    out=$build/smoke-results
else
    rounds=${QUENDRA_BENCH_ROUNDS:-7}
    seconds=${QUENDRA_BENCH_SECONDS:-0.5}
    sizes=${QUENDRA_BENCH_SIZES:-64 1024 4096 16384 65536 262144 1048576}
    max_calls=1000000 hf_runs=30 cg_scale=1
    check_mib=${QUENDRA_BENCH_CHECK_MIB:-120} jansson_mib=${QUENDRA_BENCH_JANSSON_MIB:-16}
    out=$build/results
fi
plot=$out/performance.png

"$root/scripts/install-deps.sh" libsdbus-c++-dev hyperfine gnuplot-nox valgrind libglib2.0-bin \
    systemd util-linux coreutils
sh "$root/scripts/build.sh" --preset benchmarks --target quendra-bench >&2
. "$build/bench/programs.sh"

rm -rf "$out"
mkdir -p "$out"
results=$out/results.txt
: >"$results"

fail() {
    echo "bench: $*" >&2
    exit 1
}

# The CPUs this process may use, one a line.
allowed_cpus() {
    sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | tr ',' '\n' |
        awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }'
}

# The allowed CPU that was least busy over one second, CPU 0 only if alone.
least_busy_cpu() {
    allowed=$(allowed_cpus | tr '\n' ' ')
    first=$(grep '^cpu[0-9]' /proc/stat)
    sleep 1
    { echo "$first"; grep '^cpu[0-9]' /proc/stat; } | awk -v allowed="$allowed" '
        BEGIN { n = split(allowed, a, " "); for (i = 1; i <= n; i++) ok[a[i]] = 1 }
        { cpu = substr($1, 4) + 0
          if (!(cpu in ok) || (cpu == 0 && n > 1)) next
          total = 0
          for (i = 2; i <= NF; i++) total += $i
          idle = $5 + $6
          if (!(cpu in t0)) { t0[cpu] = total; i0[cpu] = idle; next }
          busy = (total - t0[cpu]) - (idle - i0[cpu])
          if (best == "" || busy < least) { best = cpu; least = busy } }
        END { print best }'
}

cpus=${QUENDRA_BENCH_CPUS:-}
[ -n "$cpus" ] || cpus=$(least_busy_cpu)
# shellcheck disable=SC2086
set -- $cpus
case $# in
1) if [ "$1" = none ]; then daemon_cpu= service_cpu= client_cpu=; else
       daemon_cpu=$1 service_cpu=$1 client_cpu=$1; fi ;;
3) daemon_cpu=$1 service_cpu=$2 client_cpu=$3 ;;
*) fail "QUENDRA_BENCH_CPUS: give one CPU, three, or none" ;;
esac
# Command prefixes that pin a process (taskset execs the program, so $! is its pid).
pin_service= pin_client=
[ -z "$daemon_cpu" ] || pin_service="taskset -c $service_cpu" pin_client="taskset -c $client_cpu"

. "$root/scripts/private-bus.sh"
trap quendra_bus_stop EXIT
# Ignoring further signals first: a second one would cut the cleanup short.
trap "trap '' INT TERM HUP; exit 130" INT TERM HUP

quendra_bus_start
[ -z "$daemon_cpu" ] || taskset -pc "$daemon_cpu" "$QUENDRA_BUS_PID" >/dev/null
address=$DBUS_SESSION_BUS_ADDRESS

start_service() { # SIZE
    # shellcheck disable=SC2086
    quendra_service_start $pin_service "$bench_service" --address "$address" --size "$1" \
        2>>"$out/service.log" || fail "the service did not start (see $out/service.log)"
}

# Prints the arguments rotated left by $1 places.
rotate() {
    k=$1
    shift
    k=$((k % $#))
    i=0 head= tail=
    for x; do
        if [ $i -lt $k ]; then tail="$tail $x"; else head="$head $x"; fi
        i=$((i + 1))
    done
    echo $head $tail
}

measure() { # GROUP MODE[,MODE...] SIZE WINDOW
    case $2 in
    gdbus) prog=$bench_gdbus ;;
    sdbus-c++) prog=$bench_sdbuscpp ;;
    *) prog=$bench_calls ;;
    esac
    peers=
    [ -z "${QUENDRA_SERVICE_PID:-}" ] || peers="--peers $QUENDRA_BUS_PID,$QUENDRA_SERVICE_PID"
    # shellcheck disable=SC2086
    lines=$($pin_client timeout 300 "$prog" --address "$address" --mode "$2" --size "$3" \
        --window "$4" --calls "$max_calls" --seconds "$seconds" --warmup 100 $peers) ||
        fail "$2 ($3 B, window $4) failed"
    printf '%s\n' "$lines" | sed "s/^result /round=$round group=$1 /" >>"$results"
}

# Prints its arguments joined by commas.
commas() {
    echo "$@" | tr ' ' ','
}

# The library and direct sd-bus share one process and take turns batch by
# batch (bench_run()); the other stacks are processes of their own.
blocking_clients="sd-bus gdbus sdbus-c++"
windows="1 16 256"
check_sizes="64 4096 1048576"
process_clients="busctl gdbus-call"
[ -z "$bench_quendra_call" ] || process_clients="quendra-call $process_clients"

# Whole processes, one hyperfine run per round in the round's order.
processes() {
    set --
    for name in $(rotate "$round" $process_clients); do
        case $name in
        quendra-call) cmd="$bench_quendra_call --address $address recv.get-status {}" ;;
        busctl) cmd="busctl --address=$address call com.zelvo.Quendra /com/zelvo/Quendra com.zelvo.Quendra.Netrecv GetStatus s {}" ;;
        gdbus-call) cmd="gdbus call --address $address --dest com.zelvo.Quendra --object-path /com/zelvo/Quendra --method com.zelvo.Quendra.Netrecv.GetStatus \"'{}'\"" ;;
        esac
        set -- "$@" -n "$name" "$cmd"
    done
    csv=$out/hyperfine.$round.csv
    $pin_client timeout 300 hyperfine -N --style none --warmup 3 --runs "$hf_runs" \
        --export-csv "$csv" "$@" >/dev/null 2>>"$out/hyperfine.log" ||
        fail "hyperfine failed (see $out/hyperfine.log)"
    tail -n +2 "$csv" | while IFS=, read -r name mean stddev median user system min max; do
        echo "round=$round group=process mode=$name size=64 window=0 seconds=$median mean=$mean user=$user system=$system"
    done >>"$results"
}

echo "bench: $rounds rounds, at most $seconds s or $max_calls calls per measurement, CPUs: ${cpus}" >&2
round=1
while [ "$round" -le "$rounds" ]; do
    echo "bench: round $round of $rounds" >&2
    for size in $(rotate "$round" $sizes); do
        start_service "$size"
        for client in $(rotate "$round" $blocking_clients); do
            case $client in
            sd-bus) measure blocking "$(commas $(rotate "$round" direct template named))" "$size" 0 ;;
            *) measure blocking "$client" "$size" 0 ;;
            esac
        done
        if [ "$size" = 64 ]; then
            for window in $(rotate "$round" $windows); do
                measure async "$(commas $(rotate "$round" async-direct async-lib))" 64 "$window"
            done
            processes
        fi
        quendra_service_stop
    done
    for size in $(rotate "$round" $check_sizes); do
        measure check "$(commas $(rotate "$round" check-jansson check-lib))" "$size" 0
    done
    round=$((round + 1))
done

# Deterministic figures, once: instructions in the client (callgrind, only
# the measured calls are collected) and heap allocations per call.
echo "bench: callgrind and allocation counts" >&2
# The modes compared run in one process, taking turns in batches of one size
# (a tenth of the calls), and each batch is dumped under its mode's name: a
# count differs from process to process (by up to 0.6% per call at 64 B, the
# same mode and build, one after the other on one bus), and with the batch's
# size, which a ratio of two processes' counts, or of
# batches timed to 2 ms each, would hold. The dumps of a run stay in
# callgrind.MODES.SIZE.WINDOW/, with the listing of one batch of each mode
# beside them.
callgrind() { # MODES SIZE WINDOW CALLS
    name=$(printf '%s' "$1" | tr , +).$2.$3
    dumps=$out/callgrind.$name
    mkdir -p "$dumps"
    lines=$($pin_client timeout 900 valgrind --tool=callgrind --collect-atstart=no --dump-instr=no \
        --callgrind-out-file="$dumps/out" "$bench_calls" --address "$address" --mode "$1" \
        --size "$2" --window "$3" --calls "$4" --batch $(($4 / 10 > 0 ? $4 / 10 : 1)) --warmup 20 \
        --seconds 300 2>"$dumps.log") ||
        fail "callgrind of $1 failed (see $dumps.log)"
    printf '%s\n' "$lines" | while read -r line; do
        mode=$(printf '%s\n' "$line" | sed -n 's/.* mode=\([^ ]*\) .*/\1/p')
        ir=$(awk -v m="$mode" '/^desc: Trigger: Client Request: / { mine = $5 == m }
            mine && /^summary: / { sum += $2 } END { printf "%.0f", sum }' "$dumps"/out.*)
        first=$(grep -l "^desc: Trigger: Client Request: $mode\$" "$dumps"/out.* | head -n 1)
        callgrind_annotate --inclusive=no "$first" >"$out/callgrind.$mode.$2.$3.txt" 2>/dev/null || true
        echo "round=0 group=callgrind ${line#result } ir=$ir" >>"$results"
    done
}
allocations() { # MODE SIZE WINDOW
    line=$($pin_client timeout 300 "$bench_allocs" --address "$address" --mode "$1" --size "$2" \
        --window "$3" --calls 2000 --seconds 60 --warmup 100) || fail "allocation count of $1 failed"
    echo "round=0 group=allocs ${line#result }" >>"$results"
}
round=0
for size in 64 4096 1048576; do
    start_service "$size"
    calls=$((10000 / cg_scale))
    [ "$size" -lt 1048576 ] || calls=$((20 / (cg_scale > 1 ? 4 : 1)))
    callgrind direct,template,named "$size" 0 "$calls"
    if [ "$size" = 64 ]; then
        for window in 1 16 256; do
            callgrind async-direct,async-lib 64 "$window" $((2000 / cg_scale))
        done
        for mode in direct template named; do
            allocations "$mode" 64 0
        done
        for mode in async-direct async-lib; do
            allocations "$mode" 64 1
        done
    fi
    quendra_service_stop
done

# Memory and time of checking one large text, each check in a process of its
# own: quendra-call's request check, in this process and as quendra-call
# reading the text from a pipe, against Jansson's parse, which it replaced,
# and the library's reply check (Jansson's parse too).
if [ -n "$bench_check_memory" ]; then
    echo "bench: memory of the request and reply checks" >&2
    check_memory() { # MODE SHAPE MIB
        line=$($pin_client timeout 600 "$bench_check_memory" --mode "$1" --shape "$2" --mib "$3" \
            --program "$bench_quendra_call") || fail "the memory of the $1 check ($2) was not measured"
        echo "round=0 group=memory ${line#result }" >>"$results"
    }
    for shape in zeros objects string; do
        check_memory stream "$shape" "$check_mib"
        check_memory call "$shape" "$check_mib"
        check_memory jansson "$shape" "$jansson_mib"
        check_memory library "$shape" "$jansson_mib"
    done
fi

machine="$(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
awk -v rounds="$rounds" -v seconds="$seconds" -v cpus="$cpus" -v machine="$machine" \
    -v sizes="$sizes" -v plotdata="$out/plot.dat" -v have_call="${bench_quendra_call:+1}" \
    -f "$root/bench/report.awk" "$results" | tee "$out/table.txt"

# The stand-in's start and its sweep, unpinned, medians of hyperfine's runs.
if [ -n "$bench_standin" ]; then
    echo "bench: the stand-in's start and a sweep" >&2
    standin_runs=$((hf_runs / 3 + 2))
    { echo; echo "The stand-in (not pinned; medians of $standin_runs sweeps, $((standin_runs * 10)) starts)"; } |
        tee -a "$out/table.txt"
    sh "$root/bench/standin.sh" "$bench_standin" "$bench_sweep_target" "$bench_every_process" "$out" "$standin_runs" |
        tee -a "$out/table.txt"
    # Forwarding through the stand-in against the stand-in alone.
    echo "bench: forwarding" >&2
    QUENDRA_BENCH_ROUNDS=$rounds QUENDRA_BENCH_SECONDS=$seconds QUENDRA_BENCH_SMOKE=$smoke \
        sh "$root/bench/forward.sh" >/dev/null || fail "the forwarding benchmark failed"
    { echo; cat "$out/forward-table.txt"; } | tee -a "$out/table.txt"
    # Replaying a recording of 100,000 calls against the model.
    echo "bench: replay" >&2
    QUENDRA_BENCH_ROUNDS=$rounds QUENDRA_BENCH_SECONDS=$seconds QUENDRA_BENCH_SMOKE=$smoke \
        QUENDRA_BENCH_REPLAY_CPUS=${service_cpu:-none} \
        sh "$root/bench/replay.sh" >/dev/null || fail "the replay benchmark failed"
    { echo; cat "$out/replay-table.txt"; } | tee -a "$out/table.txt"
fi
case $cpus in
none) layout="processes not pinned" ;;
*" "*) layout="daemon, service and client pinned to CPUs $cpus" ;;
*) layout="all processes pinned to CPU $cpus" ;;
esac
gnuplot -e "data='$out/plot.dat'; output='$plot'; layout='$layout'" "$root/bench/plot.gp" ||
    fail "gnuplot failed"
echo "bench: raw figures in $out, plot in $plot" >&2
if [ "$update_docs" = 1 ]; then
    cp "$plot" "$root/docs/performance.png"
    echo "bench: copied the plot to docs/performance.png" >&2
fi
