#!/bin/sh
# Checks the Debian packages scripts/packages.sh built into DEBDIR:
# - each architecture's shipped library, with its -dbgsym, against abi/;
# - the build machine's packages installed with apt: consumers in C
#   (pkg-config) and C++ (find_package) built from the installed files alone
#   and run against the packaged quendra-standin on a private bus, and a
#   consumer's tests under it through quendra_add_test()
#   (tests/dist/install/check-install.sh), the manual pages found by man, the
#   installed completion, and libquendra-dev depending on the packages of every
#   header and pkg-config module it needs; the packages are removed again;
# - the arm64 packages unpacked: the C example cross-built against them and
#   run under qemu with the arm64 stand-in and quendra-call.
# Usage: check-packages.sh DEBDIR   (as root: it installs and removes packages)
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 DEBDIR" >&2; exit 64; }
debs=$(cd "$1" && pwd)
fail() {
    echo "FAIL: check-packages: $*" >&2
    exit 1
}
version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$root/debian/changelog")
version=${version#*:}
native=$(dpkg --print-architecture)
packages="libquendra0 libquendra-dev quendra-tools"
work=$(mktemp -d /tmp/quendra-packages-XXXXXX)
installed=0
. "$root/scripts/private-bus.sh"
cleanup() {
    quendra_bus_stop
    if [ "$installed" -eq 1 ]; then
        # shellcheck disable=SC2086
        apt-get purge -y -qq -o DPkg::Lock::Timeout=300 $packages >"$work/purge.log" 2>&1 ||
            { cat "$work/purge.log" >&2; echo "FAIL: could not remove $packages" >&2; }
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

multiarch() {
    dpkg-architecture -a"$1" -qDEB_HOST_MULTIARCH 2>/dev/null
}
# Unpacks packages of ARCH into DIR: unpack ARCH DIR PACKAGE...
unpack() {
    arch=$1
    dir=$2
    shift 2
    for p in "$@"; do
        deb=$debs/${p}_${version}_$arch.deb
        [ -f "$deb" ] || fail "no $(basename "$deb") in $debs"
        dpkg-deb -x "$deb" "$dir"
    done
}

# The ABI each architecture ships, read with its separate debug information.
arches=$(find "$debs" -maxdepth 1 -name "libquendra0_${version}_*.deb" | sed 's/.*_\([a-z0-9]*\)\.deb$/\1/' | sort)
[ -n "$arches" ] || fail "no libquendra0 packages in $debs"
for arch in $arches; do
    unpack "$arch" "$work/abi-$arch" libquendra0 libquendra0-dbgsym
    sh "$root/scripts/check-abi.sh" "$work/abi-$arch/usr/lib/$(multiarch "$arch")/libquendra.so.0.1" \
        "$work/abi-$arch/usr/lib/debug"
done

# The build machine's packages, installed.
for p in $packages; do
    if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$'; then
        fail "$p is installed already; this check installs the packages and removes them after: remove them first"
    fi
done
[ "$(id -u)" -eq 0 ] || fail "run as root: the check installs the packages with apt-get and removes them after"
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
    fail "dpkg on this machine leaves out manual pages (path-exclude in /etc/dpkg/dpkg.cfg.d): they cannot be checked"
fi
files=
for p in $packages; do
    files="$files $debs/${p}_${version}_$native.deb"
done
installed=1
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends \
    $files >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install failed"; }
echo "check-packages: installed $packages ($native)"

libdir=/usr/lib/$(multiarch "$native")
QUENDRA_LIBDIR=$libdir QUENDRA_EXPECT_TOOLS="quendra-call quendra-standin" \
    sh "$root/tests/dist/install/check-install.sh" /usr "$work/installed"
upstream=${version%-*}
[ "$(pkg-config --modversion quendra)" = "$upstream" ] || fail "the installed quendra.pc is not version $upstream"
grep -q "set(PACKAGE_VERSION \"$upstream\")" "$libdir/cmake/Quendra/QuendraConfigVersion.cmake" ||
    fail "the installed CMake package is not version $upstream"
for program in quendra-call quendra-standin; do
    line=$("/usr/bin/$program" --version 2>&1 | head -n 1)
    [ "$line" = "$program $upstream" ] || fail "$program --version says '$line', not '$program $upstream'"
done
echo "check-packages: version $upstream in quendra.pc, the CMake package and the --version lines"
for page in "1 quendra-call" "1 quendra-standin" "3 template_async" "3 quendra" "7 quendra-operations"; do
    # shellcheck disable=SC2086
    path=$(man -w $page 2>/dev/null) || fail "man $page finds no page"
    case $path in
    /usr/share/man/*) ;;
    *) fail "man $page finds $path, not the packaged page" ;;
    esac
    # 79 columns: see check-install.sh
    # shellcheck disable=SC2086
    LC_ALL=C MANWIDTH=79 man $page 2>/dev/null | tail -n 1 | grep -q "^libquendra $upstream " ||
        fail "man $page does not show a page of libquendra $upstream"
done
# quendra-standin(1) sends its readers there.
[ -f /usr/share/doc/quendra-tools/standin.md ] || fail "quendra-tools does not ship /usr/share/doc/quendra-tools/standin.md"
[ "$(dpkg -S "$(man -w 7 quendra-operations)" | sed 's/:.*//')" = libquendra-dev ] ||
    fail "quendra-operations(7) is not libquendra-dev's"
package_of() {
    dpkg -S "$1" 2>/dev/null | sed 's/:.*//'
}
[ "$(package_of "$libdir/cmake/Quendra/QuendraTesting.cmake")" = libquendra-dev ] ||
    fail "quendra_add_test() (QuendraTesting.cmake) is not libquendra-dev's"
standin=$(pkg-config --variable=standin quendra)
[ "$(package_of "$standin")" = quendra-tools ] ||
    fail "pkg-config --variable=standin quendra gives $standin, not quendra-tools' program"
echo "check-packages: libquendra-dev's CMake package gives quendra_add_test(), its quendra.pc names quendra-tools' $standin"
echo "check-packages: man finds quendra-call(1), quendra-standin(1), template_async(3), quendra(3) and quendra-operations(7), this one in libquendra-dev"
completions=/usr/share/bash-completion/completions
cmp -s "$completions/quendra-call" "$completions/quendra-standin" ||
    fail "the completions of quendra-call and quendra-standin are not the same file"
bash "$root/tests/dist/package/completion_test.sh" "$completions/quendra-standin" /usr/bin/quendra-call /usr/bin/quendra-standin ||
    [ $? -eq 77 ] || fail "the installed completion does not complete as it should (above)"
echo "check-packages: the installed completion completes both programs' options, operations and values"

# Every header the installed headers include, and every module quendra.pc
# requires, comes from libquendra-dev itself, the compiler's and C library's
# own packages, or a package libquendra-dev depends on.
depends=$(dpkg-query -W -f='${Depends}\n' libquendra-dev | tr ',' '\n' | sed 's/^ *//; s/[ (:].*//')
# shellcheck disable=SC2046
headers=$(printf '#include <quendra.hpp>\n' | c++ -std=c++17 -M -x c++ - $(pkg-config --cflags quendra) |
    tr ' \\' '\n\n' | grep '^/')
pcs=
for module in $(pkg-config --print-requires --print-requires-private quendra | sed 's/[ <>=].*//'); do
    pcs="$pcs $(pkg-config --variable=pcfiledir "$module")/$module.pc"
done
for f in $headers $pcs; do
    owner=$(dpkg -S "$(readlink -f "$f")" 2>/dev/null | sed 's/[:,].*//' | head -n 1)
    [ -n "$owner" ] || fail "$f belongs to no package"
    case $owner in
    libquendra-dev | libc6-dev | linux-libc-dev | libstdc++-*-dev | libgcc-*-dev) continue ;;
    esac
    printf '%s\n' "$depends" | grep -qx "$owner" || fail "libquendra-dev needs $f from $owner but does not depend on it"
done
echo "check-packages: libquendra-dev depends on the packages of what its headers and quendra.pc need"

# shellcheck disable=SC2086
apt-get purge -y -qq -o DPkg::Lock::Timeout=300 $packages >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "apt-get purge failed"; }
installed=0
for p in $packages; do
    if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q ' installed$'; then
        fail "$p is still installed"
    fi
done
[ ! -e "$libdir/libquendra.so.0" ] || fail "$libdir/libquendra.so.0 is left behind"
echo "check-packages: removed $packages"

# The arm64 packages, unpacked: the C example cross-built against them and run
# under qemu, with the packaged stand-in, also under qemu.
if [ -f "$debs/libquendra0_${version}_arm64.deb" ]; then
    tree=$work/arm64
    unpack arm64 "$tree" libquendra0 libquendra-dev quendra-tools
    triplet=$(multiarch arm64)
    mkdir -p "$work/pc"
    sed "s|^prefix=.*|prefix=$tree/usr|" "$tree/usr/lib/$triplet/pkgconfig/quendra.pc" >"$work/pc/quendra.pc"
    flags=$(PKG_CONFIG_PATH=$work/pc "$triplet-pkg-config" --cflags --libs quendra) ||
        fail "$triplet-pkg-config does not find the unpacked quendra.pc"
    # shellcheck disable=SC2086
    "$triplet-gcc" -Wall -Werror -o "$work/get_status" "$root/examples/get_status.c" $flags
    # The library from the unpacked tree, for the programs under qemu only.
    lib=$tree/usr/lib/$triplet
    quendra_bus_start
    quendra_service_start env LD_LIBRARY_PATH="$lib" qemu-aarch64-static "$tree/usr/bin/quendra-standin" \
        --address "$DBUS_SESSION_BUS_ADDRESS" 2>"$work/standin.log" ||
        fail "the arm64 quendra-standin did not start under qemu (see $work/standin.log)"
    out=$(LD_LIBRARY_PATH=$lib qemu-aarch64-static "$work/get_status") || fail "the arm64 get_status failed under qemu: $out"
    case $out in
    *'"status": "ok"'*) ;;
    *) fail "the arm64 get_status printed: $out" ;;
    esac
    LD_LIBRARY_PATH=$lib qemu-aarch64-static "$tree/usr/bin/quendra-call" --address "$DBUS_SESSION_BUS_ADDRESS" device-info.get >/dev/null ||
        fail "the arm64 quendra-call failed under qemu"
    echo "check-packages: arm64 get_status, built against the unpacked packages, ran under qemu: $out"
fi
