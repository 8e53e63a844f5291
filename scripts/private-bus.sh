# Sourced by scripts: quendra_bus_start starts a private dbus-daemon and
# exports DBUS_SESSION_BUS_ADDRESS for it; quendra_service_start runs a
# service on it and waits until the service is ready; quendra_bus_stop ends
# both. Needs $root, the project's top folder.
quendra_bus_start() {
    QUENDRA_BUS_DIR=$(mktemp -d /tmp/quendra-bus-XXXXXX)
    sed "s|@SOCKET@|$QUENDRA_BUS_DIR/bus|" "$root/tools/private_bus/private-bus.conf.in" >"$QUENDRA_BUS_DIR/bus.conf"
    mkfifo "$QUENDRA_BUS_DIR/address"
    dbus-daemon --nofork --print-address=3 --config-file="$QUENDRA_BUS_DIR/bus.conf" \
        3>"$QUENDRA_BUS_DIR/address" 2>/dev/null &
    QUENDRA_BUS_PID=$!
    read -r DBUS_SESSION_BUS_ADDRESS <"$QUENDRA_BUS_DIR/address"
    export DBUS_SESSION_BUS_ADDRESS
    DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
    export DBUS_SYSTEM_BUS_ADDRESS
}

# quendra_service_start COMMAND [ARG...]: starts a service (quendra-standin,
# the test peer, the benchmarks' service), which prints "ready" once it owns
# its name, and waits for that line at most 20 s. Fails, with the service
# stopped, if it ends or says anything else first. QUENDRA_SERVICE_PID is its
# process; its standard error is the caller's.
quendra_service_start() {
    rm -f "$QUENDRA_BUS_DIR/ready"
    mkfifo "$QUENDRA_BUS_DIR/ready"
    "$@" >"$QUENDRA_BUS_DIR/ready" &
    QUENDRA_SERVICE_PID=$!
    quendra_ready=$(timeout 20 head -n 1 "$QUENDRA_BUS_DIR/ready") || true
    [ "$quendra_ready" = ready ] || { quendra_service_stop; return 1; }
}

quendra_service_stop() {
    if [ -n "${QUENDRA_SERVICE_PID:-}" ]; then
        kill "$QUENDRA_SERVICE_PID" 2>/dev/null || true
        wait "$QUENDRA_SERVICE_PID" 2>/dev/null || true
        QUENDRA_SERVICE_PID=
    fi
}

quendra_bus_stop() {
    quendra_service_stop
    if [ -n "${QUENDRA_BUS_PID:-}" ]; then
        kill "$QUENDRA_BUS_PID" 2>/dev/null || true
        wait "$QUENDRA_BUS_PID" 2>/dev/null || true
        QUENDRA_BUS_PID=
    fi
    [ -z "${QUENDRA_BUS_DIR:-}" ] || rm -rf "$QUENDRA_BUS_DIR"
    QUENDRA_BUS_DIR=
}
