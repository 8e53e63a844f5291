#include "operation_rows.h"

#include "device.h"

#include <string.h>

namespace standin {

#define STANDIN_ROW(id, name, interface, member, changes_state, forms, call, layer_call)           \
    {name, interface, member, changes_state, &device::handle_##id},
const operation operations[] = {QUENDRA_OPERATIONS(STANDIN_ROW)};
#undef STANDIN_ROW
const size_t operation_count = sizeof operations / sizeof operations[0];

const operation *find_operation(const char *interface, const char *member) {
    if (!interface || !member)
        return nullptr;
    for (const operation &op : operations)
        if (strcmp(op.interface, interface) == 0 && strcmp(op.member, member) == 0)
            return &op;
    return nullptr;
}

const operation *find_operation_named(const char *name) {
    for (const operation &op : operations)
        if (strcmp(op.name, name) == 0)
            return &op;
    return nullptr;
}

} // namespace standin
