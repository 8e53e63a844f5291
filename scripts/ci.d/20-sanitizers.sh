#!/bin/sh
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc). Any report fails the run, a leak included: LeakSanitizer checks every
# test binary and every program of the project that a test runs, at its exit.
# Preset "asan", in build/asan/.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
sh "$root/scripts/build.sh" --preset asan
cd "$root"
ctest --preset asan -j "$(nproc)"
