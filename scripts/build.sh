#!/bin/sh
# Configures and builds one of the named configurations in CMakePresets.json.
# Usage: build.sh [--preset NAME] [--target TARGET]... [CMAKE_OPTION...]
#   --preset: the configuration (default: "default", in build/ or
#             $QUENDRA_BUILD_DIR; each other one in build/NAME/)
#   --target: what to build (default: everything the configuration builds)
#   CMAKE_OPTION: passed on to the configure step, e.g. -DQUENDRA_BUILD_EXAMPLES=OFF;
#             the next run through the same preset sets the preset's values again,
#             and starts from an empty cache where the one left behind fails.
# The logs stay in the build folder (configure.log, build.log); a failing step
# shows its log, and configuring shows its warnings.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
preset=default
targets=
while [ $# -gt 0 ]; do
    case $1 in
    --preset | --target)
        [ $# -ge 2 ] || { echo "build.sh: $1 needs a value" >&2; exit 64; }
        if [ "$1" = --preset ]; then preset=$2; else targets="$targets $2"; fi
        shift 2
        ;;
    *) break ;;
    esac
done
if [ "$preset" = default ]; then
    build=${QUENDRA_BUILD_DIR:-$root/build}
else
    build=$root/build/$preset
fi

"$root/scripts/install-deps.sh"
mkdir -p "$build"
# A folder keeps the generator it was first configured with (`cmake -G Ninja -B
# build`, say): cmake refuses to switch it to the preset's.
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null) || true
[ -z "$generator" ] || set -- -G "$generator" "$@"
configure() {
    cmake -S "$root" --preset "$preset" -B "$build" "$@" >"$build/configure.log" 2>&1
}
had_cache=0
[ ! -f "$build/CMakeCache.txt" ] || had_cache=1
start=$(date +%s)
echo "configuring ${build#"$PWD"/} ($preset; log: ${build#"$PWD"/}/configure.log)"
if ! configure "$@"; then
    # A setting an earlier run left in the cache (a compiler that is not there,
    # say) fails every later configure: once more from an empty cache, where
    # this CMake can start one (3.24 and later).
    if [ "$had_cache" -eq 0 ] || ! cmake --help | grep -q -- --fresh ||
        ! { echo "configuring ${build#"$PWD"/} again from an empty cache"; configure --fresh "$@"; }; then
        cat "$build/configure.log" >&2
        exit 1
    fi
fi
# Its warnings, each up to the call stack or the blank line that ends it.
awk '/^CMake Warning/ { p = 1 } p && (/^Call Stack/ || /^$/) { p = 0; print "" } p' "$build/configure.log" >&2

echo "building ${targets:+"$(echo $targets | sed 's/ /, /g') in "}${build#"$PWD"/} (log: ${build#"$PWD"/}/build.log)"
set --
for target in $targets; do
    set -- "$@" --target "$target"
done
if ! cmake --build "$build" -j "$(nproc)" "$@" >"$build/build.log" 2>&1; then
    cat "$build/build.log" >&2
    exit 1
fi
echo "built in $(( $(date +%s) - start )) s"
