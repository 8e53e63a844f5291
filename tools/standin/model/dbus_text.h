// Whether a JSON value's texts can go on the bus. Every string a reply may
// carry back is checked before the device takes it, so that no change is
// made whose reply cannot go out, and no refusal either that would echo such
// a name: Jansson decodes escapes and accepts the noncharacters that sd-bus
// refuses.
#pragma once

#include <jansson.h>

#include <string>

namespace standin {

// Where `value` holds a string (a member's name included) that sd-bus would
// refuse to send: true, with *why saying which member, `path` naming where
// `value` is. False when there is none.
bool untravelling(json_t *value, const std::string &path, std::string *why);

} // namespace standin
