#include "dbus_text.h"

#include "dbus_string.h"

#include <string.h>

namespace standin {

bool untravelling(json_t *value, const std::string &path, std::string *why) {
    auto holds = [](const char *text, size_t length, std::string *what) {
        tools::string_fault fault = tools::find_unsendable(text, length);
        if (fault.kind == tools::string_fault::none)
            return false;
        char described[64];
        *what = std::string(" holds a character D-Bus cannot carry (") +
                tools::describe(fault, described, sizeof described) + ")";
        return true;
    };
    std::string what;
    if (json_is_string(value)) {
        if (!holds(json_string_value(value), json_string_length(value), &what))
            return false;
        *why = "member \"" + path + "\"" + what;
        return true;
    }
    if (json_is_array(value)) {
        size_t i;
        json_t *item;
        json_array_foreach(value, i, item)
            if (untravelling(item, path + "[" + std::to_string(i) + "]", why))
                return true;
        return false;
    }
    const char *key;
    json_t *member;
    json_object_foreach(value, key, member) {
        if (holds(key, strlen(key), &what)) {
            *why = (path.empty() ? std::string("a member name") : "a member name in \"" + path + "\"") + what;
            return true;
        }
        if (untravelling(member, path.empty() ? key : path + "." + key, why))
            return true;
    }
    return false;
}

} // namespace standin
