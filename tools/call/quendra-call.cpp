// quendra-call: calls the audio configuration service through libquendra and
// reports the outcome in its exit status.
//
// Written without the C++ runtime (no exceptions, no standard library): start-up
// cost is part of every call made from a shell.
#include "command_line.h"
#include "common.h"
#include "dbus_string.h"
#include "json_check.h"
#include "operations.h"

#include <quendra.h>

#include <errno.h>
#include <getopt.h>
#include <jansson.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace {

constexpr const char *program = "quendra-call";
constexpr const char *service_name = QUENDRA_SERVICE_NAME;

using tools::exit_call_failed;
using tools::exit_ok;
using tools::exit_service_error;
using tools::exit_temporary;
using tools::exit_unavailable;
using tools::exit_usage;
using tools::diagnostic;
using tools::typed_name;
using tools::usage_error;

using blocking_fn = char *(*)(sd_bus *, const char *);
using async_fn = int (*)(sd_bus *, const char *, async_reply_cb, void *);

struct operation {
    const char *name;
    const char *interface;
    const char *member;
    bool changes_state; // refused to others while someone owns the device
    blocking_fn call;
    async_fn call_async; // null where the library has no non-blocking form
};

const operation operations[] = {
#define OPERATION_ROW(id, name, interface, member, changes_state, forms, call, layer_call)         \
    {name, interface, member, changes_state, call, QUENDRA_ASYNC_FUNCTION(forms, call)},
    QUENDRA_OPERATIONS(OPERATION_ROW)
#undef OPERATION_ROW
};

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

// GLib's strings, which the library's replies and explanations are.
using text_ptr = std::unique_ptr<char, tools::releaser<g_free>>;
struct gstring_free {
    void operator()(GString *s) const noexcept { g_string_free(s, TRUE); }
};
using gstring_ptr = std::unique_ptr<GString, gstring_free>;

// One call: a named operation, or `member` of `interface` through template().
struct step {
    const operation *op = nullptr;
    const char *interface = nullptr;
    const char *member = nullptr;
    bool async = false;
};

// What the program does, chosen from the command line.
enum class mode { call, batch, list, help, version, operation_help };

// The command line, parsed and checked: everything the chosen mode needs.
struct options {
    mode what = mode::call;
    tools::connection bus;
    bool async = false;
    bool pretty = false;
    bool keep_going = false;   // mode::batch: run every line, whatever the earlier ones did
    uint64_t timeout_usec = 0; // 0: the connection's default
    step one;                  // mode::call's step (--async is settled in it)
    const char *request = nullptr; // mode::call's JSON argument, "-" for standard input; null: {}
};

// The D-Bus error name in the library's line for the last failed call
// ("... Error: NAME : MESSAGE", or "Call failed: MESSAGE (NAME)"), "" for none.
char last_error_name[256];

void keep_error_name(const char *line) {
    last_error_name[0] = '\0';
    const char *name = strstr(line, ". Error: ");
    size_t length = 0;
    if (name) {
        name += strlen(". Error: ");
        length = strcspn(name, " ");
    } else if (strncmp(line, "Call failed: ", 13) == 0) {
        size_t n = strlen(line);
        const char *open = strrchr(line, '(');
        if (n > 0 && line[n - 1] == ')' && open) {
            name = open + 1;
            length = line + n - 1 - name;
        }
    }
    if (name && length < sizeof last_error_name) {
        memcpy(last_error_name, name, length);
        last_error_name[length] = '\0';
    }
}

// The library's one line for a failed call, without GLib's decoration.
void on_log_line(const gchar * /*domain*/, GLogLevelFlags /*level*/, const gchar *message,
                 gpointer /*data*/) {
    keep_error_name(message ? message : "");
    diagnostic("%s", message ? message : "");
}

void print_help() {
    printf("Usage: %1$s [CONNECTION] [--async] [--pretty] [--timeout TIME]\n"
           "                    OPERATION [JSON | -]\n"
           "       %1$s [CONNECTION] [--async] [--pretty] [--timeout TIME]\n"
           "                    [--interface INTERFACE] --member MEMBER [JSON | -]\n"
           "       %1$s [CONNECTION] [--async] [--pretty] [--timeout TIME] --batch\n"
           "                    [--keep-going]\n"
           "       %1$s OPERATION --help\n"
           "       %1$s --list | --help | --version\n"
           "\n"
           "Calls the audio configuration service (com.zelvo.Quendra) through libquendra,\n"
           "prints the reply's JSON text and tells by its exit status whether the service\n"
           "reported success.\n"
           "\n"
           "CONNECTION is one of:\n"
           "  --address ADDR     the bus at the D-Bus address ADDR\n"
           "  --user             the session bus (the default)\n"
           "  --system           the system bus\n"
           "  -H, --host [USER@]HOST\n"
           "                     the system bus of HOST, over ssh (HOST needs an ssh server\n"
           "                     and systemd-stdio-bridge)\n"
           "  -M, --machine NAME the system bus of the local container NAME\n"
           "\n"
           "  --async            use the non-blocking call (send.set, recv.set and --member)\n"
           "  --pretty           print the reply indented\n"
           "  --timeout TIME     wait at most this long for the bus and for each reply, in\n"
           "                     seconds (2, 0.5) or with a unit as $SYSTEMD_BUS_TIMEOUT\n"
           "                     takes it (500ms, 2s, 1min), from 1ms, instead of 25 s or\n"
           "                     $SYSTEMD_BUS_TIMEOUT\n"
           "  --member MEMBER    call MEMBER of the service's object, of INTERFACE when\n"
           "  --interface I      given (without it the call carries no interface)\n"
           "  --batch            run one call per line of standard input, in order, on one\n"
           "                     connection (ownership belongs to the connection)\n"
           "  --keep-going       with --batch, run every line, whatever the earlier ones did\n"
           "  --list             list the operations: interface, member, whether each changes\n"
           "                     the device's state, whether it has a non-blocking form\n"
           "  -h, --help         show this help; after OPERATION, that operation's row of\n"
           "                     the list\n"
           "  --version          show the program's version\n"
           "\n"
           "JSON is the request, a JSON object or array of at most 128 MiB, sent unchanged;\n"
           "\"-\" reads it from standard input; without it the request is {}.\n"
           "\n"
           "In --batch mode each line reads [--async] OPERATION [JSON], or [--async]\n"
           "[--interface I] --member M [JSON]; blank lines and lines starting with # are\n"
           "skipped. Each answer is the reply (line breaks in an unindented reply become\n"
           "blanks) followed by an empty line, written as soon as the reply arrives; a step\n"
           "without a reply prints only the empty line. --async applies to the lines that\n"
           "have a non-blocking form. The batch stops at the first line that does not\n"
           "succeed (or does not parse), with that line's exit status; the lines before it\n"
           "have run. With --keep-going every line runs, and the status is the first\n"
           "failure's.\n"
           "\n"
           "Exit status: 0 the service reported success; 1 it reported an error (the\n"
           "explanation is on standard error); 2 the call was answered with another D-Bus\n"
           "error (the reason is on standard error); 64 usage error (nothing was sent); 69\n"
           "the bus cannot be reached, or nobody owns the service's name; 74 standard output\n"
           "did not take everything written to it (this status goes before the others); 75\n"
           "no answer in time, or the connection was lost (retrying may help).\n",
           program);
}

// An operation's row of --list: its name, interface and member, whether it
// changes the device's state, and whether it has a non-blocking form.
void print_operation(const operation &op) {
    printf("%-30s %-30s %-22s %s%s\n", op.name, op.interface, op.member,
           op.changes_state ? "changes state" : "reads only", op.call_async ? ", also --async" : "");
}

void print_list() {
    for (const operation &op : operations)
        print_operation(op);
}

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

void print_reply(const char *reply, const options &o) {
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    text_ptr safe;
    if (terminal) {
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

// D-Bus's maximum message size: no longer request can be sent.
constexpr size_t max_request = 128 * 1024 * 1024;

// A request longer than this that costs the connection probably exceeded the
// bus's message size limit (the system bus's default is 32 MiB, and few buses
// are set below 1 MiB).
constexpr size_t large_request = 1024 * 1024;

// Set when processing the connection failed, or the bus closed it. A call may still be pending on
// it, with its callback's data gone: the connection is not processed again.
bool connection_lost = false;

struct async_result {
    bool done = false;
    text_ptr reply;
};

void on_async_reply(const char *reply_json, void *user_data) {
    auto *result = static_cast<async_result *>(user_data);
    result->reply.reset(g_strdup(reply_json)); // lent only for the callback's run
    result->done = true;
}

// Returns the reply, or null when the call failed; the library has logged
// why, or the connection broke before the reply came.
text_ptr call(sd_bus *bus, const step &s, const char *request) {
    if (connection_lost) {
        diagnostic("the connection was lost at an earlier step");
        return nullptr;
    }
    if (!s.async)
        return text_ptr(s.op ? s.op->call(bus, request)
                             : quendra_template(bus, request, s.interface, s.member));

    async_result result;
    int r = s.op ? s.op->call_async(bus, request, on_async_reply, &result)
                 : template_async(bus, request, s.interface, s.member, on_async_reply, &result);
    if (r < 0)
        return nullptr;
    while (!result.done) {
        r = sd_bus_process(bus, nullptr);
        if (r == 0)
            r = sd_bus_wait(bus, UINT64_MAX); // wakes for the reply or its timeout
        if (r < 0) {
            connection_lost = true;
            diagnostic("lost the connection before the reply: %s", g_strerror(-r));
            return nullptr;
        }
    }
    return std::move(result.reply);
}

// The status of a call that got no reply: 75 when the connection is gone or
// the answer did not come in time, 69 when the bus says nobody owns the
// service's name (the service's own error answer could claim anything), 2
// for any other error answer.
int failed_call_status(sd_bus *bus, const char *request) {
    if (connection_lost)
        return exit_temporary;
    if (sd_bus_is_open(bus) <= 0) {
        connection_lost = true;
        size_t length = strlen(request);
        if (length > large_request)
            diagnostic("the bus closed the connection: the request (%zu bytes) may exceed the "
                       "bus's message size limit",
                       length);
        else
            diagnostic("the bus closed the connection");
        return exit_temporary;
    }
    int owned = tools::name_has_owner(bus, service_name);
    if (owned == 0) {
        diagnostic("nobody owns the name %s on this bus: is the service, or quendra-standin, "
                   "running there?",
                   service_name);
        return exit_unavailable;
    }
    if (owned < 0 || strcmp(last_error_name, "org.freedesktop.DBus.Error.NoReply") == 0 ||
        strcmp(last_error_name, "org.freedesktop.DBus.Error.Timeout") == 0)
        return exit_temporary;
    return exit_call_failed;
}

int run_step(sd_bus *bus, const step &s, const char *request, const options &o) {
    last_error_name[0] = '\0';
    text_ptr reply = call(bus, s, request);
    if (!reply)
        return failed_call_status(bus, request);
    print_reply(reply.get(), o);
    char *explanation = nullptr;
    bool successful = quendra_dbus_check_call_successful(reply.get(), &explanation);
    text_ptr held(explanation);
    if (successful)
        return exit_ok;
    diagnostic("%s", explanation ? explanation : "the reply does not report success");
    return exit_service_error;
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
            diagnostic("cannot read the request from standard input: %s", g_strerror(errno));
            return nullptr;
        }
        if (n == 0)
            break;
        g_string_append_len(text, buffer, n);
    }
    *ret_length = text->len;
    return text_ptr(g_string_free(held.release(), FALSE));
}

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

// Settles whether `s` runs non-blocking: --async on the line (or the command
// line) demands it, --async for a whole batch applies where it can.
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

int open_bus(const options &o, tools::bus_ptr *ret_bus) {
    sd_bus *bus = nullptr;
    int r = tools::open_bus(o.bus.kind, o.bus.where, &bus, o.timeout_usec);
    if (r < 0) {
        tools::connect_failure(o.bus.kind, o.bus.where, r);
        // A bus that did not answer in time may yet: only that is worth a retry.
        return r == -ETIMEDOUT ? exit_temporary : exit_unavailable;
    }
    ret_bus->reset(bus);
    return exit_ok;
}

// Next blank-separated word of the line at *cursor, cut off in place.
char *next_word(char **cursor) {
    char *word = *cursor + strspn(*cursor, " \t");
    char *end = word + strcspn(word, " \t");
    if (*end)
        *end++ = '\0';
    *cursor = end;
    return *word ? word : nullptr;
}

// One line of a batch: [--async] OPERATION [JSON], or [--async]
// [--interface I] --member M [JSON]; a value also after '=', as on the
// command line.
int run_line(sd_bus *bus, char *line, const options &o) {
    step s;
    bool line_async = false;
    char *cursor = line;
    for (;;) {
        cursor += strspn(cursor, " \t");
        if (strncmp(cursor, "--", 2) != 0)
            break;
        char *word = next_word(&cursor);
        char *value = strchr(word, '=');
        if (value)
            *value++ = '\0';
        if (strcmp(word, "--async") == 0) {
            if (value)
                return usage_error("option '--async' takes no value");
            line_async = true;
        } else if (strcmp(word, "--interface") == 0 || strcmp(word, "--member") == 0) {
            if (!value)
                value = next_word(&cursor);
            if (!value)
                return usage_error("%s needs a value", word);
            (word[2] == 'i' ? s.interface : s.member) = value;
        } else {
            // A batch line takes these three only.
            static const struct option line_options[] = {
                {"async", no_argument, nullptr, 0},
                {"interface", required_argument, nullptr, 0},
                {"member", required_argument, nullptr, 0},
                {nullptr, 0, nullptr, 0},
            };
            char name[65];
            const char *typed = typed_name(word, name, sizeof name);
            if (const char *meant = tools::nearest_option(word, line_options))
                return usage_error("unknown option '%s' in the batch line; did you mean '%s'?",
                                   typed, meant);
            return usage_error("unknown option '%s' in the batch line", typed);
        }
    }
    if (!s.member) {
        char *name = next_word(&cursor);
        if (!name)
            return usage_error("the batch line names no operation");
        s.op = find_operation(name);
        if (!s.op)
            return unknown_operation(name);
        if (s.interface)
            return usage_error("--interface needs --member");
    }
    int status = check_step(s, o.async, line_async);
    if (status != exit_ok)
        return status;

    const char *request = cursor + strspn(cursor, " \t");
    if (!*request)
        request = "{}";
    else if (strcmp(request, "-") == 0)
        return usage_error("a batch line carries its request itself");
    else if ((status = check_request(request, strlen(request), true)) != exit_ok)
        return status;
    return run_step(bus, s, request, o);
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

int run_batch(sd_bus *bus, const options &o) {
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
            status = run_line(bus, line->str, o);
        // The lines of a batch depend on each other: unless asked to go on,
        // nothing after a failed line is sent.
        bool stop = status != exit_ok && !o.keep_going;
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

// getopt_long's codes for the long options; the connection options take
// theirs from opt_connection on.
enum {
    opt_connection = 1000,
    opt_async = 1100,
    opt_pretty,
    opt_timeout,
    opt_list,
    opt_batch,
    opt_keep_going,
    opt_interface,
    opt_member,
    opt_help,
    opt_version,
};

const struct option long_options[] = {
    {"async", no_argument, nullptr, opt_async},
    {"pretty", no_argument, nullptr, opt_pretty},
    {"timeout", required_argument, nullptr, opt_timeout},
    {"list", no_argument, nullptr, opt_list},
    {"batch", no_argument, nullptr, opt_batch},
    {"keep-going", no_argument, nullptr, opt_keep_going},
    {"interface", required_argument, nullptr, opt_interface},
    {"member", required_argument, nullptr, opt_member},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
};

// The command line as given: the options read, and what follows them.
struct command_line {
    options o;
    tools::connection_parser bus{"", tools::all_connection_options, opt_connection};
    bool batch = false;
    bool list = false, help = false, version = false;
    char **arguments = nullptr; // OPERATION [JSON]
    int argument_count = 0;
};

// The usage error for getopt_long's complaint `c` about argv[optind - 1],
// one of `long_options`.
int option_error(int c, char **argv, const struct option *long_options) {
    char shown[65];
    if (c == ':')
        return usage_error("option '%s' needs a value",
                           typed_name(argv[optind - 1], shown, sizeof shown));
    if (optopt >= opt_connection) // one of the long ones, given a value
        return usage_error("option '%s' takes no value",
                           typed_name(argv[optind - 1], shown, sizeof shown));
    if (optopt > 0 && optopt < 256) // a short one, perhaps within a group
        return usage_error("unknown option '-%c' (see --help)",
                           g_ascii_isalnum(optopt) ? optopt : '?');
    return tools::unknown_option(argv[optind - 1], long_options);
}

// Reads the options into *cl; returns -1 to go on, else the exit status.
int parse_options(int argc, char **argv, command_line *cl) {
    options &o = cl->o;
    // "+": options end at the operation, so a request is never taken for one.
    tools::option_table table("+:h");
    table.add(long_options);
    table.add(cl->bus);
    opterr = 0; // one message of our own instead of getopt's
    int c, status;
    while ((c = getopt_long(argc, argv, table.short_options(), table.long_options(), nullptr)) !=
           -1) {
        if (cl->bus.take(c, optarg, &status)) {
            if (status != exit_ok)
                return status;
            continue;
        }
        switch (c) {
        case opt_async:
            o.async = true;
            break;
        case opt_pretty:
            o.pretty = true;
            break;
        case opt_timeout:
            if ((status = tools::parse_timeout("--timeout", optarg, &o.timeout_usec)) != exit_ok)
                return status;
#if !QUENDRA_HAVE_CALL_TIMEOUT
            return usage_error("--timeout needs libsystemd 240 or later");
#endif
            break;
        case opt_list:
            cl->list = true;
            break;
        case opt_batch:
            cl->batch = true;
            break;
        case opt_keep_going:
            o.keep_going = true;
            break;
        case opt_interface:
            o.one.interface = optarg;
            break;
        case opt_member:
            o.one.member = optarg;
            break;
        case 'h':
        case opt_help:
            cl->help = true;
            break;
        case opt_version:
            cl->version = true;
            break;
        default:
            return option_error(c, argv, table.long_options());
        }
    }
    cl->arguments = argv + optind;
    cl->argument_count = argc - optind;
    return -1;
}

// mode::call's step and request, from OPERATION [JSON] (or [JSON] after
// --member); returns -1 to go on, else the exit status.
int choose_call(command_line *cl) {
    options &o = cl->o;
    char **argument = cl->arguments, **end = cl->arguments + cl->argument_count;
    if (!o.one.member) {
        if (argument == end)
            return usage_error("no operation given (see --list, --help)");
        o.one.op = find_operation(*argument);
        if (!o.one.op)
            return unknown_operation(*argument);
        argument++;
        // OPERATION --help: that operation's row of --list.
        if (end - argument == 1 && (strcmp(*argument, "--help") == 0 || strcmp(*argument, "-h") == 0)) {
            o.what = mode::operation_help;
            return -1;
        }
    }
    char shown[65];
    for (char **a = argument; a < end; a++)
        if ((*a)[0] == '-' && (*a)[1] != '\0') // no request starts so
            return usage_error("option '%s' after the operation (options come first)",
                               typed_name(*a, shown, sizeof shown));
    if (end - argument > 1)
        return usage_error("unexpected argument after the request");
    int status = check_step(o.one, false, o.async);
    if (status != exit_ok)
        return status;
    o.request = argument < end ? *argument : nullptr;
    o.what = mode::call;
    return -1;
}

// Settles what the program does, in o.what; returns -1 to go on, else the
// exit status. --help, --version and --list win over other options.
int choose_mode(command_line *cl) {
    options &o = cl->o;
    const tools::text_option texts[] = {
        {"--help", cl->help}, {"--version", cl->version}, {"--list", cl->list}};
    const mode text_modes[] = {mode::help, mode::version, mode::list};
    int status;
    int text = tools::choose_text_option(texts, cl->argument_count, &status);
    if (status != exit_ok)
        return status;
    if (text >= 0) {
        o.what = text_modes[text];
        return -1;
    }
    if ((status = cl->bus.check()) != exit_ok)
        return status;
    o.bus = cl->bus.chosen();
    if (o.one.interface && !o.one.member)
        return usage_error("--interface needs --member");
    if (o.keep_going && !cl->batch)
        return usage_error("--keep-going needs --batch");
    if (!cl->batch)
        return choose_call(cl);
    if (cl->argument_count > 0 || o.one.interface || o.one.member)
        return usage_error("--batch reads its operations from standard input only");
    o.what = mode::batch;
    return -1;
}

// mode::call: the request checked (read first when it is "-"), then the one
// step on its own connection.
int run_call(const options &o) {
    const char *request = o.request ? o.request : "{}";
    text_ptr input;
    int status = exit_ok;
    if (o.request && strcmp(o.request, "-") == 0) {
        size_t length = 0;
        input = read_request(&length);
        request = input.get();
        status = input ? check_request(request, length, false) : exit_call_failed;
    } else if (o.request) {
        status = check_request(request, strlen(request), false);
    }
    tools::bus_ptr bus;
    if (status == exit_ok)
        status = open_bus(o, &bus);
    if (status == exit_ok)
        status = run_step(bus.get(), o.one, request, o);
    return status;
}

int dispatch(const options &o) {
    switch (o.what) {
    case mode::help:
        print_help();
        return exit_ok;
    case mode::version:
        tools::print_version();
        return exit_ok;
    case mode::list:
        print_list();
        return exit_ok;
    case mode::operation_help:
        print_operation(*o.one.op);
        return exit_ok;
    case mode::batch:
    case mode::call:
        break;
    }
    g_log_set_default_handler(on_log_line, nullptr);
    if (o.what == mode::call)
        return run_call(o);
    tools::bus_ptr bus;
    int status = open_bus(o, &bus);
    return status == exit_ok ? run_batch(bus.get(), o) : status;
}

// Parse, choose, dispatch.
int run(int argc, char **argv) {
    command_line cl;
    int status = parse_options(argc, argv, &cl);
    if (status < 0)
        status = choose_mode(&cl);
    return status < 0 ? dispatch(cl.o) : status;
}

} // namespace

int main(int argc, char **argv) {
    tools::init(program);
    return tools::finish_stdout(run(argc, argv));
}
