#!/bin/sh
# The heavier checks CI runs after the test suite: every scripts/ci.d/*.sh in
# order, each timed. Run one alone with: sh scripts/ci.d/NAME.sh
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
for check in "$root"/scripts/ci.d/*.sh; do
    [ -e "$check" ] || continue
    name=$(basename "$check" .sh)
    echo "=== $name"
    start=$(date +%s)
    sh "$check"
    echo "=== $name: passed in $(( $(date +%s) - start )) s"
done
