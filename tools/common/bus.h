// The one way the programs open a bus, and ask it about a name.
#pragma once

#include <systemd/sd-bus.h>

#include <stddef.h>
#include <stdint.h>

namespace tools {

enum class bus_kind { session, system, address, host, machine };

// Opens a client connection and waits until the bus has accepted it. `where`
// is the address, [USER@]HOST (over ssh, to that host's system bus) or the
// container's name; unused for session and system. A `timeout_usec` other
// than 0 becomes the connection's method call timeout; the wait for the bus
// takes no longer than that timeout either. Returns 0, or a negative errno
// with nothing left open.
int open_bus(bus_kind kind, const char *where, sd_bus **ret_bus, uint64_t timeout_usec = 0);
// Opens a client connection as open_bus() does, without waiting for the bus:
// calls queue until it has accepted the connection, and fail if it never
// does. For a program that must not block on a new connection (an event
// loop's). Returns 0, or a negative errno with nothing left open.
int start_bus(bus_kind kind, const char *where, sd_bus **ret_bus);
// Asks the bus whether anyone owns `name`: 1 or 0, or a negative errno when
// the bus did not say. Only the bus itself speaks for the bus.
int name_has_owner(sd_bus *bus, const char *name);

// Who the bus takes the calls on `bus` to be from, for a message: "alice
// (uid 1000)", or "uid 1000" where the name is another machine's to say
// (`local` false: a bus behind ssh or in a container); "an unknown user"
// when the bus does not say. Returns `buffer`.
const char *connection_user(sd_bus *bus, bool local, char *buffer, size_t size);

// Two diagnostics for open_bus()'s failure `r`: what was tried and why it
// failed, then what to do next, in the names of the options that chose the
// bus: `options` is the prefix they share after "--" ("" for --address,
// --host, ...; "forward-" for the stand-in's --forward-address, ...).
void connect_failure(bus_kind kind, const char *where, int r, const char *options = "");

} // namespace tools
