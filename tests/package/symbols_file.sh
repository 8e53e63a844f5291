#!/bin/sh
# debian/libquendra0.symbols lists exactly the functions the version script
# exports, each with a version no later than the project's, so that a change
# to the exports shows here before the package build fails on it.
# Usage: symbols_file.sh SYMBOLS VERSION_SCRIPT VERSION
set -eu
[ $# -eq 3 ] || { echo "usage: $0 SYMBOLS VERSION_SCRIPT VERSION" >&2; exit 64; }
symbols=$1
script=$2
version=$3
fail=0
work=$(mktemp -d "${TMPDIR:-/tmp}/quendra-symbols-XXXXXX")
trap 'rm -rf "$work"' EXIT

sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$script" | sort >"$work/exported"
sed -n 's/^ \([A-Za-z_][A-Za-z0-9_]*\)@Base .*/\1/p' "$symbols" | sort >"$work/listed"
if ! cmp -s "$work/exported" "$work/listed"; then
    echo "FAIL: $(basename "$symbols") and $(basename "$script") disagree (< exported only, > listed only):" >&2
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
