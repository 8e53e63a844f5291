#!/bin/sh
# Checks a program's manual page against the program: every option its
# --help shows and every exit status it lists are documented, the page
# carries the project's version, and it renders without warnings and without
# a blank before a comma or a semicolon (a ".B WORD ," that should have been
# ".BR WORD ,"), where man(1) is. The stand-in's fault actions are checked
# against their table by the stand-in's recipe test.
# Usage: manual_pages.sh PAGE PROGRAM VERSION
set -eu
[ $# -eq 3 ] || { echo "usage: $0 PAGE PROGRAM VERSION" >&2; exit 64; }
page=$1
program=$2
version=$3
name=$(basename "$program")
fail=0
problem() {
    echo "FAIL: $(basename "$page"): $*" >&2
    fail=1
}

help=$(${QUENDRA_TEST_EMULATOR:-} "$program" --help) || { echo "FAIL: $name --help failed" >&2; exit 1; }
# Short forms from "  -h, --help"; long ones wherever --help names them, so
# that a line listing several options has each of them checked.
options=$({
    printf '%s\n' "$help" | sed -n -E 's/^ +(-[a-zA-Z]), --.*/\1/p'
    printf '%s\n' "$help" | grep -Eo -- '(^|[ ,([])--[a-z][a-z0-9-]*' | sed 's/^[ ,([]//'
} | sort -u)
[ -n "$options" ] || problem "no options found in $name --help"
for option in $options; do
    # In roff a minus is written \-.
    escaped=$(printf '%s' "$option" | sed 's/-/\\\\-/g')
    grep -Eq "(^|[^a-z-])$escaped([^a-z0-9-]|$)" "$page" || problem "$option ($name --help) is not documented"
done
# "Exit status: 0 ...; 1 ...; 64 ..." (or with commas).
statuses=$(printf '%s\n' "$help" | sed -n '/^Exit status:/,$p' | tr '\n' ' ' |
    grep -Eo '(:|;|,) [0-9]+ ' | tr -dc '0-9\n ' | tr -s ' ' '\n' | grep . || true)
for status in $statuses; do
    sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$page" | grep -qx "\.B $status" ||
        problem "exit status $status ($name --help) is not under EXIT STATUS"
done
sed -n 's/^\.TH //p' "$page" | grep -q "\"libquendra $version\"" ||
    problem "its .TH line does not name libquendra $version"

if command -v man >/dev/null 2>&1 && command -v groff >/dev/null 2>&1; then
    err=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || problem "man -l failed: $err"
    [ -z "$err" ] || problem "renders with warnings: $err"
    stray=$(LC_ALL=C MANWIDTH=80 man -l "$page" 2>/dev/null | grep -n '[[:alnum:]] [,;]' || true)
    [ -z "$stray" ] || problem "renders a blank before a comma or semicolon: $stray"
else
    echo "no man(1) or groff here: $(basename "$page") was not rendered"
fi
exit "$fail"
