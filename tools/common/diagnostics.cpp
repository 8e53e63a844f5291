#include "diagnostics.h"

#include "holders.h"
#include "output.h"
#include "terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace tools {

namespace {

const char *program_name_ = "?";
const char *diagnostic_prefix = "";

void vdiagnostic(const char *format, va_list args) {
    flush_stdout();
    char *raw = nullptr;
    int length = vasprintf(&raw, format, args);
    malloc_ptr held(length < 0 ? nullptr : raw); // vasprintf leaves raw undefined on failure
    if (length < 0) {
        fprintf(stderr, "%s: (out of memory for a message)\n", program_name_);
        return;
    }
    char *text = held.get();
    size_t end = make_terminal_safe(text, static_cast<size_t>(length));
    while (end > 0 && text[end - 1] == ' ')
        end--;
    // A person cannot read megabytes of a peer's error message: a terminal
    // gets its start, a file all of it.
    size_t cut = 0;
    if (end > terminal_line_limit && isatty(STDERR_FILENO) == 1) {
        size_t kept = terminal_line_limit;
        while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xc0) == 0x80)
            kept--; // not inside a character
        cut = end - kept;
        end = kept;
    }
    if (cut > 0)
        fprintf(stderr, "%s: %s%.*s ... (%zu more bytes not shown on a terminal)\n", program_name_,
                diagnostic_prefix, static_cast<int>(end), text, cut);
    else
        fprintf(stderr, "%s: %s%.*s\n", program_name_, diagnostic_prefix, static_cast<int>(end),
                text);
}

} // namespace

void init(const char *program) {
    program_name_ = program;
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDONLY); // takes the lowest free number: fd
}

const char *program_name() { return program_name_; }

void set_diagnostic_prefix(const char *prefix) { diagnostic_prefix = prefix ? prefix : ""; }

void diagnostic(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vdiagnostic(format, args);
    va_end(args);
}

int usage_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vdiagnostic(format, args);
    va_end(args);
    return exit_usage;
}

const char *typed_name(const char *word, char *buffer, size_t size) {
    size_t length = strcspn(word, "=");
    if (length >= size || strspn(word, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789.-_") != length)
        return "(not shown)";
    memcpy(buffer, word, length);
    buffer[length] = '\0';
    return buffer;
}

} // namespace tools
