#include "bus.h"

#include "clock.h"
#include "dbus_names.h"
#include "diagnostics.h"
#include "holders.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace tools {

namespace {

#if QUENDRA_HAVE_CALL_TIMEOUT
// Processes the connection until the bus has answered Hello, for at most
// `timeout_usec`: sd-bus alone waits 90 s for a peer that never answers.
int wait_until_ready(sd_bus *bus, uint64_t timeout_usec) {
    const uint64_t deadline = monotonic_usec() + timeout_usec;
    for (;;) {
        int r = sd_bus_is_ready(bus);
        if (r != 0)
            return r < 0 ? r : 0;
        r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return r;
        if (r > 0)
            continue;
        uint64_t now = monotonic_usec();
        if (now >= deadline)
            return -ETIMEDOUT;
        r = sd_bus_wait(bus, deadline - now);
        if (r < 0)
            return r;
    }
}
#endif

// Whether `program` is an executable file in a folder of $PATH, where
// sd-bus's exec of it looks.
bool on_path(const char *program) {
    const char *path = getenv("PATH");
    if (!path)
        path = "/bin:/usr/bin"; // execvp()'s default
    while (*path) {
        size_t length = strcspn(path, ":");
        char file[4096];
        if (length > 0 && snprintf(file, sizeof file, "%.*s/%s", static_cast<int>(length), path,
                                   program) < static_cast<int>(sizeof file) &&
            access(file, X_OK) == 0)
            return true;
        path += length + (path[length] == ':');
    }
    return false;
}

} // namespace

int start_bus(bus_kind kind, const char *where, sd_bus **ret_bus) {
    unflushed_bus_ptr held;
    int r;
    switch (kind) {
    case bus_kind::session:
        r = sd_bus_open_user(out(held));
        break;
    case bus_kind::system:
        r = sd_bus_open_system(out(held));
        break;
    case bus_kind::host:
        r = sd_bus_open_system_remote(out(held), where);
        break;
    case bus_kind::machine:
        r = sd_bus_open_system_machine(out(held), where);
        break;
    default:
        r = sd_bus_new(out(held));
        if (r >= 0)
            r = sd_bus_set_address(held.get(), where);
        if (r >= 0)
            r = sd_bus_set_bus_client(held.get(), 1);
        if (r >= 0)
            r = sd_bus_start(held.get());
        break;
    }
    if (r < 0)
        return r;
    *ret_bus = held.release();
    return 0;
}

int open_bus(bus_kind kind, const char *where, sd_bus **ret_bus, uint64_t timeout_usec) {
    unflushed_bus_ptr held; // a failed open leaves nothing worth flushing
    int r = start_bus(kind, where, out(held));
    sd_bus *bus = held.get();
    // A bus behind ssh or in a container fails only once a message is due:
    // the bus's answer to Hello shows here that the connection works.
#if QUENDRA_HAVE_CALL_TIMEOUT
    if (r >= 0 && timeout_usec > 0)
        r = sd_bus_set_method_call_timeout(bus, timeout_usec);
    if (r >= 0)
        r = sd_bus_get_method_call_timeout(bus, &timeout_usec);
    if (r >= 0)
        r = wait_until_ready(bus, timeout_usec);
#else
    (void)timeout_usec;
    const char *unique = nullptr;
    if (r >= 0)
        r = sd_bus_get_unique_name(bus, &unique);
#endif
    if (r < 0)
        return r;
    *ret_bus = held.release();
    return 0;
}

int name_has_owner(sd_bus *bus, const char *name) {
    message_ptr reply;
    int has_owner = 0;
    int r = sd_bus_call_method(bus, dbus_names::driver, dbus_names::driver_path, dbus_names::driver,
                               "NameHasOwner", nullptr, out(reply), "s", name);
    if (r >= 0)
        r = sd_bus_message_read(reply.get(), "b", &has_owner);
    return r < 0 ? r : has_owner != 0;
}

const char *connection_user(sd_bus *bus, bool local, char *buffer, size_t size) {
    message_ptr reply;
    const char *unique = nullptr;
    uint32_t uid = 0;
    int r = sd_bus_get_unique_name(bus, &unique);
    if (r >= 0)
        r = sd_bus_call_method(bus, dbus_names::driver, dbus_names::driver_path, dbus_names::driver,
                               "GetConnectionUnixUser", nullptr, out(reply), "s", unique);
    if (r >= 0)
        r = sd_bus_message_read(reply.get(), "u", &uid);
    if (r < 0) {
        snprintf(buffer, size, "an unknown user");
        return buffer;
    }
    const struct passwd *entry = local ? getpwuid(uid) : nullptr;
    if (entry && entry->pw_name)
        snprintf(buffer, size, "%s (uid %u)", entry->pw_name, uid);
    else
        snprintf(buffer, size, "uid %u", uid);
    return buffer;
}

void connect_failure(bus_kind kind, const char *where, int r, const char *options) {
    const char *reason = strerror(-r);
    // A bus to forward to is the device's: no other bus of one's own, nor a
    // private one, would do instead.
    const bool own = !*options;
    switch (kind) {
    case bus_kind::session: {
        const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        if (address && !*address) // an empty address, not the missing one
            diagnostic("cannot connect to the session bus: DBUS_SESSION_BUS_ADDRESS is empty");
        else if (address)
            diagnostic("cannot connect to the session bus at %s: %s", address, reason);
        else if (runtime)
            diagnostic("cannot connect to the session bus at unix:path=%s/bus: %s", runtime,
                       reason);
        else
            diagnostic("cannot connect to the session bus: DBUS_SESSION_BUS_ADDRESS is not set "
                       "(nor XDG_RUNTIME_DIR)");
        if (own)
            diagnostic("set DBUS_SESSION_BUS_ADDRESS to a running bus's address, choose the bus "
                       "with --system or --address ADDR, or try a private one: quendra-standin "
                       "--run -- COMMAND");
        else
            diagnostic("set DBUS_SESSION_BUS_ADDRESS to a running bus's address, or choose the "
                       "device's bus with --%ssystem or --%saddress ADDR",
                       options, options);
        break;
    }
    case bus_kind::system: {
        const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        diagnostic("cannot connect to the system bus at %s: %s",
                   address ? address : "unix:path=/run/dbus/system_bus_socket", reason);
        diagnostic("is dbus-daemon running here? Choose another bus with --%saddress ADDR, or set "
                   "DBUS_SYSTEM_BUS_ADDRESS",
                   options);
        break;
    }
    case bus_kind::host:
        if (!on_path("ssh")) { // the bus's end of the pipe only saw ssh's exec fail
            diagnostic("cannot reach the system bus of %s: there is no ssh on PATH", where);
            diagnostic("--%shost runs ssh, which Debian's openssh-client package provides",
                       options);
            break;
        }
        diagnostic("cannot reach the system bus of %s over ssh: %s", where, reason);
        diagnostic("the host needs an ssh server that lets you in without a prompt, and "
                   "systemd-stdio-bridge (Debian's systemd package)");
        break;
    case bus_kind::machine:
        diagnostic("cannot reach the system bus of the container %s: %s", where, reason);
        diagnostic("it must be a running local container (machinectl list), reached as root");
        break;
    default:
        if (r == -EINVAL) { // sd-bus could not read the address: no bus was tried
            diagnostic("cannot connect to %s: sd-bus cannot use this address (%s)", where, reason);
            diagnostic("an address gives its transport what it needs, e.g. unix:path=FILE, "
                       "unix:abstract=NAME or tcp:host=HOST,port=PORT");
            break;
        }
        diagnostic("cannot connect to %s: %s", where, reason);
        if (own)
            diagnostic("check that a bus listens at that address, or leave --address out for "
                       "the session bus");
        else
            diagnostic("check that a bus listens at that address");
        break;
    }
}

} // namespace tools
