#include "device_bus.h"

#include "dbus_names.h"
#include "holders.h"

#include <string.h>

namespace standin {

namespace {

using dbus_names::driver;
using dbus_names::driver_path;
using dbus_names::local_interface;

} // namespace

// The bus's id, as the bus itself gives it; "" when it did not.
std::string bus_id(sd_bus *bus) {
    tools::message_ptr reply;
    const char *id = nullptr;
    int r = sd_bus_call_method(bus, driver, driver_path, driver, "GetId", nullptr, tools::out(reply), "");
    if (r >= 0)
        r = sd_bus_message_read(reply.get(), "s", &id);
    return r < 0 ? "" : id;
}

// The unique name owning `name`, as the bus says: 1, or 0 for nobody, or a
// negative errno when the bus did not say.
int name_owner(sd_bus *bus, const char *name, std::string *owner) {
    tools::message_ptr reply;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const char *unique = nullptr;
    int r = sd_bus_call_method(bus, driver, driver_path, driver, "GetNameOwner", &error,
                               tools::out(reply), "s", name);
    const bool nobody = r < 0 && sd_bus_error_has_name(&error, "org.freedesktop.DBus.Error.NameHasNoOwner");
    sd_bus_error_free(&error);
    if (nobody)
        return 0;
    if (r >= 0)
        r = sd_bus_message_read(reply.get(), "s", &unique);
    if (r < 0)
        return r;
    *owner = unique;
    return 1;
}

std::string described(tools::bus_kind kind, const char *where) {
    switch (kind) {
    case tools::bus_kind::session:
        return "the session bus";
    case tools::bus_kind::system:
        return "the system bus";
    case tools::bus_kind::host:
        return std::string("the system bus of ") + where;
    case tools::bus_kind::machine:
        return std::string("the system bus of the container ") + where;
    case tools::bus_kind::address:
        break;
    }
    return std::string("the bus at ") + where;
}

// Whether `m` says that its connection is lost. sd-bus reports it as a
// signal from its own end of the connection, which no peer can send.
bool is_disconnected(sd_bus_message *m) {
    const char *sender = sd_bus_message_get_sender(m);
    return sender && strcmp(sender, local_interface) == 0 && sd_bus_message_is_signal(m, local_interface, "Disconnected");
}

// Whether `m` is the bus driver's own: no client can send as it.
bool is_from_driver(sd_bus_message *m) {
    const char *sender = sd_bus_message_get_sender(m);
    return sender && strcmp(sender, driver) == 0;
}

} // namespace standin
