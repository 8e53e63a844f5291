#include "terminal.h"

#include <stdint.h>
#include <string.h>

namespace tools {

namespace {

// The code point of the valid UTF-8 sequence at `p` (of `left` bytes) and its
// length in *ret_length; -1 where there is none: a stray byte, a sequence cut
// short, an overlong form, a surrogate or a value past U+10FFFF.
int32_t decode_utf8(const unsigned char *p, size_t left, size_t *ret_length) {
    size_t length;
    int32_t c, min;
    if (p[0] < 0x80) {
        *ret_length = 1;
        return p[0];
    } else if ((p[0] & 0xe0) == 0xc0) {
        length = 2, c = p[0] & 0x1f, min = 0x80;
    } else if ((p[0] & 0xf0) == 0xe0) {
        length = 3, c = p[0] & 0x0f, min = 0x800;
    } else if ((p[0] & 0xf8) == 0xf0) {
        length = 4, c = p[0] & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (length > left)
        return -1;
    for (size_t i = 1; i < length; i++) {
        if ((p[i] & 0xc0) != 0x80)
            return -1;
        c = (c << 6) | (p[i] & 0x3f);
    }
    if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return -1;
    *ret_length = length;
    return c;
}

// Controls, and what reorders or breaks the text around it where a terminal
// or a pager honours it: the bidirectional marks, overrides and isolates,
// and the line and paragraph separators.
bool steers_terminal(int32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

size_t make_terminal_safe(char *text, size_t length) {
    auto *p = reinterpret_cast<unsigned char *>(text);
    size_t out = 0;
    for (size_t i = 0; i < length;) {
        size_t n = 1;
        int32_t c = decode_utf8(p + i, length - i, &n);
        if (c < 0) {
            p[out++] = '?';
        } else if (steers_terminal(c)) {
            p[out++] = ' ';
        } else {
            memmove(p + out, p + i, n);
            out += n;
        }
        i += n;
    }
    return out;
}

} // namespace tools
