#!/bin/bash
# The bash completion of quendra-call and quendra-standin, run by bash itself:
# an interactive bash on a pseudo-terminal is typed each row's words and a TAB,
# so that the words reach the completion split as bash splits them (at the
# characters of COMP_WORDBREAKS too: "--timeout=2" is three words there), and
# what the completion offers is compared with the row's candidates, sorted.
# Usage: completion_test.sh COMPLETION_FILE QUENDRA_CALL QUENDRA_STANDIN
set -u
[ $# -eq 3 ] || { echo "usage: $0 COMPLETION_FILE QUENDRA_CALL QUENDRA_STANDIN" >&2; exit 64; }
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
completion=$(absolute "$1")
command -v script >/dev/null || { echo "no script(1) (bsdutils) to give bash a terminal: skipped"; exit 77; }
# Without a pseudo-terminal (a chroot without /dev/pts) script(1) fails at
# once: say so now instead of waiting for a prompt that cannot come.
script -qec true /dev/null >/dev/null 2>&1 </dev/null ||
    { echo "script(1) cannot make a pseudo-terminal here: skipped"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quendra-completion-XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
# Both programs in one folder on PATH, as installed (behind the emulator of a
# cross build), a command to complete after the stand-in's "--", and files.
mkdir "$work/bin" "$work/here" "$work/here/states"
for program in "$(absolute "$2")" "$(absolute "$3")"; do
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${QUENDRA_TEST_EMULATOR:-}" "$program" >"$work/bin/$(basename "$program")"
    chmod +x "$work/bin/$(basename "$program")"
done
printf '#!/bin/sh\n' >"$work/bin/quendra-test-tool"
chmod +x "$work/bin/quendra-test-tool"
touch "$work/here/calls.jsonl" "$work/here/start.json"

typed=()
wanted=()
row() {
    typed+=("$1")
    wanted+=("$2")
}
# A line the shell runs (with Enter, not TAB) before the rows after it.
run_line() {
    typed+=("$1")
    wanted+=("<run>")
}
call=quendra-call
standin=quendra-standin

receiving="recv.get recv.get-sink-properties recv.get-status recv.remove recv.set recv.set-default-sources-prio"
row "$call recv." "$receiving"
row "$call --pretty recv." "$receiving"
row "$call --timeout 2 recv.get-s" "recv.get-sink-properties recv.get-status"
row "$call own" "ownership.remove ownership.take"
row "$call --pre" "--pretty"
row "$call --ti" "--timeout"
row "$call --machine box --ma" "--machine"
# Words with "=", ":" and "@", which bash splits further.
row "$call --timeout=2 recv.get-s" "recv.get-sink-properties recv.get-status"
row "$call --timeout=0.5 --pre" "--pretty"
row "$call --address=unix:path=/run/x recv.get-st" "recv.get-status"
row "$call --address unix:path=/run/x device-info." "device-info.get device-info.patch"
row "$call --host admin@dev1 recv.get-st" "recv.get-status"
row "$call -H admin@dev1 own" "ownership.remove ownership.take"
row "$call --interface com.zelvo.Quendra.Net" "com.zelvo.Quendra.Netrecv com.zelvo.Quendra.Netsend"
row "$call --interface=com.zelvo.Quendra.Net" "com.zelvo.Quendra.Netrecv com.zelvo.Quendra.Netsend"
row "$call --member GetS" "GetSinkProperties GetStatus"
row "$call --member=GetS" "GetSinkProperties GetStatus"
# Where a value or the request comes, or nothing may, nothing is offered.
row "$call --timeout " ""
row "$call --timeout=" ""
row "$call --address " ""
row "$call --address=unix:" ""
row "$call recv.get " ""
row "$call recv.get --" ""
row "$call --member Get " ""
row "$call --list " ""
row "$call recv.nothing" ""
row "$call --batch " ""
row "$call --batch rec" ""
row "$call --batch --pre" "--pretty"
row "$call --batch --ke" "--keep-going"

row "$standin --fa" "--fault"
row "$standin --address unix:path=/run/x --ver" "--verbose --version"
row "$standin --fault recv.set" "recv.set recv.set-default-sources-prio"
row "$standin --fault recv.set=e" "error: exit"
row "$standin --fault recv.set@2=de" "delay:"
row "$standin --fault recv.set@1-1=res" "restart restart:"
row "$standin --fault=send.set=no" "no-reply not-string"
row "$standin --fault recv.set=error:com." ""
row "$standin --fault recv.set@" ""
row "$standin --record ca" "calls.jsonl"
row "$standin --state st" "start.json states"
row "$standin --dump-state=st" "start.json states"
row "$standin --run -- quendra-test-t" "quendra-test-tool"
row "$standin --run --fault recv.set=exit -- quendra-test-tool ca" "calls.jsonl"
row "$standin --run -- quendra-test-tool --fa" ""
row "$standin --help " ""
row "$standin --compare ca" "calls.jsonl"
# Options listed two to a help line, and values of every kind.
row "$standin --forward-s" "--forward-system"
row "$standin --forward-host admin@dev1 --ver" "--verbose --version"
row "$standin --forward-address=unix:path=/run/x --forward-t" "--forward-timeout"
row "$standin --sweep --sweep-report ca" "calls.jsonl"
row "$standin --sweep --jobs 2 -- quendra-test-t" "quendra-test-tool"
row "$standin --sweep --sweep-sh" "--sweep-shard"
row "$standin --sweep-merge calls.jsonl st" "start.json states"
row "$standin --compare calls.jsonl --ignore device-info.g" "device-info.get"
row "$standin --compare calls.jsonl --ignore device-info.get:/in" ""
row "$standin --run --replay ca" "calls.jsonl"
row "$standin --replay calls.jsonl --replay-match " "json operation text"
row "$standin --replay calls.jsonl --replay-match=t" "text"
row "$standin --replay calls.jsonl --replay-t" "--replay-timing"
row "$standin --run" "--run --run-bus"
row "$standin --run --run-bus " "both system user"
row "$standin --sweep --run-bus=s" "system"
# --sweep-faults' kinds, the last of a comma list too.
row "$standin --sweep --sweep-faults no" "no-reply not-string"
row "$standin --sweep --sweep-faults error,re" "error,refused error,restart"
row "$standin --sweep --sweep-faults=error,sl" "error,slow"

# Every operation --list shows for an empty word (and * for a fault rule), and
# each option --help shows completes to itself. Which operations --list shows
# is the call tests' to check, against the tests' table of operations.
operations=$("$work/bin/quendra-call" --list | awk '{ print $1 }' | sort | paste -sd ' ' -)
[ -n "$operations" ] || { echo "FAIL: --list shows no operations" >&2; exit 1; }
row "$call " "$operations"
row "$standin --fault " "$(printf '%s\n' '*' $operations | sort | paste -sd ' ' -)"
for option in --address --async --batch --help --host --keep-going --list --machine --member --pretty --system --timeout --user --version; do
    row "$call $option" "$option"
done
for option in --address --compare --dump-state --fault --forward-machine --forward-user --help --ignore --record --replay-match --replay-strict --run-bus --state --sweep-merge --system --user --verbose --version; do
    row "$standin $option" "$option"
done
# Where bash-completion is loaded, COMMAND after "--" is completed by its
# _command_offset from COMMAND's word on, counted in bash's own words.
# shellcheck disable=SC2016
run_line '_command_offset() { COMPREPLY=("offset:$1:${COMP_WORDS[$1]}"); }'
row "$standin --run -- quendra-test-tool ca" "offset:3:quendra-test-tool"
row "$standin --fault recv.set=exit --address=unix:path=/run/x -- sudo ls" "offset:13:sudo"

# The shell: each TAB appends the candidates, sorted, as one line to "got".
{
    printf 'PATH=%q:$PATH\n' "$work/bin"
    printf 'cd %q || exit 1\n' "$work/here"
    printf 'source %q\n' "$completion"
    printf 'got=%q\n' "$work/got"
    printf 'trap %q EXIT\n' "touch $(printf '%q' "$work/done")"
    # shellcheck disable=SC2016
    printf '%s\n' 'record() { "$@"; printf "%s\n" "${COMPREPLY[@]}" | grep . | sort | paste -sd " " - >>"$got"; }' \
        'record_call() { record _quendra_call "$@"; }' 'record_standin() { record _quendra_standin "$@"; }' \
        'complete -p quendra-call quendra-standin >/dev/null || exit 1' \
        'complete -F record_call quendra-call' 'complete -F record_standin quendra-standin' \
        "bind 'set bell-style none'" "PS1='$ '" 'PROMPT_COMMAND="touch ready"'
} >"$work/rc"
# Waits up to 30 s for a file.
wait_for() {
    local i
    for ((i = 0; i < 300; i++)); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
{
    wait_for "$work/here/ready" || exit 1
    # Each row: the words, a TAB, then C-a C-k to empty the line again.
    for i in "${!typed[@]}"; do
        if [ "${wanted[i]}" = "<run>" ]; then
            printf '%s\n' "${typed[i]}"
        else
            printf '%s\t\001\013' "${typed[i]}"
        fi
    done
    printf 'exit\n'
    wait_for "$work/done"
} | script -qec "bash --noprofile --rcfile $work/rc -i" /dev/null >"$work/terminal" 2>&1
status=$?
if [ ! -e "$work/done" ]; then
    if [ ! -e "$work/here/ready" ]; then
        echo "bash did not start on a pseudo-terminal (status $status): skipped"
        exit 77
    fi
    echo "FAIL: the interactive bash did not finish (status $status); its terminal:" >&2
    cat -v "$work/terminal" >&2
    exit 1
fi

mapfile -t got <"$work/got"
fail=0
seen=0
for i in "${!typed[@]}"; do
    [ "${wanted[i]}" != "<run>" ] || continue
    if [ "${got[seen]-(none)}" != "${wanted[i]}" ]; then
        echo "FAIL: ${typed[i]}<TAB>: got '${got[seen]-(none)}', want '${wanted[i]}'" >&2
        fail=1
    fi
    seen=$((seen + 1))
done
[ "${#got[@]}" -eq "$seen" ] || { echo "FAIL: $seen rows typed, ${#got[@]} completions seen" >&2; fail=1; }
[ "$fail" -eq 1 ] || echo "every row completes as expected, with the words as bash splits them"
exit "$fail"
