// The library's log lines, written once: api_client.cpp logs them, and
// quendra-call reads a failed call's D-Bus error name back from them for its
// exit status. Their texts are part of the library's interface (programs and
// tests match them). Each format starts with "%s", the library's prefix.
// Plain C-style code without the C++ runtime.
#pragma once

#include <stddef.h>
#include <string.h>

// A blocking call answered with an error: prefix, interface, member, the
// negative code, the error's name and message.
#define QUENDRA_LOG_ERROR_NAME_BEFORE ". Error: "
#define QUENDRA_LOG_ERROR_NAME_AFTER " : "
#define QUENDRA_LOG_CALL_FAILED                                                                    \
    "%sFailed to call dbus method %s/%s (%d)" QUENDRA_LOG_ERROR_NAME_BEFORE                        \
    "%s" QUENDRA_LOG_ERROR_NAME_AFTER "%s "

// A non-blocking call answered with an error: prefix, message, name.
#define QUENDRA_LOG_ASYNC_FAILED_START "Call failed: "
#define QUENDRA_LOG_ASYNC_NAME_BEFORE " ("
#define QUENDRA_LOG_ASYNC_NAME_AFTER ")"
#define QUENDRA_LOG_ASYNC_CALL_FAILED                                                              \
    "%s" QUENDRA_LOG_ASYNC_FAILED_START "%s" QUENDRA_LOG_ASYNC_NAME_BEFORE                         \
    "%s" QUENDRA_LOG_ASYNC_NAME_AFTER

// The other failures: prefix, then interface, member and code where given.
#define QUENDRA_LOG_CREATE_FAILED "%sFailed to create dbus method call to %s/%s (%d)"
#define QUENDRA_LOG_SETUP_FAILED "%sFailed to setup dbus message to %s/%s (%d)"
#define QUENDRA_LOG_READ_FAILED "%sFailed to read dbus reply from %s/%s (%d)"
#define QUENDRA_LOG_ASYNC_READ_FAILED "%sFailed to read dbus reply"
#define QUENDRA_LOG_ASYNC_SEND_FAILED "%sFailed to perform sd_bus_call_method_async."
#define QUENDRA_LOG_NULL_REPLY "%squendra call was sent with invalid arguments"

namespace quendra_log {

// The D-Bus error name in `line`, a QUENDRA_LOG_CALL_FAILED or
// QUENDRA_LOG_ASYNC_CALL_FAILED line with an empty prefix, copied into
// `buffer` of `size` bytes ("" for any other line, or a name too long for
// it), and where the error's message lies in `line` (*ret_length 0 for
// none). A name holds no blank or parenthesis, so the first separator after
// the start (the last one before the end) is the one the format wrote.
inline void read_error(const char *line, char *buffer, size_t size, const char **ret_message,
                       size_t *ret_length) {
    const size_t start_length = sizeof QUENDRA_LOG_ASYNC_FAILED_START - 1;
    const size_t before_length = sizeof QUENDRA_LOG_ASYNC_NAME_BEFORE - 1;
    const size_t after_length = sizeof QUENDRA_LOG_ASYNC_NAME_AFTER - 1;
    const char *name = nullptr;
    size_t length = 0;
    buffer[0] = '\0';
    *ret_message = line;
    *ret_length = 0;
    if (strncmp(line, QUENDRA_LOG_ASYNC_FAILED_START, start_length) == 0) {
        size_t n = strlen(line);
        const char *end = line + n - after_length;
        if (n < start_length + before_length + after_length ||
            strcmp(end, QUENDRA_LOG_ASYNC_NAME_AFTER) != 0)
            return;
        for (const char *p = end - before_length; p >= line + start_length; p--)
            if (strncmp(p, QUENDRA_LOG_ASYNC_NAME_BEFORE, before_length) == 0) {
                name = p + before_length;
                break;
            }
        if (!name)
            return;
        length = end - name;
        *ret_message = line + start_length;
        *ret_length = name - before_length - *ret_message;
    } else if (const char *before = strstr(line, QUENDRA_LOG_ERROR_NAME_BEFORE)) {
        name = before + sizeof QUENDRA_LOG_ERROR_NAME_BEFORE - 1;
        const char *after = strstr(name, QUENDRA_LOG_ERROR_NAME_AFTER);
        if (!after)
            return;
        length = after - name;
        *ret_message = after + sizeof QUENDRA_LOG_ERROR_NAME_AFTER - 1;
        *ret_length = strlen(*ret_message);
        if (*ret_length > 0) // the format's last blank
            (*ret_length)--;
    } else {
        return;
    }
    if (length >= size)
        return;
    memcpy(buffer, name, length);
    buffer[length] = '\0';
}

} // namespace quendra_log
