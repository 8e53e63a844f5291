#include "dbus_string.h"

#include <stdio.h>

namespace tools {

namespace {

bool is_noncharacter(uint32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

} // namespace

string_fault find_unsendable(const char *text, size_t length) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < length;) {
        unsigned u = p[i];
        if (u >= 0x01 && u < 0x80) {
            i++;
            continue;
        }
        if (u == 0)
            return {string_fault::nul, i, 0};
        // RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF.
        size_t n = u >= 0xC2 && u < 0xE0 ? 2 : u >= 0xE0 && u < 0xF0 ? 3 : u >= 0xF0 && u < 0xF5 ? 4 : 0;
        if (n == 0 || n > length - i)
            return {string_fault::not_utf8, i, 0};
        uint32_t c = u & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < n; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return {string_fault::not_utf8, i, 0};
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || c > 0x10FFFF ||
            (c >= 0xD800 && c <= 0xDFFF))
            return {string_fault::not_utf8, i, 0};
        if (is_noncharacter(c))
            return {string_fault::noncharacter, i, c};
        i += n;
    }
    return {string_fault::none, length, 0};
}

const char *describe(const string_fault &fault, char *buffer, size_t size) {
    switch (fault.kind) {
    case string_fault::none:
        snprintf(buffer, size, "nothing");
        break;
    case string_fault::nul:
        snprintf(buffer, size, "a NUL byte");
        break;
    case string_fault::not_utf8:
        snprintf(buffer, size, "a byte that is not UTF-8");
        break;
    case string_fault::noncharacter:
        snprintf(buffer, size, "the Unicode noncharacter U+%04X", static_cast<unsigned>(fault.character));
        break;
    }
    return buffer;
}

} // namespace tools
