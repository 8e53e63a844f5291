#!/bin/sh
# The library at work: builds the library and the two programs, starts a
# private bus and the stand-in service, and runs every operation through
# quendra-call. The owner's steps run in one `quendra-call --batch`
# (ownership belongs to a connection); a second client is refused a change
# while the owner is connected.
# Exits 0 only if every step gave the outcome it expects.
# QUENDRA_BUILD_DIR: the build to use (default build/); QUENDRA_SKIP_BUILD=1
# uses it as it is.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUENDRA_BUILD_DIR:-$root/build}
# Only what the demo runs; the test suite's own build comes with scripts/test.sh.
[ "${QUENDRA_SKIP_BUILD:-0}" = 1 ] ||
    sh "$root/scripts/build.sh" --target quendra-call --target quendra-standin
call=$build/tools/call/quendra-call
standin=$build/tools/standin/quendra-standin
for program in "$call" "$standin"; do
    [ -x "$program" ] || { echo "demo: $program is missing (build with tools on)" >&2; exit 1; }
done
# A cross build's programs run behind $QUENDRA_TEST_EMULATOR; a wrapper script runs as it is.
behind() {
    if [ -n "${QUENDRA_TEST_EMULATOR:-}" ] && [ "$(head -c 4 "$1")" = "$(printf '\177ELF')" ]; then
        echo "$QUENDRA_TEST_EMULATOR"
    fi
}
call_emulator=$(behind "$call")
standin_emulator=$(behind "$standin")
. "$root/scripts/private-bus.sh"

owner_pid=
cleanup() {
    # Closing its input ends the owner's batch; the kill covers a batch that hangs.
    exec 3>&- 4<&-
    if [ -n "$owner_pid" ]; then
        kill "$owner_pid" 2>/dev/null || true
        wait "$owner_pid" 2>/dev/null || true
    fi
    quendra_bus_stop
}
trap cleanup EXIT
# Ignoring further signals first: a second one would cut the cleanup short.
for sig in INT:130 TERM:143 HUP:129 PIPE:141; do
    trap "trap '' INT TERM HUP PIPE; exit ${sig#*:}" "${sig%:*}"
done

quendra_bus_start
dir=$QUENDRA_BUS_DIR
echo "private bus: $DBUS_SESSION_BUS_ADDRESS"
mkfifo "$dir/to-owner" "$dir/from-owner"
# shellcheck disable=SC2086
quendra_service_start $standin_emulator "$standin" --address "$DBUS_SESSION_BUS_ADDRESS" ||
    { echo "demo: quendra-standin did not start" >&2; exit 1; }
echo "quendra-standin is serving com.zelvo.Quendra"

# The owner: one connection for all of its steps, fed one line at a time.
: >"$dir/owner.err" # there before the first step looks at it
$call_emulator "$call" --batch --pretty --timeout 10 <"$dir/to-owner" >"$dir/from-owner" 2>>"$dir/owner.err" &
owner_pid=$!
exec 3>"$dir/to-owner" 4<"$dir/from-owner"

failures=0
unexpected() {
    echo "    UNEXPECTED: $*"
    failures=$((failures + 1))
}

# The operations the steps ran, to hold against --list at the end.
ran=" "
# ran_step [--async] OPERATION [JSON]
ran_step() {
    [ "$1" != --async ] || shift
    ran="$ran$1 "
}

# owner [--async] OPERATION [JSON]: one step of the owner's batch; it must succeed.
owner() {
    echo
    echo "[owner] $*"
    ran_step "$@"
    errors_before=$(wc -c <"$dir/owner.err")
    printf '%s\n' "$*" >&3
    answered=
    while IFS= read -r line <&4; do
        [ -n "$line" ] || { answered=1; break; }
        echo "    $line"
    done
    [ -n "$answered" ] || { unexpected "the owner's batch ended"; exit 1; }
    # The batch writes a step's diagnostics before the empty line that ends its answer.
    if [ "$(wc -c <"$dir/owner.err")" -ne "$errors_before" ]; then
        unexpected "$(tail -c +$((errors_before + 1)) "$dir/owner.err")"
    fi
}

# other STATUS OPERATION [JSON]: a step of a second client, on its own connection,
# which must end with exit status STATUS.
other() {
    expected=$1
    shift
    echo
    echo "[other] $*"
    ran_step "$@"
    status=0
    $call_emulator "$call" --pretty --timeout 10 "$@" >"$dir/other.out" 2>"$dir/other.err" || status=$?
    sed 's/^/    /' "$dir/other.out"
    if [ "$status" -ne "$expected" ]; then
        unexpected "exit status $status, expected $expected: $(cat "$dir/other.err")"
    elif [ "$status" -ne 0 ]; then
        echo "    refused as expected (exit status $status): $(sed 's/^quendra-call: //' "$dir/other.err")"
    fi
}

echo "The owner's steps run on one connection: one \`quendra-call --batch\`, fed line by line."
echo "The other client's steps are \`quendra-call\` runs, each on a connection of its own."

owner ownership.take
owner application.register '{"name": "demo", "version": "1.0"}'
owner --async send.set '{"id": "tx-1", "name": "Stage left", "address": "239.69.1.1", "port": 5004, "enabled": true}'
owner --async recv.set '{"id": "rx-1", "name": "Monitor", "address": "239.69.1.2", "enabled": true, "sink": {"latency_ms": 5}}'
owner send.set '{"id": "tx-1", "channels": 8}'
owner send.get '{"id": "tx-1"}'
owner send.get-status
owner recv.get '{"id": "rx-1"}'
owner recv.get-status
owner clock.set '{"source": "ptp", "ptp_domain": 3}'
owner recv.set-default-sources-prio '{"default_sources": ["primary", "secondary"]}'
owner recv.get-sink-properties '{"id": "rx-1"}'
owner device-info.patch '{"name": "Studio A", "location": {"room": "3"}}'
owner device-info.get

# While the owner is connected, anyone may read but no one else may change.
other 0 recv.get-status '{"id": "rx-1"}'
other 1 recv.set '{"id": "rx-1", "enabled": false}'

owner send.remove '{"id": "tx-1"}'
owner recv.remove '{"id": "rx-1"}'
owner ownership.remove

# Given up, the device is open to everyone again.
other 0 clock.set '{"sample_rate": 96000}'

exec 3>&-
status=0
wait "$owner_pid" || status=$?
owner_pid=
[ "$status" -eq 0 ] || unexpected "the owner's batch ended with exit status $status"
# Every operation: one added to the table needs its step here.
for operation in $($call_emulator "$call" --list | awk '{ print $1 }'); do
    case $ran in
    *" $operation "*) ;;
    *) unexpected "no step runs $operation" ;;
    esac
done

echo
if [ "$failures" -ne 0 ]; then
    echo "demo: $failures step(s) did not give the outcome they expect" >&2
    exit 1
fi
echo "demo: every step gave the outcome it expects"
