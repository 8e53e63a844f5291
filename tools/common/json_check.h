// The request check of quendra-call: whether a text is a JSON document, in
// constant memory. Jansson's json_loadb() builds the whole document to say
// so (about 20 bytes per byte of an array of numbers, 80 of an array of empty
// objects); this reads the text once, holding one bit of state per level of
// nesting at most, and gives the same answer.
#pragma once

#include <stddef.h>

namespace tools {

// Why a text is not a JSON document, as json_loadb(text, length, 0, &error)
// says it: error.text without its " near ..." tail (a part of the text, which
// may be a secret), error.line and error.column.
struct json_fault {
    char text[160];
    int line;
    int column;
};

// True when json_loadb(text, length, 0, ...) accepts `text` (an object or an
// array, nested at most 2048 levels, every string valid UTF-8 without \u0000,
// every integer within long long); else false, with *ret_fault as Jansson
// 2.14 fills its error. Allocates nothing.
bool check_json(const char *text, size_t length, json_fault *ret_fault);

} // namespace tools
