#!/bin/sh
# The whole test suite once under valgrind memcheck. A memory error fails the
# run, and so does any byte definitely or indirectly lost; tests/valgrind.supp
# holds only one-time allocations inside the platform libraries. Programs that
# a test starts (dbus-daemon, the stand-in, quendra-call) run natively: what is
# checked is each test binary with the library in it. Preset "valgrind", in
# build/valgrind/. Prints valgrind's findings, or one line that there were none.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/valgrind
"$root/scripts/install-deps.sh" valgrind
sh "$root/scripts/build.sh" --preset valgrind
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
count=$(printf '%s\n' "$tests" | tr '|' '\n' | grep -c .)
# ctest's dashboard mode talks about files and builds this project has none of;
# its output goes to a log, and what matters is read from valgrind's own logs.
rm -rf Testing/Temporary
status=0
ctest -T memcheck --output-on-failure -j "$(nproc)" -R "^($tests)\$" \
    --overwrite MemoryCheckCommand="$(command -v valgrind)" \
    --overwrite MemoryCheckSuppressionFile="$root/tests/valgrind.supp" \
    --overwrite MemoryCheckCommandOptions="--tool=memcheck --trace-children=no --leak-check=full \
--show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect --error-exitcode=1 \
--num-callers=30 --gen-suppressions=all" >memcheck.log 2>&1 || status=$?
# One log per test binary; a clean one ends with "ERROR SUMMARY: 0 errors".
findings=0
for log in Testing/Temporary/MemoryChecker.*.log; do
    [ -e "$log" ] || continue
    if grep -q 'ERROR SUMMARY: [1-9]' "$log" || grep -Eq '(definitely|indirectly) lost: [1-9]' "$log"; then
        findings=$((findings + 1))
        echo "=== valgrind: $log"
        cat "$log"
    fi
done
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ]; then
    # A test that failed for another reason shows in ctest's own output.
    [ "$findings" -ne 0 ] || cat memcheck.log
    echo "valgrind: $findings of $count test binaries with findings (log: $build/memcheck.log)" >&2
    exit 1
fi
echo "valgrind: no memory errors and no bytes lost in $count test binaries"
