#!/bin/sh
# The 64-bit Arm target: cross-builds the library, the tools and the tests with
# Debian's cross compilers and :arm64 development packages, checks that every
# object compiled from the project's sources carries the BTI and PAC property
# note, and runs the whole test suite under qemu against the native dbus-daemon.
# Build directory: $QUENDRA_ARM64_BUILD_DIR (default build-arm64/).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENDRA_ARM64_BUILD_DIR:-$root/build-arm64}
phase_start=$(date +%s)
phase_done() {
    now=$(date +%s)
    echo "arm64 $1: $((now - phase_start)) s"
    phase_start=$now
}

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    if [ "$(id -u)" -eq 0 ]; then
        dpkg --add-architecture arm64
    elif command -v sudo >/dev/null 2>&1; then
        sudo dpkg --add-architecture arm64
    else
        echo "run as root to add the arm64 architecture (dpkg --add-architecture arm64)" >&2
        exit 1
    fi
fi
# install-deps.sh updates the package lists before it installs anything. The
# :arm64 libraries come with the same versions of the build machine's, which
# apt upgrades to match where they differ. The test programs run on the
# multiarch C and C++ runtimes (libstdc++6:arm64), not on the cross sysroot's.
"$root/scripts/install-deps.sh" cmake make pkg-config binutils dbus-daemon crossbuild-essential-arm64 \
    qemu-user-static libglib2.0-dev:arm64 libsystemd-dev:arm64 libjansson-dev:arm64 \
    libgtest-dev:arm64 libstdc++6:arm64
phase_done install

# Only what the tests need: no benchmarks.
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENDRA_BUILD_BENCH=OFF -DQUENDRA_BUILD_FUZZ=OFF >/dev/null
if ! cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1; then
    cat "$build/build.log" >&2
    exit 1
fi
phase_done build

# Every object compiled here is built from the project's sources (GoogleTest
# comes prebuilt from libgtest-dev:arm64).
fail=0
objects=$(find "$build" -name '*.o' -path '*/CMakeFiles/*.dir/*' ! -path '*/CMakeFiles/CMakeTmp/*' | sort)
count=0
for object in $objects; do
    count=$((count + 1))
    if ! readelf -n "$object" | grep -q 'AArch64 feature: BTI, PAC$'; then
        echo "FAIL: ${object#"$build"/} carries no BTI and PAC property note" >&2
        fail=1
    fi
done
[ "$count" -gt 0 ] || { echo "FAIL: no objects found in $build" >&2; exit 1; }
[ "$fail" -eq 0 ] || exit 1
echo "arm64: all $count objects carry the BTI and PAC property note"

# The linker keeps the note only if every input has it, the startup files
# included. Where those carry it, the library must keep it too.
lib=$build/libquendra.so.0.1
startup_marked=1
for crt in crti.o crtn.o crtbeginS.o crtendS.o; do
    path=$(aarch64-linux-gnu-gcc -print-file-name="$crt")
    readelf -n "$path" 2>/dev/null | grep -q 'AArch64 feature: BTI' || startup_marked=0
done
if readelf -n "$lib" | grep -q 'AArch64 feature: BTI, PAC$'; then
    echo "arm64: libquendra.so.0.1 carries the BTI and PAC property note"
elif [ "$startup_marked" -eq 1 ]; then
    echo "FAIL: the startup files are marked but libquendra.so.0.1 lost the BTI and PAC note" >&2
    exit 1
else
    echo "arm64: this toolchain's startup files carry no BTI note, so the linked library has none"
fi
# Marked or not, each exported function begins at a landing pad: "bti c", or
# "paciasp", which serves as one.
exports=$(readelf -W --dyn-syms "$lib" |
    awk '$7 != "UND" && $4 == "FUNC" && ($5 == "GLOBAL" || $5 == "WEAK") { print $2, $8 }')
unpadded=$(aarch64-linux-gnu-objdump -d --no-show-raw-insn "$lib" | EXPORTS=$exports awk '
    BEGIN {
        n = split(ENVIRON["EXPORTS"], rows, "\n")
        for (i = 1; i <= n; i++) { split(rows[i], f, " "); sub(/^0+/, "", f[1]); name[f[1]] = f[2] }
    }
    $1 ~ /^[0-9a-f]+:$/ { a = $1; sub(/:$/, "", a); if (a in name) { first[a] = $2 } }
    END { for (a in name) if (first[a] != "bti" && first[a] != "paciasp") print name[a] }')
if [ -n "$unpadded" ]; then
    echo "FAIL: exported functions that do not begin at a landing pad: $(echo "$unpadded" | paste -sd ' ')" >&2
    exit 1
fi
echo "arm64: all $(printf '%s\n' "$exports" | grep -c .) exported functions begin at a landing pad (bti c or paciasp)"
phase_done checks

# ctest runs each test binary through CMAKE_CROSSCOMPILING_EMULATOR; the tests
# and scripts that start the project's programs put $QUENDRA_TEST_EMULATOR in
# front of them. dbus-daemon and readelf are the build machine's own.
emulator=$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$build/CMakeCache.txt" | tr ';' ' ')
[ -n "$emulator" ] || { echo "FAIL: no emulator in $build/CMakeCache.txt" >&2; exit 1; }
export QUENDRA_TEST_EMULATOR="$emulator"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
phase_done test
