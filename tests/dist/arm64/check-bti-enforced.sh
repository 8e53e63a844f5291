#!/bin/sh
# check-bti-enforced.sh CALLER LIBRARY LIBQUENDRA [EMULATOR...]: the control
# library carries the BTI note, its padded function answers through a pointer,
# and the same call into its unpadded function dies with SIGILL. Then the same
# of libquendra itself: an exported function called at its landing pad answers,
# and entered one instruction past it, the call dies with SIGILL, so its code
# is in guarded pages.
set -u
caller=$1
library=$2
libquendra=$3
shift 3
# An emulator that dies of a guest's signal may leave a core file behind.
ulimit -c 0
if [ $# -eq 0 ] && ! grep -qw bti /proc/cpuinfo; then
    echo "this processor does not enforce BTI"
    exit 77
fi
readelf -n "$library" | grep -q 'AArch64 feature: BTI, PAC$' ||
    { echo "FAIL: the control library carries no BTI and PAC note, so it would prove nothing"; exit 1; }
out=$("$@" "$caller" int "$library" quendra_bti_padded 2>&1)
[ "$out" = 7 ] || { echo "FAIL: the padded function did not answer 7: $out"; exit 1; }
out=$("$@" "$caller" int "$library" quendra_bti_unpadded 2>&1)
status=$?
if [ "$status" -ne $((128 + 4)) ]; then
    echo "FAIL: a call through a pointer to a function without a landing pad ended with status $status, not SIGILL: BTI is not enforced${out:+ ($out)}"
    exit 1
fi
function=com_zelvo_Quendra_Clock_Set
out=$("$@" "$caller" text "$libquendra" $function 0 2>&1)
case $out in
*returned) ;;
*) echo "FAIL: $function, called at its landing pad, did not return: $out"; exit 1 ;;
esac
out=$("$@" "$caller" text "$libquendra" $function 4 2>&1)
status=$?
if [ "$status" -ne $((128 + 4)) ]; then
    echo "FAIL: $function, entered past its landing pad, ended with status $status, not SIGILL: libquendra's code is not in guarded pages${out:+ ($out)}"
    exit 1
fi
echo "BTI enforced: the unpadded function's caller, and a call into libquendra past a landing pad, died with SIGILL${*:+ under $*}"
