#!/bin/sh
# The project's version is written once, in CMakeLists.txt's project(); this
# checks that debian/changelog's upstream version agrees and, given a build
# folder, that the version reached the pkg-config file, the CMake package, the
# manual pages and the programs' --version line, and that every manual page
# carries the date of the changelog's first entry.
# Usage: check-version.sh [BUILD]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-}
fail=0
problem() {
    echo "FAIL: $*" >&2
    fail=1
}

version=$(sed -n 's/^project(quendra VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "FAIL: no project(quendra VERSION ...) in CMakeLists.txt" >&2; exit 1; }

# "quendra (EPOCH:UPSTREAM-REVISION) ..." on the first line; epoch and revision are optional.
changelog=$(sed -n '1s/^[a-z0-9.+-]* (\([^)]*\)).*/\1/p' "$root/debian/changelog")
upstream=${changelog#*:}
upstream=${upstream%-*}
[ "$upstream" = "$version" ] ||
    problem "debian/changelog's upstream version is '$upstream', CMakeLists.txt's project() is $version"

if [ -n "$build" ]; then
    cached=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
    [ "$cached" = "$version" ] || problem "$build is configured for version '$cached', not $version: run cmake again"

    grep -q "set(PACKAGE_VERSION \"$version\")" "$build/QuendraConfigVersion.cmake" ||
        problem "QuendraConfigVersion.cmake does not carry $version"
    # " -- NAME <MAIL>  Thu, 24 Dec 2026 05:00:00 +0000" is 2026-12-24.
    date=$(awk '/^ -- / {
        n = index("JanFebMarAprMayJunJulAugSepOctNovDec", $(NF - 3))
        if (n) printf "%s-%02d-%02d\n", $(NF - 2), (n + 2) / 3, $(NF - 4)
        exit
    }' "$root/debian/changelog")
    [ -n "$date" ] || problem "debian/changelog's first entry has no date in its trailer line"
    for page in "$build"/man/*.[1-9]; do
        [ -e "$page" ] || { problem "no manual pages in $build/man"; break; }
        th=$(sed -n 's/^\.TH //p' "$page")
        printf '%s\n' "$th" | grep -q "\"libquendra $version\"" ||
            problem "$(basename "$page") does not name libquendra $version"
        printf '%s\n' "$th" | grep -q "^[A-Z-]* [1-9] $date " ||
            problem "$(basename "$page") is not dated $date, debian/changelog's first entry: .TH $th"
    done

    # The pkg-config file is written at install time, for the prefix installed
    # to, from what the install script holds (installing here would race with
    # a test that installs the same build).
    grep -q "set(QUENDRA_PC_VERSION \"$version\")" "$build/cmake_install.cmake" ||
        problem "the install script does not write $version into quendra.pc"

    # Each program prints "NAME VERSION" first for --version.
    for program in "$build"/tools/*/quendra-*; do
        [ -f "$program" ] && [ -x "$program" ] || continue
        name=$(basename "$program")
        line=$(${QUENDRA_TEST_EMULATOR:-} "$program" --version 2>&1 | head -n 1)
        [ "$line" = "$name $version" ] || problem "$name --version says '$line', not '$name $version'"
    done
fi
[ "$fail" -eq 0 ] && echo "version $version everywhere"
exit "$fail"
