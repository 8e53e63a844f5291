// libFuzzer target for quendra_dbus_check_call_successful: no crash, no leak,
// and the result and explanation keep the reply convention's invariants.
#include <quendra.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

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
    free(text);
    return 0;
}
