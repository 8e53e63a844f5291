#!/bin/sh
# debian/libquendra0.symbols lists exactly the functions the library exports
# (EXPORTS, the build's list read from the version script, one a line), each
# with a version no later than the project's, so that a change to the exports
# shows here before the package build fails on it.
# Usage: symbols_file.sh SYMBOLS EXPORTS VERSION
set -eu
[ $# -eq 3 ] || { echo "usage: $0 SYMBOLS EXPORTS VERSION" >&2; exit 64; }
symbols=$1
exports=$2
version=$3
fail=0
work=$(mktemp -d "${TMPDIR:-/tmp}/quendra-symbols-XXXXXX")
trap 'rm -rf "$work"' EXIT

sort "$exports" >"$work/exported"
sed -n 's/^ \([A-Za-z_][A-Za-z0-9_]*\)@Base .*/\1/p' "$symbols" | sort >"$work/listed"
if ! cmp -s "$work/exported" "$work/listed"; then
    echo "FAIL: $(basename "$symbols") and the exported functions disagree (< exported only, > listed only):" >&2
    diff "$work/exported" "$work/listed" | grep '^[<>]' >&2 || true
    fail=1
fi
sed -n 's/^ [A-Za-z_][A-Za-z0-9_]*@Base \([^ ]*\).*/\1/p' "$symbols" | sort -u | while read -r since; do
    if ! dpkg --compare-versions "$since" le "$version" 2>/dev/null; then
        echo "FAIL: $(basename "$symbols") names version $since, later than the project's $version" >&2
        exit 1
    fi
done || fail=1
head -n 1 "$symbols" | grep -q '^libquendra\.so\.0 libquendra0 ' ||
    { echo "FAIL: $(basename "$symbols") is not for libquendra.so.0 in libquendra0" >&2; fail=1; }
exit "$fail"
