#include "numbers.h"

#include <string.h>

namespace tools {

bool parse_number(const char *text, size_t length, unsigned long lo, unsigned long hi, unsigned long *ret) {
    if (length == 0)
        return false;
    unsigned long value = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const unsigned long digit = static_cast<unsigned long>(text[i] - '0');
        // Past hi, long before it would wrap: value * 10 stays at most hi.
        if (value > hi / 10 || digit > hi - value * 10)
            return false;
        value = value * 10 + digit;
    }
    if (value < lo)
        return false;
    *ret = value;
    return true;
}

bool parse_number(const char *text, unsigned long lo, unsigned long hi, unsigned long *ret) {
    return parse_number(text, strlen(text), lo, hi, ret);
}

} // namespace tools
