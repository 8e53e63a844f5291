#!/bin/sh
# Checks the built shared object: exports exactly the functions listed in
# EXPORTS (one a line, read from the version script by the build), without a
# version tag, and those are exactly the functions HEADER (quendra.h)
# declares; soname and file name; RELRO and BIND_NOW; no C++ runtime.
# Usage: check-shared-object.sh LIB EXPORTS HEADER [--aarch64 OBJDUMP NOTE]
#   --aarch64: also the branch protection of a 64-bit Arm build. NOTE is ON
#   when the build linked the library with the BTI and PAC property note (it
#   said so at configure time); OBJDUMP disassembles for the target.
set -eu
lib=$1
exports=$2
header=$3
fail=0
problem() { echo "FAIL: $*"; fail=1; }

expected=$(sort "$exports")
count=$(printf '%s\n' "$expected" | grep -c .) || true
[ "$count" -gt 0 ] || problem "$exports lists no functions"
actual=$(readelf -W --dyn-syms "$lib" |
         awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $4 != "SECTION" { print $8 }' | sort)
if [ "$expected" != "$actual" ]; then
    problem "exported symbols differ from $exports (< expected, > exported):"
    printf '%s\n' "$expected" | sed 's/^/< /'
    printf '%s\n' "$actual" | sed 's/^/> /'
fi
case $actual in *@*) problem "exported symbols carry a version tag" ;; esac

# What the header declares for C, one function a line: a declaration starts at
# the line's start, comments and continuations do not. The C++ spelling under
# "#ifdef __cplusplus" is the same symbol as the C one after its "#else".
declared=$(awk '
    /^#ifdef __cplusplus/ { cxx = 1; next }
    cxx && /^#(else|endif)/ { cxx = 0; next }
    cxx || /^[#\/ \t*]/ || /^typedef / || !/\(/ { next }
    { sub(/\(.*/, ""); n = split($0, word, /[ *]+/); print word[n] }' "$header" | sort -u)
[ -n "$declared" ] || problem "$header declares no functions"
header_name=$(basename "$header")
for name in $(printf '%s\n' "$expected" "$declared" | sort | uniq -u); do
    if printf '%s\n' "$declared" | grep -qx "$name"; then
        problem "$name is declared in $header_name but not exported: add it to the version script"
    else
        problem "$name is exported but not declared in $header_name"
    fi
done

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
summary="$count exports, each declared in $header_name; soname, RELRO, BIND_NOW, no C++ runtime"

if [ "${4:-}" = --aarch64 ]; then
    objdump=$5
    note=$6
    if readelf -n "$lib" | grep -q 'AArch64 feature: BTI, PAC$'; then
        [ "$note" = ON ] || problem "the library carries the BTI and PAC note, which the build did not expect"
    elif [ "$note" = ON ]; then
        problem "the BTI and PAC property note is missing: an input of the link is unmarked (link with -Wl,-z,force-bti to see which)"
    else
        problem "the BTI and PAC property note is missing: this toolchain cannot link the library marked (see the configure output)"
    fi
    # Linked without startup files, the library has no code that runs at load
    # or unload; a static object with a constructor or destructor would add
    # some, and would need the __dso_handle those files define.
    init=$(printf '%s\n' "$dynamic" | grep -Eo '\((PREINIT_ARRAY|INIT|INIT_ARRAY|FINI|FINI_ARRAY)\)' | paste -sd ' ') || true
    [ -z "$init" ] || problem "code that runs at load or unload: $init"
    ! readelf -W --dyn-syms -r "$lib" | grep -qw __dso_handle || problem "something needs __dso_handle"
    # Each exported function begins at a landing pad: "bti c", or "paciasp",
    # which serves as one.
    unpadded=$(readelf -W --dyn-syms "$lib" |
        awk '$7 != "UND" && $4 == "FUNC" && ($5 == "GLOBAL" || $5 == "WEAK") { print $2, $8 }' |
        { addresses=$(cat); "$objdump" -d --no-show-raw-insn "$lib" | ADDRESSES=$addresses awk '
            BEGIN {
                n = split(ENVIRON["ADDRESSES"], rows, "\n")
                for (i = 1; i <= n; i++) { split(rows[i], f, " "); sub(/^0+/, "", f[1]); name[f[1]] = f[2] }
            }
            $1 ~ /^[0-9a-f]+:$/ { a = $1; sub(/:$/, "", a); if (a in name) first[a] = $2 }
            END { for (a in name) if (first[a] != "bti" && first[a] != "paciasp") print name[a] }'; })
    [ -z "$unpadded" ] ||
        problem "exported functions that do not begin at a landing pad: $(echo "$unpadded" | paste -sd ' ')"
    summary="$summary; BTI and PAC note, no load or unload code, every export at a landing pad"
fi
[ $fail -eq 0 ] && echo "shared object OK: $summary"
exit $fail
