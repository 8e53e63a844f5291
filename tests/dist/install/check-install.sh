#!/bin/sh
# Checks an installed libquendra: the layout under PREFIX, then consumers
# built from PREFIX alone (pkg-config with cc and c++, CMake's find_package in
# C and C++), each run against a service on a private bus: quendra-standin
# from PREFIX when it is installed, else the test peer given as PEER. With
# quendra-standin installed, pkg-config names it, and a CMake consumer's ctest
# runs tests and sweeps through quendra_add_test().
# Usage: check-install.sh [--from BUILD] PREFIX WORKDIR [PEER]
#   --from BUILD: first install the build folder BUILD into PREFIX.
# WORKDIR, and PREFIX with --from, are emptied first: each must be missing,
# an empty folder or one this script made (it leaves a mark in it), so that a
# real prefix such as /usr given by mistake is refused, not wiped.
# Environment: CC, CXX (default cc, c++); QUENDRA_EXPECT_TOOLS, the programs
# that must be in PREFIX/bin; QUENDRA_LIBDIR, the library's folder (default:
# found under PREFIX; give it for /usr, where others may be). Manual pages may
# be compressed (PAGE.gz), as packages install them.
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
from=
if [ "${1:-}" = --from ]; then
    from=$2
    shift 2
fi
[ $# -ge 2 ] || { echo "usage: $0 [--from BUILD] PREFIX WORKDIR [PEER]" >&2; exit 64; }
prefix=$1
work=$2
peer=${3:-}
cc=${CC:-cc}
cxx=${CXX:-c++}
fail() {
    echo "check-install: $*" >&2
    exit 1
}

# Makes DIR an empty folder of this script's, marked as such.
mark=.quendra-check-install
fresh_dir() {
    if [ -L "$1" ]; then
        fail "$1 is a symbolic link: give a new or empty folder"
    elif [ -f "$1/$mark" ]; then
        rm -rf "$1"
    elif [ -e "$1" ] && ! rmdir "$1" 2>/dev/null; then
        fail "$1 is not an empty folder nor one this script made: give a new or empty one (nothing was removed)"
    fi
    mkdir -p "$1"
    echo "made by check-install.sh, which empties it on its next run" >"$1/$mark"
}

fresh_dir "$work"
if [ -n "$from" ]; then
    fresh_dir "$prefix"
    cmake --install "$from" --prefix "$prefix" >"$work/install.log" || fail "cmake --install failed"
fi

# Layout: the library with its links, both headers, the package files.
if [ -n "${QUENDRA_LIBDIR:-}" ]; then
    libdir=$QUENDRA_LIBDIR
    [ -f "$libdir/libquendra.so.0.1" ] || fail "no libquendra.so.0.1 in $libdir"
else
    so=$(find "$prefix" -name libquendra.so.0.1 -type f | head -n 1)
    [ -n "$so" ] || fail "no libquendra.so.0.1 under $prefix"
    libdir=$(dirname "$so")
fi
# PAGE, or PAGE.gz where it is compressed.
man_page() {
    if [ -f "$prefix/share/man/$1.gz" ]; then echo "$prefix/share/man/$1.gz"; else echo "$prefix/share/man/$1"; fi
}
[ "$(readlink "$libdir/libquendra.so.0")" = libquendra.so.0.1 ] || fail "libquendra.so.0 is not a link to libquendra.so.0.1"
[ "$(readlink "$libdir/libquendra.so")" = libquendra.so.0 ] || fail "libquendra.so is not a link to libquendra.so.0"
tools=
for t in ${QUENDRA_EXPECT_TOOLS:-}; do
    tools="$tools bin/$t"
done
for f in include/quendra.h include/quendra.hpp $tools; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done
pages="man3/quendra.3 man7/quendra-operations.7"
for t in ${QUENDRA_EXPECT_TOOLS:-}; do
    pages="$pages man1/$t.1"
done
for f in $pages; do
    [ -f "$(man_page "$f")" ] || fail "share/man/$f is not installed"
done
for f in pkgconfig/quendra.pc cmake/Quendra/QuendraConfig.cmake \
    cmake/Quendra/QuendraConfigVersion.cmake cmake/Quendra/QuendraTargets.cmake; do
    [ -f "$libdir/$f" ] || fail "${libdir#"$prefix"/}/$f is not installed"
done

# The manual pages render without warnings; quendra(3) names every function the
# installed library exports (the table leaves out their common prefix) and is
# found under each name.
symbols=$(readelf -W --dyn-syms "$libdir/libquendra.so.0.1" |
    awk '$7 != "UND" && $4 == "FUNC" && ($5 == "GLOBAL" || $5 == "WEAK") { print $8 }')
[ -n "$symbols" ] || fail "the installed libquendra.so.0.1 exports no functions"
if command -v man >/dev/null 2>&1; then
    # At 79 columns, not the default 80, man neither keeps nor reads a formatted
    # copy in its cache, which an earlier install of the page may have left stale.
    page=$(man_page man3/quendra.3)
    LC_ALL=C MANWIDTH=79 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.err" ||
        fail "man -l $page failed: $(cat "$work/man.err")"
    [ ! -s "$work/man.err" ] || fail "quendra(3) renders with warnings: $(cat "$work/man.err")"
    page=$(man_page man7/quendra-operations.7)
    LC_ALL=C MANWIDTH=79 man --warnings -l "$page" 2>&1 >/dev/null | grep . &&
        fail "quendra-operations(7) renders with warnings (above)"
    for s in $symbols; do
        grep -qw -- "${s#com_zelvo_Quendra_}" "$work/man.txt" || fail "quendra(3) does not name $s"
        [ -f "$(man_page "man3/$s.3")" ] || fail "no manual page for $s"
    done
    LC_ALL=C MANWIDTH=79 man -M "$prefix/share/man" 3 template_async 2>/dev/null | cmp -s - "$work/man.txt" ||
        fail "man template_async does not show quendra(3)"
else
    echo "check-install: no man(1) here; the manual page was not rendered"
fi

examples=$root/examples
# The program resolves the library in PREFIX, not one installed elsewhere.
check_links() {
    LD_LIBRARY_PATH=$libdir ldd "$1" | grep -q "libquendra.so.0 => $libdir/libquendra.so.0 " ||
        fail "$(basename "$1") does not load the installed library: $(ldd "$1" | grep libquendra)"
}

PKG_CONFIG_PATH=$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
export PKG_CONFIG_PATH
pkg-config --validate quendra || fail "quendra.pc is not valid"
version=$(pkg-config --modversion quendra)
# shellcheck disable=SC2046
"$cc" -Wall -Werror -o "$work/get_status" "$examples/get_status.c" $(pkg-config --cflags --libs quendra)
# shellcheck disable=SC2046
"$cxx" -std=c++17 -fno-exceptions -Wall -Werror -o "$work/set_async_pc" "$examples/set_async.cpp" \
    $(pkg-config --cflags --libs quendra)

CC=$cc CXX=$cxx cmake -S "$root/tests/dist/install/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQUENDRA_EXAMPLES="$examples" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "find_package(Quendra) failed"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "the CMake consumer does not build"; }
# The version file refuses what the installed version does not give.
major=${version%%.*}
if cmake -S "$root/tests/dist/install/consumer" -B "$work/cmake-next" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQUENDRA_EXAMPLES="$examples" -DQUENDRA_WANTED_VERSION=$((major + 1)) >/dev/null 2>&1; then
    fail "find_package(Quendra $((major + 1))) accepted version $version"
fi

programs="$work/get_status $work/set_async_pc $work/cmake/set_async $work/cmake/set_async_cxx"
for p in $programs; do
    check_links "$p"
done

. "$root/scripts/private-bus.sh"
trap quendra_bus_stop EXIT
trap 'exit 130' INT TERM
quendra_bus_start
if [ -x "$prefix/bin/quendra-standin" ]; then
    service="$prefix/bin/quendra-standin --address $DBUS_SESSION_BUS_ADDRESS"
elif [ -n "$peer" ] && [ -x "$peer" ]; then
    service="$peer --address $DBUS_SESSION_BUS_ADDRESS"
else
    fail "no service to run against: neither $prefix/bin/quendra-standin nor a test peer"
fi
# shellcheck disable=SC2086
quendra_service_start env LD_LIBRARY_PATH="$libdir" $service || fail "the service did not start: ${service%% *}"

for p in $programs; do
    LD_LIBRARY_PATH=$libdir "$p" >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "$p failed"; }
    echo "ran ${p#"$work"/}: $(head -c 60 "$work/out" | head -n 1)"
done

# With the stand-in installed: pkg-config names it, and CMake's
# quendra_add_test() runs a consumer's tests and sweeps under it.
standin=$(pkg-config --variable=standin quendra)
case " ${QUENDRA_EXPECT_TOOLS:-} " in
*" quendra-standin "*)
    if [ "$standin" != "$prefix/bin/quendra-standin" ] || [ ! -x "$standin" ]; then
        fail "pkg-config --variable=standin quendra gives '$standin', not the installed $prefix/bin/quendra-standin"
    fi
    LD_LIBRARY_PATH=$libdir "$standin" --run --record "$work/recording.jsonl" \
        --state "$root/tests/dist/install/consumer/state.json" -- "$prefix/bin/quendra-call" device-info.get \
        >/dev/null || fail "quendra-standin --run --record failed"
    if ! CC=$cc CXX=$cxx cmake -S "$root/tests/dist/install/consumer" -B "$work/cmake-tests" \
        -DCMAKE_PREFIX_PATH="$prefix" -DQUENDRA_EXAMPLES="$examples" -DQUENDRA_CALL="$prefix/bin/quendra-call" \
        -DQUENDRA_RECORDING="$work/recording.jsonl" >"$work/cmake-tests.log" 2>&1 ||
        ! cmake --build "$work/cmake-tests" >>"$work/cmake-tests.log" 2>&1; then
        cat "$work/cmake-tests.log" >&2
        fail "the CMake consumer with tests under the stand-in does not build"
    fi
    (cd "$work/cmake-tests" && LD_LIBRARY_PATH=$libdir ctest --no-tests=error --output-on-failure) \
        >"$work/ctest.log" 2>&1 || { cat "$work/ctest.log" >&2; fail "the consumer's ctest failed under quendra_add_test()"; }
    # A call the function refuses says why when the project is configured.
    while IFS='|' read -r case message; do
        if cmake -S "$root/tests/dist/install/misuse" -B "$work/misuse-$case" -DCMAKE_PREFIX_PATH="$prefix" \
            -DCASE="$case" >"$work/misuse.log" 2>&1; then
            fail "quendra_add_test() took the call '$case'"
        fi
        # CMake wraps a long message.
        tr -s ' \n' '  ' <"$work/misuse.log" | grep -qF -- "$message" ||
            { cat "$work/misuse.log" >&2; fail "quendra_add_test() refused '$case' without saying '$message'"; }
    done <<EOF
unknown|quendra_add_test: unknown arguments: bogus
no_command|quendra_add_test: NAME and COMMAND are required
faults_without_sweep|quendra_add_test(t): SWEEP_FAULTS goes with SWEEP
replay_in_sweep|quendra_add_test(t): REPLAY does not go with SWEEP, which answers from the stand-in's model
EOF
    echo "quendra_add_test(): a consumer's tests and sweeps ran under the installed quendra-standin"
    ;;
esac
echo "installed libquendra $version: layout, pkg-config and CMake consumers in C and C++: ok"
