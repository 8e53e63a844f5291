#!/bin/sh
# check-abi.sh against a baseline of a small sample library: it passes the
# library unchanged and fails, naming the function, on each kind of change
# (tests/dist/package/abi_sample.c); it refuses a library without debug
# information.
# Usage: abi_test.sh CC
set -eu
[ $# -eq 1 ] || { echo "usage: $0 CC" >&2; exit 64; }
cc=$1
here=$(cd "$(dirname "$0")" && pwd)
check=$here/../../../scripts/check-abi.sh
command -v abidw >/dev/null 2>&1 || { echo "abidw is missing (abigail-tools): skipped"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quendra-abi-test-XXXXXX")
trap 'rm -rf "$work"' EXIT

build() { # CHANGE OUTPUT [FLAGS]
    "$cc" -shared -fPIC -o "$2" -DCHANGE="$1" ${3:-} "$here/abi_sample.c"
}
build 0 "$work/libquendra.so.0.1" -g
QUENDRA_ABI_BASELINE=$work/baseline.abi sh "$check" --update "$work/libquendra.so.0.1" >/dev/null
export QUENDRA_ABI_BASELINE="$work/baseline.abi"

fail=0
sh "$check" "$work/libquendra.so.0.1" >"$work/out" 2>&1 || { cat "$work/out" >&2; echo "FAIL: the unchanged library does not pass" >&2; fail=1; }

# CHANGE | what the report must name
while IFS='|' read -r change expected; do
    mkdir -p "$work/$change"
    build "$change" "$work/$change/libquendra.so.0.1" -g
    if sh "$check" "$work/$change/libquendra.so.0.1" >"$work/out" 2>&1; then
        echo "FAIL: change $change ($expected) passed" >&2
        fail=1
    elif ! grep -q -- "$expected" "$work/out"; then
        cat "$work/out" >&2
        echo "FAIL: change $change: the report does not name $expected" >&2
        fail=1
    fi
done <<'END'
1|return type changed
2|parameter 2 of type 'const char\*' changed
3|parameter 3 of type 'typedef reply_cb' changed
4|parameter 3 of type 'int' was added
5|1 Removed function
6|1 Added function
END

# A stripped library cannot show its types: refused, not passed.
build 0 "$work/stripped.so" -s
if sh "$check" "$work/stripped.so" >"$work/out" 2>&1; then
    echo "FAIL: a library without debug information passed" >&2
    fail=1
fi
exit "$fail"
