// What quendra-call checks before anything is sent: the operation's name,
// the names of --interface and --member, and the request.
#include "call.h"

#include "dbus_string.h"
#include "json_check.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace call {

using tools::exit_ok;
using tools::typed_name;
using tools::usage_error;

const operation operations[] = {
#define OPERATION_ROW(id, name, interface, member, changes_state, forms, call, layer_call)         \
    {name, interface, member, changes_state, call, QUENDRA_ASYNC_FUNCTION(forms, call)},
    QUENDRA_OPERATIONS(OPERATION_ROW)
#undef OPERATION_ROW
};
const size_t operation_count = sizeof operations / sizeof operations[0];

const operation *find_operation(const char *name) {
    for (const operation &op : operations)
        if (strcmp(op.name, name) == 0)
            return &op;
    return nullptr;
}

// The usage error for an unknown operation, with the one meant where it is
// plain (another case, the D-Bus form, a name within two edits). A word that
// does not look like a name is not repeated: it may be part of a request.
int unknown_operation(const char *word) {
    char shown[65];
    const char *name = typed_name(word, shown, sizeof shown);
    if (name != shown)
        return usage_error("unknown operation: the word where the operation belongs is not an "
                           "operation's name (see --list), and is not shown, as it may be part "
                           "of a request");
    if (const char *meant = tools::nearest_operation(name))
        return usage_error("unknown operation '%s' (see --list); did you mean '%s'?", name, meant);
    return usage_error("unknown operation '%s' (see --list)", name);
}

// A usage error unless `text` can travel as a D-Bus string and is a JSON
// object or array (Jansson's default top level, and its messages). The check
// holds nothing of the document: a request of 128 MiB costs no more than its
// text.
int check_request(const char *text, size_t length, bool in_batch) {
    if (length > max_request)
        return usage_error("the request is longer than D-Bus's maximum message size (%zu bytes)",
                           max_request);
    tools::string_fault unsendable = tools::find_unsendable(text, length);
    if (unsendable.kind != tools::string_fault::none) {
        char what[64];
        return usage_error("the request cannot be sent as a D-Bus string: %s at byte offset %zu",
                           tools::describe(unsendable, what, sizeof what), unsendable.offset);
    }
    tools::json_fault fault;
    if (!tools::check_json(text, length, &fault)) {
        if (in_batch) // one line: its number is the batch line's
            return usage_error("the request is not valid JSON: %s (column %d of the request)",
                               fault.text, fault.column);
        return usage_error("the request is not valid JSON: %s (line %d, column %d)", fault.text,
                           fault.line, fault.column);
    }
    return exit_ok;
}

// Reads standard input up to one byte past max_request and no further (a
// longer request is refused by its length alone); null when reading failed.
text_ptr read_request(size_t *ret_length) {
    gstring_ptr held(g_string_new(nullptr));
    GString *text = held.get();
    char buffer[65536];
    while (text->len <= max_request) {
        size_t want = MIN(sizeof buffer, max_request + 1 - text->len);
        ssize_t n = read(STDIN_FILENO, buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            tools::diagnostic("cannot read the request from standard input: %s",
                              g_strerror(errno));
            return nullptr;
        }
        if (n == 0)
            break;
        g_string_append_len(text, buffer, n);
    }
    *ret_length = text->len;
    return text_ptr(g_string_free(held.release(), FALSE));
}

namespace {

// A usage error unless --interface and --member name what D-Bus allows
// (libsystemd lets a member starting with a digit through, and the bus
// answers it by closing the connection).
int check_names(const step &s) {
    char shown[65];
    if (s.interface && !tools::is_interface_name(s.interface))
        return usage_error("'%s' is not a valid D-Bus interface name (elements of A-Z a-z 0-9 _ "
                           "joined by dots, none starting with a digit)",
                           typed_name(s.interface, shown, sizeof shown));
    if (s.member && !tools::is_member_name(s.member))
        return usage_error("'%s' is not a valid D-Bus member name (A-Z a-z 0-9 _, not starting "
                           "with a digit)",
                           typed_name(s.member, shown, sizeof shown));
    return exit_ok;
}

} // namespace

int check_step(step &s, bool global_async, bool line_async) {
    int status = check_names(s);
    if (status != exit_ok)
        return status;
    bool has_async = !s.op || s.op->call_async;
    if (line_async && !has_async)
        return usage_error("%s has no non-blocking form (see --list)", s.op->name);
    s.async = line_async || (global_async && has_async);
    return exit_ok;
}

} // namespace call
