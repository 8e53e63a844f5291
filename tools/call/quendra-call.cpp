// quendra-call: calls the audio configuration service through libquendra and
// reports the outcome in its exit status.
//
// Written without the C++ runtime (no exceptions, no standard library): start-up
// cost is part of every call made from a shell.
#include "common.h"
#include "operations.h"

#include <quendra.h>

#include <getopt.h>
#include <jansson.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr const char *program = "quendra-call";

using tools::exit_call_failed;
using tools::exit_ok;
using tools::exit_service_error;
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
    blocking_fn call;
    async_fn call_async; // null where the library has no non-blocking form
};

const operation operations[] = {
#define OPERATION_ROW(id, name, interface, member, changes_state, call, call_async)                \
    {name, interface, member, call, call_async},
    QUENDRA_OPERATIONS(OPERATION_ROW)
#undef OPERATION_ROW
};

const operation *find_operation(const char *name) {
    for (const operation &op : operations)
        if (strcmp(op.name, name) == 0)
            return &op;
    return nullptr;
}

struct options {
    tools::bus_kind bus = tools::bus_kind::session;
    const char *address = nullptr;
    bool async = false;
    bool pretty = false;
    bool batch = false;
    uint64_t timeout_usec = 0; // 0: the connection's default
};

// One call: a named operation, or `member` of `interface` through template().
struct step {
    const operation *op = nullptr;
    const char *interface = nullptr;
    const char *member = nullptr;
    bool async = false;
};

// The library's one line for a failed call, without GLib's decoration.
void on_log_line(const gchar * /*domain*/, GLogLevelFlags /*level*/, const gchar *message,
                 gpointer /*data*/) {
    diagnostic("%s", message ? message : "");
}

void print_help() {
    printf("Usage: %1$s [CONNECTION] [--async] [--pretty] [--timeout SECONDS]\n"
           "                    OPERATION [JSON | -]\n"
           "       %1$s [CONNECTION] [--async] [--pretty] [--timeout SECONDS]\n"
           "                    [--interface INTERFACE] --member MEMBER [JSON | -]\n"
           "       %1$s [CONNECTION] [--async] [--pretty] [--timeout SECONDS] --batch\n"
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
           "\n"
           "  --async            use the non-blocking call (send.set, recv.set and --member)\n"
           "  --pretty           print the reply indented\n"
           "  --timeout SECONDS  wait at most this long for a reply (default 25 s, or\n"
           "                     $SYSTEMD_BUS_TIMEOUT)\n"
           "  --member MEMBER    call MEMBER of the service's object, of INTERFACE when\n"
           "  --interface I      given (without it the call carries no interface)\n"
           "  --batch            run one call per line of standard input, in order, on one\n"
           "                     connection (ownership belongs to the connection)\n"
           "  --list             list the operations with their interface and member\n"
           "  --help             show this help\n"
           "  --version          show the program's version\n"
           "\n"
           "JSON is the request, a JSON object or array, sent unchanged; \"-\" reads it from\n"
           "standard input; without it the request is {}.\n"
           "\n"
           "In --batch mode each line reads [--async] OPERATION [JSON], or [--async]\n"
           "[--interface I] --member M [JSON]; blank lines and lines starting with # are\n"
           "skipped. Each answer is the reply (line breaks in an unindented reply become\n"
           "blanks) followed by an empty line, written as soon as the reply arrives; a step\n"
           "without a reply prints only the empty line. --async applies to the lines that\n"
           "have a non-blocking form. The exit status is that of the first step that did\n"
           "not succeed.\n"
           "\n"
           "Exit status: 0 the service reported success; 1 it reported an error (the\n"
           "explanation is on standard error); 2 the call failed, no reply (the reason is on\n"
           "standard error); 64 usage error (nothing was sent); 74 standard output did not\n"
           "take everything written to it (this status goes before the others).\n",
           program);
}

void print_list() {
    for (const operation &op : operations)
        printf("%-30s %-30s %s%s\n", op.name, op.interface, op.member,
               op.call_async ? " (also --async)" : "");
}

// Indents a well-formed JSON text two blanks per level, copying every token as
// the service wrote it (a parse and dump would rewrite numbers such as 0.1).
GString *indent_json(const char *text) {
    GString *out = g_string_sized_new(strlen(text) * 2);
    int depth = 0;
    auto new_line = [&]() {
        g_string_append_c(out, '\n');
        for (int i = 0; i < depth; i++)
            g_string_append(out, "  ");
    };
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '"': {
            const char *start = p++;
            for (; *p != '"'; p++)
                if (*p == '\\')
                    p++;
            g_string_append_len(out, start, p - start + 1);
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
            g_string_append_c(out, *p);
            if (*next == '}' || *next == ']') {
                g_string_append_c(out, *next);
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
            g_string_append_c(out, *p);
            break;
        case ',':
            g_string_append_c(out, ',');
            new_line();
            break;
        case ':':
            g_string_append(out, ": ");
            break;
        default:
            g_string_append_c(out, *p);
        }
    }
    return out;
}

void print_reply(const char *reply, const options &o) {
    if (o.pretty) {
        if (json_t *doc = json_loads(reply, 0, nullptr)) {
            json_decref(doc);
            GString *text = indent_json(reply);
            puts(text->str);
            g_string_free(text, TRUE);
            return;
        }
    }
    if (!o.batch) {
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

// Set when processing the connection failed. A call may still be pending on
// it, with its callback's data gone: the connection is not processed again.
bool connection_lost = false;

struct async_result {
    bool done = false;
    char *reply = nullptr;
};

void on_async_reply(const char *reply_json, void *user_data) {
    auto *result = static_cast<async_result *>(user_data);
    result->reply = g_strdup(reply_json); // lent only for the callback's run
    result->done = true;
}

// Returns the reply (g_free it), or null when the call failed; the library has
// logged why, or the connection broke before the reply came.
char *call(sd_bus *bus, const step &s, const char *request) {
    if (connection_lost) {
        diagnostic("the connection was lost at an earlier step");
        return nullptr;
    }
    if (!s.async)
        return s.op ? s.op->call(bus, request)
                    : quendra_template(bus, request, s.interface, s.member);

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
    return result.reply;
}

int run_step(sd_bus *bus, const step &s, const char *request, const options &o) {
    char *reply = call(bus, s, request);
    if (!reply)
        return exit_call_failed;
    print_reply(reply, o);
    char *explanation = nullptr;
    int status = exit_ok;
    if (!quendra_dbus_check_call_successful(reply, &explanation)) {
        diagnostic("%s", explanation ? explanation : "the reply does not report success");
        status = exit_service_error;
    }
    g_free(explanation);
    g_free(reply);
    return status;
}

// A usage error unless `text` is a JSON object or array (Jansson's default
// top level); Jansson also refuses NUL bytes and invalid UTF-8.
int check_request(const char *text, size_t length) {
    json_error_t error;
    json_t *doc = json_loadb(text, length, 0, &error);
    if (!doc) {
        // Jansson ends its text with the token "near" the fault: part of the request.
        if (char *near = strstr(error.text, " near "))
            *near = '\0';
        return usage_error("the request is not valid JSON: %s (line %d, column %d)", error.text,
                           error.line, error.column);
    }
    json_decref(doc);
    return exit_ok;
}

char *read_all(FILE *in, size_t *length) {
    GString *text = g_string_new(nullptr);
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
        g_string_append_len(text, buffer, n);
    *length = text->len;
    return g_string_free(text, FALSE);
}

// Settles whether `s` runs non-blocking: --async on the line (or the command
// line) demands it, --async for a whole batch applies where it can.
int check_step(step &s, bool global_async, bool line_async) {
    bool has_async = !s.op || s.op->call_async;
    if (line_async && !has_async)
        return usage_error("%s has no non-blocking form (see --list)", s.op->name);
    s.async = line_async || (global_async && has_async);
    return exit_ok;
}

int open_bus(const options &o, sd_bus **ret_bus) {
    sd_bus *bus = nullptr;
    int r = tools::open_bus(o.bus, o.address, &bus);
    if (r < 0) {
        tools::connect_failure(o.bus, o.address, r);
        return exit_call_failed;
    }
#if QUENDRA_HAVE_CALL_TIMEOUT
    if (o.timeout_usec > 0 && (r = sd_bus_set_method_call_timeout(bus, o.timeout_usec)) < 0) {
        diagnostic("cannot set the timeout: %s", g_strerror(-r));
        sd_bus_unref(bus);
        return exit_call_failed;
    }
#endif
    *ret_bus = bus;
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
// [--interface I] --member M [JSON].
int run_line(sd_bus *bus, char *line, const options &o) {
    step s;
    bool line_async = false;
    char *cursor = line;
    for (;;) {
        cursor += strspn(cursor, " \t");
        if (strncmp(cursor, "--", 2) != 0)
            break;
        char *word = next_word(&cursor);
        if (strcmp(word, "--async") == 0) {
            line_async = true;
        } else if (strcmp(word, "--interface") == 0 || strcmp(word, "--member") == 0) {
            char *value = next_word(&cursor);
            if (!value)
                return usage_error("%s needs a value", word);
            (word[2] == 'i' ? s.interface : s.member) = value;
        } else {
            char name[65];
            return usage_error("unknown option '%s' in the batch line",
                               typed_name(word, name, sizeof name));
        }
    }
    if (!s.member) {
        char *name = next_word(&cursor);
        if (!name)
            return usage_error("the batch line names no operation");
        s.op = find_operation(name);
        char shown[65];
        if (!s.op)
            return usage_error("unknown operation '%s' (see --list)",
                               typed_name(name, shown, sizeof shown));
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
    else if ((status = check_request(request, strlen(request))) != exit_ok)
        return status;
    return run_step(bus, s, request, o);
}

int run_batch(sd_bus *bus, const options &o) {
    int first_failure = exit_ok;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) {
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            line[--length] = '\0';
        const char *first = line + strspn(line, " \t");
        if (!*first || *first == '#')
            continue;
        int status = static_cast<size_t>(length) == strlen(line)
                         ? run_line(bus, line, o)
                         : usage_error("the batch line holds a NUL byte");
        if (first_failure == exit_ok)
            first_failure = status;
        putchar('\n');
        if (!tools::flush_stdout())
            break; // the answers are lost: no further step runs
    }
    free(line);
    return first_failure;
}

bool parse_timeout(const char *text, uint64_t *ret_usec) {
    char *end = nullptr;
    double seconds = g_ascii_strtod(text, &end);
    // Up to a year; a bigger figure is a typing error.
    if (end == text || *end || !(seconds > 0) || seconds > 366.0 * 24 * 3600)
        return false;
    uint64_t usec = static_cast<uint64_t>(seconds * 1e6 + 0.5);
    *ret_usec = usec > 0 ? usec : 1;
    return true;
}

int run(int argc, char **argv) {
    enum {
        opt_address = 1000,
        opt_user,
        opt_system,
        opt_async,
        opt_pretty,
        opt_timeout,
        opt_list,
        opt_batch,
        opt_interface,
        opt_member,
        opt_help,
        opt_version
    };
    static const struct option long_options[] = {
        {"address", required_argument, nullptr, opt_address},
        {"user", no_argument, nullptr, opt_user},
        {"system", no_argument, nullptr, opt_system},
        {"async", no_argument, nullptr, opt_async},
        {"pretty", no_argument, nullptr, opt_pretty},
        {"timeout", required_argument, nullptr, opt_timeout},
        {"list", no_argument, nullptr, opt_list},
        {"batch", no_argument, nullptr, opt_batch},
        {"interface", required_argument, nullptr, opt_interface},
        {"member", required_argument, nullptr, opt_member},
        {"help", no_argument, nullptr, opt_help},
        {"version", no_argument, nullptr, opt_version},
        {nullptr, 0, nullptr, 0},
    };

    options o;
    step s;
    int connections = 0;
    bool list = false;
    char shown[65];
    opterr = 0; // one message of our own instead of getopt's
    int c;
    // "+": options end at the operation, so a request is never taken for one.
    while ((c = getopt_long(argc, argv, "+:h", long_options, nullptr)) != -1) {
        switch (c) {
        case opt_address:
            o.bus = tools::bus_kind::address;
            o.address = optarg;
            connections++;
            break;
        case opt_user:
            o.bus = tools::bus_kind::session;
            connections++;
            break;
        case opt_system:
            o.bus = tools::bus_kind::system;
            connections++;
            break;
        case opt_async:
            o.async = true;
            break;
        case opt_pretty:
            o.pretty = true;
            break;
        case opt_timeout:
            if (!parse_timeout(optarg, &o.timeout_usec))
                return usage_error("--timeout needs a positive number of seconds, not '%s'",
                                   typed_name(optarg, shown, sizeof shown));
#if !QUENDRA_HAVE_CALL_TIMEOUT
            return usage_error("--timeout needs libsystemd 240 or later");
#endif
            break;
        case opt_list:
            list = true;
            break;
        case opt_batch:
            o.batch = true;
            break;
        case opt_interface:
            s.interface = optarg;
            break;
        case opt_member:
            s.member = optarg;
            break;
        case 'h':
        case opt_help:
            print_help();
            return exit_ok;
        case opt_version:
            tools::print_version();
            return exit_ok;
        case ':':
            return usage_error("option '%s' needs a value",
                               typed_name(argv[optind - 1], shown, sizeof shown));
        default:
            if (optopt > 0 && optopt < 256) // a short one, perhaps within a group
                return usage_error("unknown option '-%c' (see --help)",
                                   g_ascii_isalnum(optopt) ? optopt : '?');
            return usage_error("unknown option '%s' (see --help)",
                               typed_name(argv[optind - 1], shown, sizeof shown));
        }
    }
    if (list) {
        print_list();
        return exit_ok;
    }
    if (connections > 1)
        return usage_error("choose one of --address, --user and --system");
    if (s.interface && !s.member)
        return usage_error("--interface needs --member");

    g_log_set_default_handler(on_log_line, nullptr);

    int positional = argc - optind;
    if (o.batch) {
        if (positional > 0 || s.interface || s.member)
            return usage_error("--batch reads its operations from standard input only");
        sd_bus *bus = nullptr;
        int status = open_bus(o, &bus);
        if (status != exit_ok)
            return status;
        status = run_batch(bus, o);
        sd_bus_flush_close_unref(bus);
        return status;
    }

    if (!s.member) {
        if (positional == 0)
            return usage_error("no operation given (see --list, --help)");
        s.op = find_operation(argv[optind]);
        if (!s.op)
            return usage_error("unknown operation '%s' (see --list)",
                               typed_name(argv[optind], shown, sizeof shown));
        optind++;
        positional--;
    }
    for (int i = optind; i < argc; i++)
        if (argv[i][0] == '-' && argv[i][1] != '\0') // no request starts so
            return usage_error("option '%s' after the operation (options come first)",
                               typed_name(argv[i], shown, sizeof shown));
    if (positional > 1)
        return usage_error("unexpected argument after the request");
    int status = check_step(s, false, o.async);
    if (status != exit_ok)
        return status;

    const char *request = "{}";
    char *input = nullptr;
    if (positional == 1 && strcmp(argv[optind], "-") == 0) {
        size_t length;
        request = input = read_all(stdin, &length);
        status = check_request(input, length);
    } else if (positional == 1) {
        request = argv[optind];
        status = check_request(request, strlen(request));
    }
    sd_bus *bus = nullptr;
    if (status == exit_ok)
        status = open_bus(o, &bus);
    if (status == exit_ok) {
        status = run_step(bus, s, request, o);
        sd_bus_flush_close_unref(bus);
    }
    g_free(input);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    tools::init(program);
    return tools::finish_stdout(run(argc, argv));
}
