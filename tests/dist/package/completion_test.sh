#!/bin/bash
# quendra-call's bash completion, run as bash runs it on a TAB: each row is
# the words typed (the last is the one being completed) and the candidates
# expected, sorted.
# Usage: completion_test.sh COMPLETION_FILE QUENDRA_CALL
set -u
[ $# -eq 2 ] || { echo "usage: $0 COMPLETION_FILE QUENDRA_CALL" >&2; exit 64; }
# shellcheck source=/dev/null
source "$1"
call=$2
if [ -n "${QUENDRA_TEST_EMULATOR:-}" ]; then
    # The completion runs the program as typed: let a wrapper bring the emulator.
    dir=$(mktemp -d "${TMPDIR:-/tmp}/quendra-completion-XXXXXX")
    trap 'rm -rf "$dir"' EXIT
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$QUENDRA_TEST_EMULATOR" "$call" >"$dir/quendra-call"
    chmod +x "$dir/quendra-call"
    call=$dir/quendra-call
fi
complete -p quendra-call >/dev/null || { echo "FAIL: no completion registered for quendra-call" >&2; exit 1; }

fail=0
expect() {
    local typed=$1 want=$2
    # shellcheck disable=SC2206
    COMP_WORDS=("$call" $typed)
    [[ $typed == *' ' || -z $typed ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _quendra_call
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | grep . | sort | paste -sd ' ' -)
    if [ "$got" != "$want" ]; then
        echo "FAIL: quendra-call $typed<TAB>: got '$got', want '$want'" >&2
        fail=1
    fi
}

receiving="recv.get recv.get-sink-properties recv.get-status recv.remove recv.set recv.set-default-sources-prio"
expect "recv." "$receiving"
expect "--pretty recv." "$receiving"
expect "--timeout 2 recv.get-s" "recv.get-sink-properties recv.get-status"
expect "own" "ownership.remove ownership.take"
expect "--address unix:path=/tmp/bus device-info." "device-info.get device-info.patch"
expect "--pre" "--pretty"
expect "--ti" "--timeout"
expect "--interface com.zelvo.Quendra.Net" "com.zelvo.Quendra.Netrecv com.zelvo.Quendra.Netsend"
expect "--member GetS" "GetSinkProperties GetStatus"
expect "-H me@device recv.get-st" "recv.get-status"
expect "--machine box --ma" "--machine"
# Where a value or the request comes, nothing is offered.
expect "--timeout " ""
expect "--address " ""
expect "recv.get " ""
expect "recv.get --" ""
expect "--member Get " ""
expect "--list " ""
expect "recv.nothing" ""

# Every operation --list shows is offered for an empty word, and the options
# --help shows for "--".
want=$("$call" --list | awk '{ print $1 }' | sort | paste -sd ' ' -)
[ "$(printf '%s\n' "$want" | wc -w)" -eq 16 ] || { echo "FAIL: --list does not show 16 operations" >&2; fail=1; }
expect "" "$want"
for option in --address --async --batch --help --host --list --machine --member --pretty --system --timeout --user --version; do
    expect "$option" "$option"
done
exit "$fail"
