#!/bin/sh
# The demo's own promises: ended midway it leaves no process and no file
# behind, and a step with an outcome other than the expected one fails it.
# Usage: demo_checks.sh DEMO BUILD_DIR TEST_PEER
set -eu
demo=$1
build=$2
test_peer=$3
work=$(mktemp -d /tmp/quendra-demo-check-XXXXXX)
trap 'rm -rf "$work"' EXIT
trap "trap '' INT TERM HUP; exit 130" INT TERM HUP
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Processes that still name the demo's bus folder or hold a file in it, found
# by one grep and one find: a loop of a fork per process is slow on a busy
# machine, and a pipeline of its own, given a pid from the list once that
# process has gone, finds the folder in its own command line. The pattern's
# last character in brackets keeps grep from matching itself.
leftovers() {
    head=${1%?}
    pattern="${head}[${1#"$head"}]"
    {
        grep -las -e "$pattern" /proc/[0-9]*/cmdline
        find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -lname "$1/*" 2>/dev/null
    } | cut -d/ -f3 | sort -u
}

# Ended by a signal while the owner's batch, the stand-in and the bus all run:
# the second client's first call waits at a gate until the signal is sent, so
# the demo cannot finish first. The shell runs the trap once that call is done.
# This script holds the gate open for reading and writing, so that neither side
# waits to open it: the call waits only for the line written once the signal is
# sent, and a demo that ends before the call leaves that line unread, with no
# process waiting for it.
mkdir -p "$work/gated/tools/call" "$work/gated/tools/standin"
cat >"$work/gated/tools/call/quendra-call" <<EOF
#!/bin/sh
[ "\$1" = --batch ] || read -r _ <"$work/gate"
exec ${QUENDRA_TEST_EMULATOR:-} "$build/tools/call/quendra-call" "\$@"
EOF
chmod +x "$work/gated/tools/call/quendra-call"
ln -s "$build/tools/standin/quendra-standin" "$work/gated/tools/standin/quendra-standin"
for signal in TERM:143 HUP:129; do
    expected=${signal#*:}
    signal=${signal%:*}
    mkfifo "$work/log" "$work/gate"
    exec 6<>"$work/gate"
    QUENDRA_BUILD_DIR=$work/gated QUENDRA_SKIP_BUILD=1 sh "$demo" >"$work/log" 2>&1 6>&- &
    pid=$!
    exec 5<"$work/log"
    rm "$work/log"
    bus_dir=
    while IFS= read -r line <&5; do
        case $line in
        "private bus: unix:path="*)
            bus_dir=${line#private bus: unix:path=}
            bus_dir=${bus_dir%/bus*}
            ;;
        "[other] "*)
            kill -"$signal" "$pid"
            echo >&6
            break
            ;;
        esac
    done
    status=0
    wait "$pid" || status=$?
    # A line the demo did not read goes with its gate.
    exec 6>&-
    rm "$work/gate"
    # Closed only now: what the demo prints while it stops must not break it.
    exec 5<&-
    [ "$status" -eq "$expected" ] ||
        fail "SIG$signal: the demo ended with exit status $status"
    if [ -z "$bus_dir" ]; then
        fail "SIG$signal: the demo did not print its bus address"
        continue
    fi
    [ ! -e "$bus_dir" ] || fail "SIG$signal: $bus_dir is left behind"
    left=$(leftovers "$bus_dir")
    if [ -n "$left" ]; then
        fail "SIG$signal: processes left running: $left"
        # shellcheck disable=SC2086 # one pid a word
        kill $left 2>/dev/null || true
    fi
done

# A service that accepts everything: the second client's change is not refused.
mkdir -p "$work/build/tools/call" "$work/build/tools/standin"
ln -s "$build/tools/call/quendra-call" "$work/build/tools/call/quendra-call"
ln -s "$test_peer" "$work/build/tools/standin/quendra-standin"
status=0
QUENDRA_BUILD_DIR=$work/build QUENDRA_SKIP_BUILD=1 sh "$demo" >"$work/out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "with no refusal the demo ended with exit status $status"
grep -q "UNEXPECTED: exit status 0, expected 1" "$work/out" ||
    fail "with no refusal the demo did not name the step: $(tail -n 5 "$work/out")"

[ "$failures" -eq 0 ]
