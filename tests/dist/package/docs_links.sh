#!/bin/sh
# Checks that the documents the packages install (debian/*.docs) link only to
# what is installed beside them: dh_installdocs puts a package's documents in
# one folder, /usr/share/doc/PACKAGE, under their own names, so a relative
# link must name another document of the same package (an anchor alone, or an
# address with a scheme, goes nowhere on the disk).
# Usage: docs_links.sh SOURCE_DIR
set -eu
[ $# -eq 1 ] || { echo "usage: $0 SOURCE_DIR" >&2; exit 64; }
root=$1
fail=0
for list in "$root"/debian/*.docs; do
    package=$(basename "$list" .docs)
    installed=$(sed 's,.*/,,' "$list")
    while read -r doc; do
        [ -n "$doc" ] || continue
        [ -f "$root/$doc" ] || { echo "FAIL: $package installs $doc, which is not in the sources" >&2; fail=1; continue; }
        for target in $(grep -o '\]([^)]*)' "$root/$doc" | sed 's/^](//; s/)$//; s/#.*//' | sort -u); do
            case $target in
            '' | *://* | mailto:*) continue ;;
            esac
            printf '%s\n' "$installed" | grep -qx "$target" ||
                { echo "FAIL: $doc (installed by $package) links to $target, which $package does not install beside it" >&2; fail=1; }
        done
    done <"$list"
done
exit "$fail"
