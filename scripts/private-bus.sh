# Sourced by scripts: quendra_bus_start starts a private dbus-daemon and
# exports DBUS_SESSION_BUS_ADDRESS for it; quendra_bus_stop ends it.
# Needs $root, the project's top folder.
quendra_bus_start() {
    QUENDRA_BUS_DIR=$(mktemp -d /tmp/quendra-bus-XXXXXX)
    sed "s|@SOCKET@|$QUENDRA_BUS_DIR/bus|" "$root/tests/private-bus.conf.in" >"$QUENDRA_BUS_DIR/bus.conf"
    mkfifo "$QUENDRA_BUS_DIR/address"
    dbus-daemon --nofork --print-address=3 --config-file="$QUENDRA_BUS_DIR/bus.conf" \
        3>"$QUENDRA_BUS_DIR/address" 2>/dev/null &
    QUENDRA_BUS_PID=$!
    read -r DBUS_SESSION_BUS_ADDRESS <"$QUENDRA_BUS_DIR/address"
    export DBUS_SESSION_BUS_ADDRESS
    DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
    export DBUS_SYSTEM_BUS_ADDRESS
}

quendra_bus_stop() {
    if [ -n "${QUENDRA_BUS_PID:-}" ]; then
        kill "$QUENDRA_BUS_PID" 2>/dev/null || true
        wait "$QUENDRA_BUS_PID" 2>/dev/null || true
        QUENDRA_BUS_PID=
    fi
    [ -z "${QUENDRA_BUS_DIR:-}" ] || rm -rf "$QUENDRA_BUS_DIR"
    QUENDRA_BUS_DIR=
}
