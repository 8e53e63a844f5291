// Device information is changed by a JSON merge patch (RFC 7396), within a
// bound on its nesting.
#pragma once

#include <jansson.h>

namespace standin {

// Nesting depth of a value (a scalar is 0), counted no further than limit + 1
// so that a deep value costs no more than a shallow one.
int depth(json_t *value, int limit);

// JSON merge patch: null deletes, an object merges into an object, anything
// else replaces.
void merge(json_t *target, json_t *patch);

} // namespace standin
