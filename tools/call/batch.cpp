// --batch: one call per line of standard input, in order, on one connection,
// each run as soon as it is read.
#include "call.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace call {

namespace {

using tools::diagnostic;
using tools::exit_call_failed;
using tools::exit_ok;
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
        line_option option;
        int status = read_line_option(word, &option);
        if (status != exit_ok)
            return status;
        if (option == line_option::async) {
            if (value)
                return tools::option_takes_no_value(word);
            *ret_async = true;
            continue;
        }
        if (!value)
            value = next_word(cursor);
        if (!value)
            return tools::option_needs_value(word);
        (option == line_option::interface ? st->interface : st->member) = value;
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
        if ((status = check_line_options(st)) != exit_ok)
            return status;
    }
    if ((status = check_step(st, s.o->async, line_async)) != exit_ok)
        return status;

    cursor += strspn(cursor, " \t");
    if (cursor[0] == '-' && cursor[1] && cursor[1] != ' ' && cursor[1] != '\t') // no request starts so
        return option_after_operation(next_word(&cursor));
    const char *request = *cursor ? cursor : "{}";
    if (strcmp(request, "-") == 0)
        return usage_error("a batch line carries its request itself");
    else if ((status = check_request(request, strlen(request), true)) != exit_ok)
        return status;
    return run_step(s, st, request);
}

// Standard input, read a block at a time: a line runs as soon as it has been
// read, and whether another follows is known without waiting for it.
class line_reader {
public:
    // Reads the next line, without its line break, into `line`; false at the
    // end of the input, or when reading failed (error() then says why; a
    // line cut short by the failure is not run). Past `limit` bytes the rest
    // of the line is read but not kept, and *ret_too_long is set.
    bool next(GString *line, size_t limit, bool *ret_too_long) {
        g_string_truncate(line, 0);
        *ret_too_long = false;
        bool any = false;
        while (start_ < end_ || fill()) {
            any = true;
            const char *from = buffer_ + start_;
            const size_t left = end_ - start_;
            const char *newline = static_cast<const char *>(memchr(from, '\n', left));
            const size_t length = newline ? static_cast<size_t>(newline - from) : left;
            const size_t room = line->len < limit ? limit - line->len : 0;
            g_string_append_len(line, from, length < room ? length : room);
            *ret_too_long |= length > room;
            start_ += length + (newline ? 1 : 0);
            if (newline)
                return true;
        }
        return error_ == 0 && any;
    }

    // 1 when another line is known to follow, 0 when the input has ended, -1
    // when neither is known yet (a pipe or a terminal that has sent no more).
    int more() {
        if (start_ < end_)
            return 1;
        if (eof_ || error_)
            return 0;
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 0) != 1)
            return -1;
        return fill() ? 1 : 0;
    }

    int error() const { return error_; }

private:
    // One read into the empty buffer; false at the end of the input or on
    // an error.
    bool fill() {
        start_ = end_ = 0;
        if (eof_ || error_)
            return false;
        for (;;) {
            ssize_t n = read(STDIN_FILENO, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                error_ = errno;
            else if (n == 0)
                eof_ = true;
            else
                end_ = static_cast<size_t>(n);
            return n > 0;
        }
    }

    char buffer_[65536];
    size_t start_ = 0, end_ = 0;
    bool eof_ = false;
    int error_ = 0;
};

// The diagnostic for a batch stopped at the current line, where it tells
// something: nothing is said of the lines after the last one.
void say_stopped(line_reader &input) {
    switch (input.more()) {
    case 1:
        diagnostic("the batch stops at this line: the lines after it were not run "
                   "(--keep-going runs them)");
        break;
    case -1:
        diagnostic("the batch stops at this line: no line after it is read or run "
                   "(--keep-going runs them)");
        break;
    default:
        break;
    }
}

} // namespace

int run_batch(session &s) {
    int first_failure = exit_ok;
    gstring_ptr held(g_string_new(nullptr));
    GString *line = held.get();
    line_reader input;
    bool too_long = false;
    char prefix[32];
    unsigned number = 1;
    // Room for the options and the operation before the longest request.
    for (; input.next(line, max_request + 4096, &too_long); number++) {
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
            say_stopped(input);
        tools::set_diagnostic_prefix(nullptr);
        if (first_failure == exit_ok)
            first_failure = status;
        putchar('\n');
        if (!tools::flush_stdout() || stop)
            break; // lost answers, or a failed line: no further step runs
    }
    if (input.error()) {
        diagnostic("line %u: cannot read the batch from standard input: %s", number,
                   g_strerror(input.error()));
        if (first_failure == exit_ok)
            first_failure = exit_call_failed;
    }
    // 64 says that nothing was sent: a wrong line in a batch that sent
    // others says so by a status of its own.
    if (first_failure == tools::exit_usage && s.steps_sent > 0)
        first_failure = exit_bad_line_after_sent;
    return first_failure;
}

} // namespace call
