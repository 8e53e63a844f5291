// D-Bus's naming rules, for the library and the programs alike: elements of
// [A-Za-z0-9_], none starting with a digit, at most 255 bytes in all; an
// interface (and an error name, which has its form) joins two or more
// elements with dots, a member is one element. Plain C-style code without
// the C++ runtime.
#pragma once

#include <stddef.h>
#include <string.h>

namespace dbus_names {

// The bus driver's name and object (its interface has the name's text), and
// the interface of what sd-bus says of a connection itself (Disconnected).
inline constexpr const char *driver = "org.freedesktop.DBus";
inline constexpr const char *driver_path = "/org/freedesktop/DBus";
inline constexpr const char *local_interface = "org.freedesktop.DBus.Local";

inline bool is_name_element(const char *p, size_t length) {
    if (length == 0 || (*p >= '0' && *p <= '9'))
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = p[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

inline bool is_interface_name(const char *name) {
    if (strlen(name) > 255 || !strchr(name, '.'))
        return false;
    for (const char *p = name;;) {
        size_t length = strcspn(p, ".");
        if (!is_name_element(p, length))
            return false;
        if (!p[length])
            return true;
        p += length + 1;
    }
}

inline bool is_member_name(const char *name) {
    size_t length = strlen(name);
    return length <= 255 && is_name_element(name, length);
}

} // namespace dbus_names
