// The one check of whether a text can travel as a D-Bus string. sd-bus is
// the stricter end: besides valid UTF-8 without NUL bytes, which every D-Bus
// implementation asks for, it refuses the Unicode noncharacters (U+FDD0 to
// U+FDEF and the last two code points of every plane, U+FFFE, U+1FFFF, ...),
// which Jansson accepts raw and as \u escapes. A text refused here fails the
// message's set-up, or its reply, when it is sent.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tools {

struct string_fault {
    enum kind_t { none, nul, not_utf8, noncharacter } kind;
    size_t offset;      // of the first byte at fault
    uint32_t character; // the noncharacter
};

// The first place where `length` bytes of `text` stop being a D-Bus string;
// kind none when they are one.
string_fault find_unsendable(const char *text, size_t length);

// What `fault` is, for a message: "a NUL byte", "a byte that is not UTF-8",
// "the Unicode noncharacter U+FFFE". Returns `buffer`.
const char *describe(const string_fault &fault, char *buffer, size_t size);

} // namespace tools
