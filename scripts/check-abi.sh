#!/bin/sh
# Compares libquendra.so.0.1's ABI with the one kept in abi/ for its
# architecture (as abidw writes it) and fails, showing abidiff's report, on
# any change: an exported function's parameters, return type or the callback
# type, a removed export, and an added one too, until abi/ and
# debian/libquendra0.symbols are updated on purpose.
# Usage: check-abi.sh [--update] [LIBRARY [DEBUG_DIR]]
#   LIBRARY: default the build's, build/libquendra.so.0.1 (or $QUENDRA_BUILD_DIR's).
#   DEBUG_DIR: where its separate debug information is (a stripped library, as
#   packaged: the -dbgsym package's usr/lib/debug).
#   --update: write LIBRARY's ABI as the new baseline instead.
# Environment: QUENDRA_ABI_BASELINE, a baseline file to compare with instead.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
update=0
if [ "${1:-}" = --update ]; then
    update=1
    shift
fi
[ $# -le 2 ] || { echo "usage: $0 [--update] [LIBRARY [DEBUG_DIR]]" >&2; exit 64; }
library=${1:-${QUENDRA_BUILD_DIR:-$root/build}/libquendra.so.0.1}
debug_dir=${2:-}
for tool in abidw abidiff readelf; do
    command -v "$tool" >/dev/null 2>&1 ||
        { echo "check-abi: $tool is missing (scripts/install-deps.sh abigail-tools binutils)" >&2; exit 1; }
done
[ -f "$library" ] || { echo "check-abi: no library at $library" >&2; exit 1; }

case $(readelf -h "$library" | sed -n 's/^ *Machine: *//p') in
*X86-64*) arch=x86_64 ;;
AArch64) arch=aarch64 ;;
*) echo "check-abi: $library is for an architecture without a baseline in abi/" >&2; exit 1 ;;
esac
baseline=${QUENDRA_ABI_BASELINE:-$root/abi/libquendra.so.0.1.$arch.abi}

# Without debug information abidiff sees only the symbols' names, and a changed
# parameter would pass unseen.
if [ -n "$debug_dir" ]; then
    id=$(readelf -n "$library" | sed -n 's/^ *Build ID: *//p')
    debug_file=$debug_dir/.build-id/$(printf '%s' "$id" | cut -c1-2)/$(printf '%s' "$id" | cut -c3-).debug
    [ -n "$id" ] && [ -f "$debug_file" ] ||
        { echo "check-abi: no debug information for $library under $debug_dir" >&2; exit 1; }
    debug="--debug-info-dir $debug_dir"
else
    readelf -S -W "$library" | grep -q '\.debug_info' ||
        { echo "check-abi: $library has no debug information (build with -g, or give DEBUG_DIR)" >&2; exit 1; }
    debug=
fi

# Only what the exported functions reach, without paths of this machine.
options="--no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed --exported-interfaces-only"
if [ "$update" -eq 1 ]; then
    # shellcheck disable=SC2086
    abidw $options $debug --out-file "$baseline.new" "$library"
    sed "s|path='$root/|path='./|" "$baseline.new" >"$baseline"
    rm -f "$baseline.new"
    echo "check-abi: wrote $baseline; update debian/libquendra0.symbols to match"
    exit 0
fi
[ -f "$baseline" ] || { echo "check-abi: no baseline $baseline" >&2; exit 1; }

# --harmless: a change abidiff deems compatible (a const dropped from a
# parameter) is still a change of the boundary. A typedef's name is not part
# of the ABI: one renamed, or spelt out (int for gboolean), passes unseen.
report=$(mktemp "${TMPDIR:-/tmp}/quendra-abi-XXXXXX")
trap 'rm -f "$report"' EXIT
status=0
# shellcheck disable=SC2086
abidiff --harmless --exported-interfaces-only --no-show-locs ${debug:+--d2 "$debug_dir"} \
    "$baseline" "$library" >"$report" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    cat "$report" >&2
    echo "FAIL: $(basename "$library") ($arch) differs from ${baseline#"$root"/} (abidiff exit $status)." >&2
    echo "If the change is intended: sh scripts/check-abi.sh --update LIBRARY, and update debian/libquendra0.symbols" >&2
    exit 1
fi
echo "check-abi: $(basename "$library") ($arch) matches $(basename "$baseline")"
