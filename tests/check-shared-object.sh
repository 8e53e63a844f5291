#!/bin/sh
# Checks the built shared object: exports exactly the version script's list,
# without a version tag; soname and file name; RELRO and BIND_NOW; no C++ runtime.
set -eu
lib=$1
script=$2
fail=0
problem() { echo "FAIL: $*"; fail=1; }

expected=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$script" | sort)
actual=$(readelf -W --dyn-syms "$lib" |
         awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $4 != "SECTION" { print $8 }' | sort)
if [ "$expected" != "$actual" ]; then
    problem "exported symbols differ from $script (< expected, > exported):"
    printf '%s\n' "$expected" | sed 's/^/< /'
    printf '%s\n' "$actual" | sed 's/^/> /'
fi
[ "$(printf '%s\n' "$expected" | grep -c .)" -eq 21 ] || problem "the version script should list 21 functions"
case $actual in *@*) problem "exported symbols carry a version tag" ;; esac

file=$(basename "$(readlink -f "$lib")")
[ "$file" = libquendra.so.0.1 ] || problem "file name is $file"
dynamic=$(readelf -W -d "$lib")
printf '%s\n' "$dynamic" | grep -q 'Library soname: \[libquendra.so.0\]' || problem "soname is not libquendra.so.0"
printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || problem "BIND_NOW is not set"
readelf -W -l "$lib" | grep -q GNU_RELRO || problem "no RELRO segment"
if printf '%s\n' "$dynamic" | grep -E 'NEEDED' | grep -Eq 'libstdc\+\+|libgcc_s'; then
    problem "needs the C++ runtime:"
    printf '%s\n' "$dynamic" | grep NEEDED
fi
[ $fail -eq 0 ] && echo "shared object OK: 21 exports, soname, RELRO, BIND_NOW, no C++ runtime"
exit $fail
