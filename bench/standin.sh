#!/bin/sh
# The stand-in's own costs, unpinned (a sweep needs several CPUs): the start
# of `quendra-standin --run -- true` against `dbus-run-session -- true` (a
# bus alone), side by side in one hyperfine run, and a sweep of a program of
# 20 calls with --jobs 1 against more jobs, as parallel efficiency
# T(1) / (N x T(N)). Prints its table rows on standard output.
# Usage: standin.sh STANDIN SWEEP_TARGET EVERY_PROCESS OUT RUNS
set -eu
[ $# -eq 5 ] || { echo "usage: standin.sh STANDIN SWEEP_TARGET EVERY_PROCESS OUT RUNS" >&2; exit 64; }
standin=$1 target=$2 every=$3 out=$4 runs=$5
# The sweep's kinds as its --help lists them, less those that do not answer
# at once: no-reply runs mostly wait out a bus timeout, slow ones most of one,
# and a restart pauses the service, which would measure sleep, not the sweep.
faults=$("$standin" --help | tr '\n' ' ' |
    sed -n 's/.*--sweep-faults LIST *the fault kinds, comma-separated (default: \([^)]*\)).*/\1/p' |
    sed 's/; also /,/' | tr -d ' ' | tr , '\n' | grep -vx -e no-reply -e slow -e restart | paste -sd , -)
[ -n "$faults" ] || { echo "standin.sh: no fault kinds in $standin --help" >&2; exit 1; }

median_ms() { # CSV NAME
    awk -F, -v name="$2" '$1 == name { printf "%.1f", $4 * 1000 }' "$1"
}

# Mean CPU time, user and system, of every process of a run.
cpu_ms() { # CSV NAME
    awk -F, -v name="$2" '$1 == name { printf "%.1f", ($5 + $6) * 1000 }' "$1"
}

# The wall time is the command's as its caller waits for it. The CPU time is
# that of every process each command starts, waited for by EVERY_PROCESS:
# dbus-run-session leaves its bus daemon to end after it has exited, so that
# nobody would count the daemon's CPU time, where --run waits for its own.
# Runs wait for free CPUs on a busy machine, so the sweep's efficiency is
# only the sweep's on one with the CPUs free that its jobs need.
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
hyperfine -N --style none --warmup 3 --runs $((runs * 10)) --export-csv "$out/startup.csv" \
    -n run "$standin --run -- true" -n dbus-run-session "dbus-run-session -- true" \
    -n run-all "$every $standin --run -- true" -n dbus-run-session-all "$every dbus-run-session -- true" \
    >/dev/null 2>>"$out/hyperfine.log" || { echo "bench: the start-up comparison failed" >&2; exit 1; }
csv=$out/startup.csv
run_ms=$(median_ms "$csv" run) session_ms=$(median_ms "$csv" dbus-run-session)
run_cpu=$(cpu_ms "$csv" run-all) session_cpu=$(cpu_ms "$csv" dbus-run-session-all)
printf '%-44s %10s ms  CPU %5s ms\n' "quendra-standin --run -- true" "$run_ms" "$run_cpu"
printf '%-44s %10s ms  CPU %5s ms  (its own processes: %s ms)\n' "dbus-run-session -- true" "$session_ms" \
    "$session_cpu" "$(cpu_ms "$csv" dbus-run-session)"
awk -v a="$run_ms" -v b="$session_ms" -v ca="$run_cpu" -v cb="$session_cpu" 'BEGIN {
    r = a / b; c = ca / cb
    printf "%-44s %10.2f x   (aim: at most 1.5 x) [%s]\n", "--run / dbus-run-session, time", r, (r <= 1.5 ? "met" : "not met")
    printf "%-44s %10.2f x   (aim: at most 1.5 x) [%s]\n", "--run / dbus-run-session, CPU", c, (c <= 1.5 ? "met" : "not met") }'

cpus=$(nproc)
jobs=1
for j in 2 8 "$cpus"; do
    [ "$j" -le "$cpus" ] && case " $jobs " in *" $j "*) ;; *) jobs="$jobs $j" ;; esac
done
variants=$("$standin" --sweep --jobs "$cpus" --sweep-faults "$faults" -- "$target" 2>&1 >/dev/null |
    sed -n 's/^quendra-standin: \([0-9]*\) variants of \([0-9]*\) calls.*/\1 runs of \2 calls/p')
[ -n "$variants" ] || { echo "bench: the sweep of the benchmark's program failed" >&2; exit 1; }
set --
for j in $jobs; do
    set -- "$@" -n "jobs-$j" "$standin --sweep --jobs $j --sweep-faults $faults -- $target"
done
hyperfine -N --style none --warmup 1 --runs "$runs" --export-csv "$out/sweep.csv" "$@" \
    >/dev/null 2>>"$out/hyperfine.log" || { echo "bench: the sweep benchmark failed" >&2; exit 1; }
t1=$(median_ms "$out/sweep.csv" jobs-1)
for j in $jobs; do
    tj=$(median_ms "$out/sweep.csv" "jobs-$j")
    cpu=$(cpu_ms "$out/sweep.csv" "jobs-$j")
    awk -v j="$j" -v t1="$t1" -v tj="$tj" -v cpu="$cpu" -v what="$variants" 'BEGIN {
        e = t1 / (j * tj)
        line = sprintf("sweep, %s, --jobs %d", what, j)
        printf "%-44s %10.0f ms  CPU %5.0f ms", line, tj, cpu
        if (j == 8) printf "  efficiency %.2f (aim: at least 0.8) [%s]", e, (e >= 0.8 ? "met" : "not met")
        else if (j > 1) printf "  efficiency %.2f", e
        printf "\n" }'
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
