#include "common.h"

#include <string.h>

namespace tools {

namespace {

bool is_name_element(const char *p, size_t length) {
    if (length == 0 || (*p >= '0' && *p <= '9'))
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = p[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

} // namespace

bool is_interface_name(const char *name) {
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

bool is_member_name(const char *name) {
    size_t length = strlen(name);
    return length <= 255 && is_name_element(name, length);
}

} // namespace tools
