// The stand-in's rows of the operations table (src/operations.h): each
// operation's name and place on the bus, its ownership rule, and the device's
// handler. For whatever names or finds an operation without needing the device.
#pragma once

#include "holders.h"
#include "operations.h"

#include <jansson.h>
#include <stddef.h>

namespace standin {

using tools::json_ptr;

class device;

// One row of the service's operations table: how the tools name it, where it
// sits on the bus, and the device's handler. `changes_state` is the ownership
// rule: such an operation is refused to everyone but the owner while the
// device is owned, before its request is read.
struct operation {
    const char *name;
    const char *interface;
    const char *member;
    bool changes_state;
    json_ptr (device::*handle)(const char *caller, json_t *request);
};

extern const operation operations[];
extern const size_t operation_count;
const operation *find_operation(const char *interface, const char *member);
const operation *find_operation_named(const char *name);

} // namespace standin
