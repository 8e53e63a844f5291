// libFuzzer target for the two checks of a JSON text. The library's
// quendra_dbus_check_call_successful: no crash, no leak, and the result and
// explanation keep the reply convention's invariants. quendra-call's request
// check: the same verdict, message, line and column as Jansson's json_loadb
// on every input.
#include "json_check.h"

#include <jansson.h>
#include <quendra.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void compare_request_check(const char *text, size_t size) {
    json_error_t error;
    json_t *doc = json_loadb(text, size, 0, &error);
    tools::json_fault fault;
    bool accepted = tools::check_json(text, size, &fault);
    if (doc) {
        json_decref(doc);
        if (!accepted) {
            fprintf(stderr, "request check refused what Jansson accepts: %s (%d:%d)\n", fault.text,
                    fault.line, fault.column);
            abort();
        }
        return;
    }
    if (char *near = strstr(error.text, " near "))
        *near = '\0';
    if (accepted || strcmp(error.text, fault.text) != 0 || error.line != fault.line ||
        error.column != fault.column) {
        fprintf(stderr, "Jansson: %s (%d:%d); request check: %s (%d:%d)\n", error.text, error.line,
                error.column, accepted ? "accepted" : fault.text, fault.line, fault.column);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';

    char sentinel[] = "untouched";
    char *error = sentinel;
    gboolean ok = quendra_dbus_check_call_successful(text, &error);
    // Success never writes an explanation, and a null-error_out call agrees.
    if (ok && error != sentinel)
        abort();
    if (quendra_dbus_check_call_successful(text, nullptr) != ok)
        abort();
    if (error != sentinel)
        g_free(error);

    compare_request_check(text, size);
    free(text);
    return 0;
}
