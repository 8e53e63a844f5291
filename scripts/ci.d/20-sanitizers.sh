#!/bin/sh
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc). Any report fails the run, a leak included: LeakSanitizer checks every
# test binary and every program of the project that a test runs, at its exit.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QUENDRA_ASAN_BUILD_DIR:-$root/build-asan}
CC=gcc CXX=g++ QUENDRA_BUILD_DIR=$build sh "$root/scripts/build.sh" \
    -DQUENDRA_SANITIZE=address,undefined
cd "$build"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure -j "$(nproc)"
