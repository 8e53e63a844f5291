#!/bin/sh
# Runs the README's quendra-call block (the sh block after its "examples:"
# marker) against a fresh stand-in, each line required to succeed, and its C
# example with and without a bus and a service.
# Usage: readme_test.sh ROOT QUENDRA_STANDIN QUENDRA_CALL README_EXAMPLE
set -eu
[ $# -eq 4 ] || { echo "usage: $0 ROOT QUENDRA_STANDIN QUENDRA_CALL README_EXAMPLE" >&2; exit 64; }
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
root=$1
standin=$(absolute "$2")
call=$(absolute "$3")
example=$(absolute "$4")
emulator=${QUENDRA_TEST_EMULATOR:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/quendra-readme-XXXXXX")
. "$root/scripts/private-bus.sh"
trap 'quendra_bus_stop; rm -rf "$work"' EXIT
fail=0
problem() {
    echo "FAIL: $*" >&2
    fail=1
}

awk '/<!-- examples:/ { marked = 1; next }
     marked && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$root/README.md" >"$work/examples.sh"
[ -s "$work/examples.sh" ] || { echo "FAIL: no sh block after the examples marker in README.md" >&2; exit 1; }

# A fresh stand-in on a fresh private bus, as `quendra-standin --run` gives
# (started here by hand, as --run cannot become a reaper under qemu-user).
fresh_standin() {
    quendra_bus_stop
    quendra_bus_start
    # shellcheck disable=SC2086
    quendra_service_start $emulator "$standin" --address "$DBUS_SESSION_BUS_ADDRESS" ||
        { echo "FAIL: the stand-in did not become ready" >&2; exit 1; }
}

# The block puts build/tools/call on PATH from the top folder; here that
# folder holds this build's quendra-call (behind the emulator of a cross build).
mkdir -p "$work/top/build/tools/call"
printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$emulator" "$call" >"$work/top/build/tools/call/quendra-call"
chmod +x "$work/top/build/tools/call/quendra-call"
fresh_standin
if ! (cd "$work/top" && sh -e -x "$work/examples.sh") >"$work/out" 2>"$work/err"; then
    problem "a README example failed against a fresh stand-in:"
    cat "$work/err" >&2
fi

# The C example: the reply against a fresh stand-in; otherwise a line that says why.
fresh_standin
if ! $emulator "$example" >"$work/out" 2>"$work/err"; then
    problem "the README's C example failed against a fresh stand-in: $(cat "$work/err")"
fi
grep -q '^{"status": "ok"' "$work/out" || problem "the C example printed no reply: $(cat "$work/out")"

status=0
env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR $emulator "$example" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || problem "the C example without a session bus exited $status, not 2"
[ "$(cat "$work/err")" = "cannot connect to the session bus: No medium found" ] ||
    problem "the C example without a session bus said: $(cat "$work/err")"

quendra_service_stop
status=0
$emulator "$example" >"$work/out" 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || problem "the C example without the service exited $status, not 2"
grep -q 'ServiceUnknown' "$work/err" || problem "the library's line is missing: $(cat "$work/err")"
[ "$(tail -n 1 "$work/err")" = "no reply from the service" ] ||
    problem "the C example without the service said: $(cat "$work/err")"

[ "$fail" -eq 0 ] && echo "README examples: all succeed"
exit "$fail"
