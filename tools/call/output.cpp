// What quendra-call prints on standard output: --list's rows and the
// replies, indented with --pretty, made terminal-safe on a terminal.
#include "call.h"
#include "operation_help.h"

#include <jansson.h>
#include <stdio.h>
#include <string.h>

namespace call {

namespace {

// Levels past this one are not indented further: each byte of the reply then
// prints at most 2 + 2 * max_indent bytes, whatever its nesting.
constexpr int max_indent = 8;

// Writes a well-formed JSON text indented two blanks per level, copying every
// token as the service wrote it (a parse and dump would rewrite numbers such
// as 0.1).
void print_indented(const char *text) {
    int depth = 0;
    auto new_line = [&]() {
        putchar('\n');
        for (int i = 0; i < depth && i < max_indent; i++)
            fputs("  ", stdout);
    };
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '"': {
            const char *start = p++;
            for (; *p != '"'; p++)
                if (*p == '\\')
                    p++;
            fwrite(start, 1, p - start + 1, stdout);
            break;
        }
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            break;
        case '{':
        case '[': {
            const char *next = p + 1 + strspn(p + 1, " \t\n\r");
            putchar(*p);
            if (*next == '}' || *next == ']') {
                putchar(*next);
                p = next;
            } else {
                depth++;
                new_line();
            }
            break;
        }
        case '}':
        case ']':
            depth--;
            new_line();
            putchar(*p);
            break;
        case ',':
            putchar(',');
            new_line();
            break;
        case ':':
            fputs(": ", stdout);
            break;
        default:
            putchar(*p);
        }
    }
    putchar('\n');
}

// The reply as a terminal may show it: each line made terminal-safe, so that
// a hostile service cannot set the terminal's title or clipboard through
// escapes; the line breaks stay. Written to a file or a pipe, a reply stays
// byte for byte as it came.
text_ptr terminal_safe_lines(const char *reply) {
    text_ptr safe(g_strdup(reply));
    char *text = safe.get();
    const size_t length = strlen(text);
    size_t out = 0;
    for (size_t start = 0; start <= length;) {
        size_t end = start + strcspn(text + start, "\n");
        size_t kept = tools::make_terminal_safe(text + start, end - start);
        memmove(text + out, text + start, kept);
        out += kept;
        if (end < length)
            text[out++] = '\n';
        start = end + 1;
    }
    text[out] = '\0';
    return safe;
}

} // namespace

// An operation's row of --list: its name, interface and member, whether it
// changes the device's state, and whether it has a non-blocking form.
void print_operation(const operation &op) {
    printf("%-30s %-30s %-22s %s%s\n", op.name, op.interface, op.member,
           op.changes_state ? "changes state" : "reads only", op.call_async ? ", also --async" : "");
}

void print_operation_help(const operation &op) {
    print_operation(op);
    for (const operation_help &help : operation_helps)
        if (strcmp(help.name, op.name) == 0)
            printf("\n%s", help.text);
}

void print_list() {
    for (size_t i = 0; i < operation_count; i++)
        print_operation(operations[i]);
}

void print_reply(const char *reply, const options &o) {
    text_ptr safe;
    if (o.terminal) {
        safe = terminal_safe_lines(reply);
        reply = safe.get();
    }
    if (o.pretty && tools::json_ptr(json_loads(reply, 0, nullptr))) {
        print_indented(reply);
        return;
    }
    if (o.what != mode::batch) {
        size_t length = strlen(reply);
        fputs(reply, stdout);
        if (length == 0 || reply[length - 1] != '\n')
            putchar('\n');
        return;
    }
    // In a batch an empty line ends each answer, so the reply must not hold one.
    bool any = false;
    for (const char *p = reply; *p; p++) {
        putchar(*p == '\n' ? ' ' : *p);
        any = true;
    }
    if (any)
        putchar('\n');
}

} // namespace call
