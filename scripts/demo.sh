#!/bin/sh
# Builds the library, starts a private bus and a stand-in service, and asks
# the service for the receivers' status through the library.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUENDRA_BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
. "$root/scripts/private-bus.sh"

peer_pid=
cleanup() {
    [ -z "$peer_pid" ] || { kill "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null; }
    quendra_bus_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

quendra_bus_start
echo "private bus: $DBUS_SESSION_BUS_ADDRESS"
mkfifo "$QUENDRA_BUS_DIR/ready"
"$build/tests/quendra-test-peer" --address "$DBUS_SESSION_BUS_ADDRESS" >"$QUENDRA_BUS_DIR/ready" &
peer_pid=$!
read -r _ <"$QUENDRA_BUS_DIR/ready"
echo "com_zelvo_Quendra_Recv_Get_Status(bus, \"{}\"):"
"$build/examples/get_status"
