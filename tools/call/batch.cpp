// --batch: one call per line of standard input, in order, on one connection,
// each run as soon as it is read.
#include "call.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <string.h>

namespace call {

namespace {

using tools::diagnostic;
using tools::exit_call_failed;
using tools::exit_ok;
using tools::typed_name;
using tools::usage_error;

// Next blank-separated word of the line at *cursor, cut off in place.
char *next_word(char **cursor) {
    char *word = *cursor + strspn(*cursor, " \t");
    char *end = word + strcspn(word, " \t");
    if (*end)
        *end++ = '\0';
    *cursor = end;
    return *word ? word : nullptr;
}

// A batch line takes these three only.
const struct option line_options[] = {
    {"async", no_argument, nullptr, 0},
    {"interface", required_argument, nullptr, 0},
    {"member", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

// Reads the line's options into *st and *ret_async, leaving *cursor after
// them; exit_ok or the usage error.
int read_line_options(char **cursor, step *st, bool *ret_async) {
    for (;;) {
        *cursor += strspn(*cursor, " \t");
        if (strncmp(*cursor, "--", 2) != 0)
            return exit_ok;
        char *word = next_word(cursor);
        char *value = strchr(word, '=');
        if (value)
            *value++ = '\0';
        if (strcmp(word, "--async") == 0) {
            if (value)
                return usage_error("option '--async' takes no value");
            *ret_async = true;
        } else if (strcmp(word, "--interface") == 0 || strcmp(word, "--member") == 0) {
            if (!value)
                value = next_word(cursor);
            if (!value)
                return usage_error("%s needs a value", word);
            (word[2] == 'i' ? st->interface : st->member) = value;
        } else {
            char name[65];
            const char *typed = typed_name(word, name, sizeof name);
            if (const char *meant = tools::nearest_option(word, line_options))
                return usage_error("unknown option '%s' in the batch line; did you mean '%s'?",
                                   typed, meant);
            return usage_error("unknown option '%s' in the batch line", typed);
        }
    }
}

// One line of a batch: [--async] OPERATION [JSON], or [--async]
// [--interface I] --member M [JSON]; a value also after '=', as on the
// command line.
int run_line(session &s, char *line) {
    step st;
    bool line_async = false;
    char *cursor = line;
    int status = read_line_options(&cursor, &st, &line_async);
    if (status != exit_ok)
        return status;
    if (!st.member) {
        char *name = next_word(&cursor);
        if (!name)
            return usage_error("the batch line names no operation");
        st.op = find_operation(name);
        if (!st.op)
            return unknown_operation(name);
        if (st.interface)
            return usage_error("--interface needs --member");
    }
    if ((status = check_step(st, s.o->async, line_async)) != exit_ok)
        return status;

    const char *request = cursor + strspn(cursor, " \t");
    if (!*request)
        request = "{}";
    else if (strcmp(request, "-") == 0)
        return usage_error("a batch line carries its request itself");
    else if ((status = check_request(request, strlen(request), true)) != exit_ok)
        return status;
    return run_step(s, st, request);
}

// Reads the next line of standard input, without its line break, into
// `line`; false at the end of the input, or when reading failed (ferror(),
// with errno set; a line cut short by the failure is not run). Past `limit`
// bytes the rest of the line is read but not kept, and *ret_too_long is set.
bool read_line(GString *line, size_t limit, bool *ret_too_long) {
    g_string_truncate(line, 0);
    *ret_too_long = false;
    int c;
    while ((c = getc_unlocked(stdin)) != EOF && c != '\n') {
        if (line->len < limit)
            g_string_append_c(line, static_cast<char>(c));
        else
            *ret_too_long = true;
    }
    if (c == EOF && ferror(stdin))
        return false;
    return c != EOF || line->len > 0 || *ret_too_long;
}

} // namespace

int run_batch(session &s) {
    int first_failure = exit_ok;
    gstring_ptr held(g_string_new(nullptr));
    GString *line = held.get();
    bool too_long = false;
    char prefix[32];
    unsigned number = 1;
    // Room for the options and the operation before the longest request.
    for (; read_line(line, max_request + 4096, &too_long); number++) {
        while (line->len > 0 && line->str[line->len - 1] == '\r')
            g_string_truncate(line, line->len - 1);
        const char *first = line->str + strspn(line->str, " \t");
        if (!too_long && (!*first || *first == '#'))
            continue;
        snprintf(prefix, sizeof prefix, "line %u: ", number);
        tools::set_diagnostic_prefix(prefix);
        int status;
        if (too_long)
            status = usage_error("the batch line is longer than D-Bus's maximum message size (%zu "
                                 "bytes)",
                                 max_request);
        else if (line->len != strlen(line->str))
            status = usage_error("the batch line holds a NUL byte");
        else
            status = run_line(s, line->str);
        // The lines of a batch depend on each other: unless asked to go on,
        // nothing after a failed line is sent.
        bool stop = status != exit_ok && !s.o->keep_going;
        if (stop)
            diagnostic("the batch stops at this line: the lines after it were not run "
                       "(--keep-going runs them)");
        tools::set_diagnostic_prefix(nullptr);
        if (first_failure == exit_ok)
            first_failure = status;
        putchar('\n');
        if (!tools::flush_stdout() || stop)
            break; // lost answers, or a failed line: no further step runs
    }
    if (ferror(stdin)) { // errno is still that of the read
        diagnostic("line %u: cannot read the batch from standard input: %s", number,
                   g_strerror(errno));
        if (first_failure == exit_ok)
            first_failure = exit_call_failed;
    }
    return first_failure;
}

} // namespace call
