// What the forwarder asks of the device's bus and of the messages it gets
// there, each answered by the bus itself.
#pragma once

#include "bus.h"

#include <systemd/sd-bus.h>

#include <string>

namespace standin {

// The bus's id, as the bus itself gives it; "" when it did not.
std::string bus_id(sd_bus *bus);

// The unique name owning `name`, as the bus says: 1, or 0 for nobody, or a
// negative errno when the bus did not say.
int name_owner(sd_bus *bus, const char *name, std::string *owner);

// The bus chosen by `kind` and `where` (as tools::open_bus() takes them) as
// a person named it, for diagnostics: "the bus at ADDR".
std::string described(tools::bus_kind kind, const char *where);

// Whether `m` says that its connection is lost. sd-bus reports it as a
// signal from its own end of the connection, which no peer can send.
bool is_disconnected(sd_bus_message *m);

// Whether `m` is the bus driver's own: no client can send as it.
bool is_from_driver(sd_bus_message *m);

} // namespace standin
