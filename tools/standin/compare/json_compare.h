// JSON values compared as values: a canonical text for equality and hashing,
// JSON Pointer paths (RFC 6901) and every member where two values differ.
#pragma once

#include <jansson.h>

#include <string>
#include <vector>

namespace standin {

// One text per value (not JSON: only to tell values apart): object members
// sorted by key, -0.0 as 0.0.
// Two values are equal as JSON (members in any order, the same values; an
// integer never equals a real) exactly when their canonical texts are equal.
std::string canonical_json(const json_t *value);

// A JSON Pointer's reference tokens, unescaped ("/a~1b/0" is {"a/b", "0"};
// "" is the whole value, {}).
using json_path = std::vector<std::string>;

// Reads a JSON Pointer, with the "~u{HEX}" of json_pointer_text; false with
// *why when `text` is not one.
bool parse_json_pointer(const char *text, json_path *path, std::string *why);
// The pointer's text: each token after a '/', '~' as "~0" and '/' as "~1",
// and a character a terminal would act on (a control, a bidirectional mark)
// as "~u{HEX}", its code point; parse_json_pointer reads all three back.
std::string json_pointer_text(const json_path &path);

// One place where two values differ: the path, and the member's value on
// each side (null where that side has no such member).
struct json_difference {
    json_path path;
    const json_t *left = nullptr;
    const json_t *right = nullptr;
};

// Walks `left` and `right` together, objects in the order of `left`'s members
// (then the members only `right` has), arrays by index, and returns how many
// places differ; the first `most` of them go to *found. Members at one of the
// `ignored` paths are left out.
size_t json_differences(const json_t *left, const json_t *right, const std::vector<json_path> &ignored,
                        size_t most, std::vector<json_difference> *found);

// A value as a report shows it: compact JSON cut after shown_most bytes, at a
// whole character and marked "..."; "nothing" for none. Not yet safe for a
// terminal: the line that shows it is made so.
constexpr size_t shown_most = 200;
std::string json_shown(const json_t *value);

// A report shows at most this many differences of one call (or one device),
// then how many more.
constexpr size_t most_differences = 10;

} // namespace standin
