#!/bin/sh
# The 64-bit Arm target: cross-builds the library, the tools and the tests with
# Debian's cross compilers and :arm64 development packages, checks that every
# object compiled from the project's sources carries the BTI and PAC property
# note, and runs the whole test suite under qemu, BTI and pointer authentication
# enforced, against the native dbus-daemon.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/arm64
phase_start=$(date +%s)
phase_done() {
    now=$(date +%s)
    echo "arm64 $1: $((now - phase_start)) s"
    phase_start=$now
}

# What the cross build needs besides the build's own packages, which build.sh
# installs. install-deps.sh adds the arm64 architecture to dpkg, saying so
# first, and updates the package lists before it installs anything. The :arm64
# libraries must have the same versions as the build machine's; apt upgrades
# those to match where they differ. The test programs run on the multiarch C
# and C++ runtimes (libstdc++6:arm64), not on the cross sysroot's.
"$root/scripts/install-deps.sh" crossbuild-essential-arm64 qemu-user-static libglib2.0-dev:arm64 \
    libsystemd-dev:arm64 libjansson-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64
phase_done install

# Preset "arm64", in build/arm64/. Configuring says whether the library links
# with the BTI and PAC note, or why not.
sh "$root/scripts/build.sh" --preset arm64
grep '^-- aarch64: ' "$build/configure.log" || true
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

phase_done checks

# ctest runs the test binaries, and the tests the project's programs, under
# qemu's "max" processor, which enforces BTI and pointer authentication. The
# shared_object test checks the library's note and that it has no load or
# unload code; bti_enforced shows that a marked library's function without a
# landing pad dies with SIGILL there. dbus-daemon and readelf are the build
# machine's own.
cd "$root"
ctest --preset arm64 -j "$(nproc)"
# What the two show, from ctest's log of the run.
grep -h -e '^shared object OK: ' -e '^BTI enforced: ' "$build/Testing/Temporary/LastTest.log" | sed 's/^/arm64: /'
# A test that cannot run under the emulator skips with its reason; each reason, counted.
awk '/: Skipped$/ { getline reason; n[reason]++ } END { for (r in n) print "arm64: " n[r] " tests skipped: " r }' \
    "$build/Testing/Temporary/LastTest.log" | sort
phase_done test
