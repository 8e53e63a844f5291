#!/bin/sh
# check-cxx17-required.sh CXX INCLUDE_DIR...: a program that includes
# quendra.hpp, compiled before C++17, stops with exactly one error, which says
# that the C++ layer needs C++17; compiled as C++17 it builds.
set -u
cxx=$1
shift
flags=
for dir; do
    flags="$flags -I$dir"
done
work=$(mktemp -d /tmp/quendra-cxx17-XXXXXX)
trap 'rm -rf "$work"' EXIT
printf '#include <quendra.hpp>\nint main() { return 0; }\n' >"$work/use.cpp"
fail=0
for std in c++98 c++11 c++14; do
    # shellcheck disable=SC2086
    if "$cxx" -std=$std -fsyntax-only $flags "$work/use.cpp" 2>"$work/err"; then
        echo "FAIL: $std: quendra.hpp compiled"
        fail=1
    elif [ "$(grep -c ': error: ' "$work/err")" -ne 1 ] || ! grep ': error: ' "$work/err" | grep -q 'needs C++17'; then
        echo "FAIL: $std: not one error saying that the layer needs C++17:"
        cat "$work/err"
        fail=1
    fi
done
# shellcheck disable=SC2086
"$cxx" -std=c++17 -fsyntax-only $flags "$work/use.cpp" || { echo "FAIL: c++17: quendra.hpp did not compile"; fail=1; }
[ $fail -eq 0 ] && echo "quendra.hpp: one error line before C++17, compiles as C++17"
exit $fail
