#!/bin/sh
# check-install.sh empties its folders before use: it must refuse, and leave
# untouched, a PREFIX or WORKDIR that holds what it did not make (a real prefix
# such as /usr given by mistake), and one that is a symbolic link.
# Usage: keeps_folders_test.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
t=$(mktemp -d "${TMPDIR:-/tmp}/quendra-keep-XXXXXX")
trap 'rm -rf "$t"' EXIT
mkdir "$t/full" "$t/empty"
echo kept >"$t/full/file"
ln -s "$t/full" "$t/link"

fail=0
# what | PREFIX | WORKDIR | the refusal names
while IFS='|' read -r what prefix work expected; do
    rm -rf "$t/new"
    if sh "$here/check-install.sh" --from "$t/no-build" "$t/$prefix" "$t/$work" >"$t/out" 2>&1; then
        echo "FAIL: $what: accepted" >&2
        fail=1
    elif ! grep -q "$expected" "$t/out"; then
        cat "$t/out" >&2
        echo "FAIL: $what: the refusal does not say '$expected'" >&2
        fail=1
    fi
    [ "$(cat "$t/full/file" 2>/dev/null)" = kept ] && [ -L "$t/link" ] ||
        { echo "FAIL: $what: a folder given was changed" >&2; exit 1; }
done <<'END'
a prefix with files in it|full|new|nothing was removed
a work folder with files in it|new|full|nothing was removed
a prefix that is a link|link|new|symbolic link
a work folder that is a link|empty|link|symbolic link
END
exit "$fail"
