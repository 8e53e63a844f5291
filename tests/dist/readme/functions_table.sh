#!/bin/sh
# Checks that the README's functions table has a row for every function the
# library exports, and none for a function it does not.
# Usage: functions_table.sh README EXPORTS   (EXPORTS: one name a line)
set -eu
[ $# -eq 2 ] || { echo "usage: $0 README EXPORTS" >&2; exit 64; }
readme=$1
exports=$2
fail=0
rows=$(sed -n '/^## Functions/,/^## /p' "$readme" | sed -n 's/^| `\([A-Za-z_0-9]*\)`.*/\1/p')
for name in $(cat "$exports"); do
    printf '%s\n' "$rows" | grep -qx "$name" ||
        { echo "FAIL: README.md's functions table has no row for $name, which the library exports" >&2; fail=1; }
done
for name in $rows; do
    grep -qx "$name" "$exports" ||
        { echo "FAIL: README.md's functions table has a row for $name, which the library does not export" >&2; fail=1; }
done
exit "$fail"
