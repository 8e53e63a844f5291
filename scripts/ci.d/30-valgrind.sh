#!/bin/sh
# The whole test suite once under valgrind memcheck. A memory error fails the
# run, and so does any byte definitely or indirectly lost; tests/valgrind.supp
# holds only one-time allocations inside the platform libraries. Programs that
# a test starts (dbus-daemon, the stand-in, quendra-call) run natively: what is
# checked is each test binary with the library in it.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENDRA_VALGRIND_BUILD_DIR:-$root/build-valgrind}
"$root/scripts/install-deps.sh" valgrind
QUENDRA_BUILD_DIR=$build sh "$root/scripts/build.sh"
cd "$build"
# The test binaries built here: a test that is a script runs none of our code
# in its own process, and the shell's own allocations are not ours to check.
here=$(pwd)
elf=$(printf '\177ELF')
tests=$(ctest -N -V | awk '/: Test command: / { cmd = $4 } /^ *Test +#[0-9]+: / { print $NF, cmd }' |
    while read -r name cmd; do
        case $cmd in "$here"/*) ;; *) continue ;; esac
        [ "$(head -c 4 "$cmd" 2>/dev/null)" = "$elf" ] && printf '%s\n' "$name"
    done | paste -sd '|')
[ -n "$tests" ] || { echo "no test binaries found" >&2; exit 1; }
ctest -T memcheck --output-on-failure -j "$(nproc)" -R "^($tests)\$" \
    --overwrite MemoryCheckCommand="$(command -v valgrind)" \
    --overwrite MemoryCheckSuppressionFile="$root/tests/valgrind.supp" \
    --overwrite MemoryCheckCommandOptions="--tool=memcheck --trace-children=no --leak-check=full \
--show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --error-exitcode=1 \
--num-callers=30 --gen-suppressions=all"
