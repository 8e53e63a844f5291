// quendra-call's options and modes, each once: a row of `option_rows` is an
// option (its getopt entry and its lines of --help), a row of `mode_rows` is
// a mode with the options it takes; --help's usage lines and the refusal of
// an option that the chosen mode does not take come from the rows.
#include "call.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

namespace call {

namespace {

using tools::exit_ok;
using tools::typed_name;
using tools::usage_error;

enum option_id {
    opt_async,
    opt_pretty,
    opt_timeout,
    opt_interface,
    opt_member,
    opt_batch,
    opt_keep_going,
    opt_list,
    opt_help,
    opt_version,
    option_count,
};

constexpr unsigned bit(option_id id) { return 1u << id; }

struct option_row {
    option_id id;
    const char *name;  // without "--"
    char short_name;   // '\0' for none
    const char *value; // the value's name in --help; null: it takes none
    const char *help;  // its lines of --help, '\n' between them
    // The option that gives it a meaning, for "--X needs --Y" where a mode
    // without it is chosen; option_count for none.
    option_id needs;
};

const option_row option_rows[] = {
    {opt_async, "async", '\0', nullptr,
     "use the non-blocking call (send.set, recv.set and --member)", option_count},
    {opt_pretty, "pretty", '\0', nullptr, "print the reply indented", option_count},
    {opt_timeout, "timeout", '\0', "TIME",
     "wait at most this long for the bus and for each reply, in\n"
     "seconds (2, 0.5) or with a unit as $SYSTEMD_BUS_TIMEOUT\n"
     "takes it (500ms, 2s, 1min), from 1ms, instead of 25 s or\n"
     "$SYSTEMD_BUS_TIMEOUT",
     option_count},
    {opt_interface, "interface", '\0', "INTERFACE",
     "with --member, the interface of MEMBER (without it the\n"
     "call carries no interface)",
     opt_member},
    {opt_member, "member", '\0', "MEMBER", "call MEMBER of the service's object", option_count},
    {opt_batch, "batch", '\0', nullptr,
     "run one call per line of standard input, in order, on one\n"
     "connection (ownership belongs to the connection)",
     option_count},
    {opt_keep_going, "keep-going", '\0', nullptr,
     "with --batch, run every line, whatever the earlier ones did", opt_batch},
    {opt_list, "list", '\0', nullptr,
     "list the operations: interface, member, whether each changes\n"
     "the device's state, whether it has a non-blocking form",
     option_count},
    {opt_help, "help", 'h', nullptr,
     "show this help; after OPERATION, that operation's row of\n"
     "the list, its request members and an example",
     option_count},
    {opt_version, "version", '\0', nullptr, "show the program's version", option_count},
};

// A mode, chosen by its key option (or, for mode::call, by none), and the
// options it takes: those of `required` must be given, the rest of `takes`
// may be. An option it does not take is refused with `refusal`, or as
// "--X needs --Y" when the option needs another that is not given.
struct mode_row {
    mode what;
    unsigned takes;
    unsigned required;
    bool connection;      // takes CONNECTION
    const char *operands; // after the options in --help; null: it takes none
    const char *refusal;  // null: "--X does not go with --KEY"
};

constexpr unsigned call_options = bit(opt_async) | bit(opt_pretty) | bit(opt_timeout);

const mode_row mode_rows[] = {
    {mode::call, call_options, 0, true, "OPERATION [JSON | -]", nullptr},
    {mode::member, call_options | bit(opt_interface) | bit(opt_member), bit(opt_member), true,
     "[JSON | -]", nullptr},
    {mode::batch, call_options | bit(opt_batch) | bit(opt_keep_going), bit(opt_batch), true,
     nullptr, "--batch reads its operations from standard input only"},
    {mode::operation_help, 0, 0, false, "OPERATION --help", nullptr},
    // The texts: each wins over the other options (choose_text_option).
    {mode::list, bit(opt_list), bit(opt_list), false, nullptr, nullptr},
    {mode::help, bit(opt_help), bit(opt_help), false, nullptr, nullptr},
    {mode::version, bit(opt_version), bit(opt_version), false, nullptr, nullptr},
    // A line of --batch: [--async] OPERATION [JSON], [--async] [--interface I] --member M [JSON].
    {mode::batch_line, bit(opt_async) | bit(opt_interface) | bit(opt_member), 0, false, nullptr,
     nullptr},
};

const option_row &row_of(option_id id) {
    for (const option_row &row : option_rows)
        if (row.id == id)
            return row;
    return option_rows[0]; // every id has its row
}

// The option that chooses mode `m`.
const option_row &key_option(const mode_row &m) {
    for (const option_row &row : option_rows)
        if (m.required & bit(row.id))
            return row;
    return option_rows[0]; // mode::call is chosen by none, and refuses none
}

const mode_row &mode_of(mode what) {
    for (const mode_row &row : mode_rows)
        if (row.what == what)
            return row;
    return mode_rows[0];
}

// getopt_long's codes: the connection options take theirs from
// connection_code on, the others option_code + their id.
constexpr int option_code = 1000;
constexpr int connection_code = 1100;

// The command line as given: the options read, and what follows them.
struct command_line {
    options o;
    tools::connection_parser bus{"", tools::all_connection_options, connection_code};
    unsigned given = 0;
    char **arguments = nullptr; // OPERATION [JSON]
    int argument_count = 0;
    struct option long_options[option_count + 1] = {};
};

// The usage line of one mode, wrapped as the rest of --help is.
void print_usage_line(const mode_row &m, bool first) {
    char line[160];
    int used = snprintf(line, sizeof line, "%s %s", first ? "Usage:" : "      ",
                        tools::program_name());
    auto add = [&](const char *word) {
        if (used + 1 + strlen(word) > 79) {
            printf("%s\n", line);
            used = snprintf(line, sizeof line, "%20s", "") - 1;
        }
        used += snprintf(line + used, sizeof line - used, " %s", word);
    };
    if (m.connection)
        add("[CONNECTION]");
    for (const option_row &row : option_rows) {
        if (!(m.takes & bit(row.id)))
            continue;
        char word[48];
        const bool required = m.required & bit(row.id);
        snprintf(word, sizeof word, "%s--%s%s%s%s", required ? "" : "[", row.name,
                 row.value ? " " : "", row.value ? row.value : "", required ? "" : "]");
        add(word);
    }
    if (m.operands)
        add(m.operands);
    printf("%s\n", line);
}

// One option's lines of --help: its names and its value's name in a column,
// its help beside them.
void print_option_help(char short_name, const char *long_name, const char *value, const char *help) {
    char name[40];
    if (short_name)
        snprintf(name, sizeof name, "-%c, --%s%s%s", short_name, long_name, value ? " " : "",
                 value ? value : "");
    else
        snprintf(name, sizeof name, "--%s%s%s", long_name, value ? " " : "", value ? value : "");
    const bool own_line = strlen(name) > 18;
    if (own_line)
        printf("  %s\n", name);
    for (bool first = !own_line; *help; first = false) {
        size_t length = strcspn(help, "\n");
        printf("  %-18s %.*s\n", first ? name : "", static_cast<int>(length), help);
        help += length + (help[length] == '\n');
    }
}

// getopt_long's complaint `c` about argv[optind - 1], one of `long_options`.
int option_error(int c, char **argv, const struct option *long_options) {
    char shown[65];
    if (c == ':')
        return tools::option_needs_value(typed_name(argv[optind - 1], shown, sizeof shown));
    if (optopt >= option_code) // one of the long ones, given a value
        return tools::option_takes_no_value(typed_name(argv[optind - 1], shown, sizeof shown));
    if (optopt > 0 && optopt < 256) // a short one, perhaps within a group
        return usage_error("unknown option '-%c' (see --help)",
                           g_ascii_isalnum(optopt) ? optopt : '?');
    return tools::unknown_option(argv[optind - 1], long_options);
}

// Takes the value of one of the program's own options.
int take_option(option_id id, const char *value, command_line *cl) {
    options &o = cl->o;
    cl->given |= bit(id);
    switch (id) {
    case opt_async:
        o.async = true;
        break;
    case opt_pretty:
        o.pretty = true;
        break;
    case opt_timeout: {
        int status = tools::parse_timeout("--timeout", value, &o.timeout_usec);
        if (status != exit_ok)
            return status;
#if !QUENDRA_HAVE_CALL_TIMEOUT
        return usage_error("--timeout needs libsystemd 240 or later");
#endif
        break;
    }
    case opt_keep_going:
        o.keep_going = true;
        break;
    case opt_interface:
        o.one.interface = value;
        break;
    case opt_member:
        o.one.member = value;
        break;
    default: // the key options of modes: given is all they say
        break;
    }
    return exit_ok;
}

// Reads the options into *cl; returns -1 to go on, else the exit status.
int parse_options(int argc, char **argv, command_line *cl) {
    for (const option_row &row : option_rows)
        cl->long_options[row.id] = {row.name, row.value ? required_argument : no_argument, nullptr,
                                    option_code + row.id};
    // "+": options end at the operation, so a request is never taken for one.
    tools::option_table table("+:h");
    table.add(cl->long_options);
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
        if (c == 'h')
            c = option_code + opt_help;
        if (c < option_code || c >= option_code + option_count)
            return option_error(c, argv, table.long_options());
        if ((status = take_option(static_cast<option_id>(c - option_code), optarg, cl)) != exit_ok)
            return status;
    }
    cl->arguments = argv + optind;
    cl->argument_count = argc - optind;
    return -1;
}

// "--X needs --Y" for the first option of `given` whose partner is not in it,
// or exit_ok.
int check_needs(unsigned given) {
    for (const option_row &row : option_rows)
        if ((given & bit(row.id)) && row.needs != option_count && !(given & bit(row.needs)))
            return usage_error("--%s needs --%s", row.name, row_of(row.needs).name);
    return exit_ok;
}

// The usage error for the first option given that mode `m` does not take,
// or exit_ok.
int check_mode_options(const command_line &cl, const mode_row &m) {
    for (const option_row &row : option_rows) {
        if (!(cl.given & bit(row.id)) || (m.takes & bit(row.id)))
            continue;
        if (row.needs != option_count && !(cl.given & bit(row.needs)))
            return check_needs(bit(row.id));
        if (m.refusal)
            return usage_error("%s", m.refusal);
        return usage_error("--%s does not go with --%s", row.name, key_option(m).name);
    }
    return exit_ok;
}

// mode::call's and mode::member's step and request, from OPERATION [JSON]
// (or [JSON] after --member); returns -1 to go on, else the exit status.
int choose_call(command_line *cl) {
    options &o = cl->o;
    char **argument = cl->arguments, **end = cl->arguments + cl->argument_count;
    if (o.what == mode::call) {
        if (argument == end)
            return usage_error("no operation given (see --list, --help)");
        o.one.op = find_operation(*argument);
        if (!o.one.op)
            return unknown_operation(*argument);
        argument++;
        // OPERATION --help: that operation's own help.
        if (end - argument == 1 &&
            (strcmp(*argument, "--help") == 0 || strcmp(*argument, "-h") == 0)) {
            o.what = mode::operation_help;
            return -1;
        }
    }
    for (char **a = argument; a < end; a++)
        if ((*a)[0] == '-' && (*a)[1] != '\0') // no request starts so
            return option_after_operation(*a);
    if (end - argument > 1)
        return usage_error("unexpected argument after the request");
    int status = check_step(o.one, false, o.async);
    if (status != exit_ok)
        return status;
    o.request = argument < end ? *argument : nullptr;
    return -1;
}

// Settles what the program does, in o.what; returns -1 to go on, else the
// exit status. --help, --version and --list win over other options.
int choose_mode(command_line *cl) {
    options &o = cl->o;
    const tools::text_option texts[] = {{"--help", (cl->given & bit(opt_help)) != 0},
                                        {"--version", (cl->given & bit(opt_version)) != 0},
                                        {"--list", (cl->given & bit(opt_list)) != 0}};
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
    o.what = cl->given & bit(opt_batch)    ? mode::batch
             : cl->given & bit(opt_member) ? mode::member
                                           : mode::call;
    const mode_row &m = mode_of(o.what);
    if ((status = check_mode_options(*cl, m)) != exit_ok)
        return status;
    if (!m.operands && cl->argument_count > 0)
        return usage_error("%s", m.refusal);
    return m.operands ? choose_call(cl) : -1;
}

} // namespace

void print_help() {
    bool first = true;
    for (const mode_row &m : mode_rows)
        if (m.what <= mode::operation_help) {
            print_usage_line(m, first);
            first = false;
        }
    printf("       %s", tools::program_name());
    for (const mode_row &m : mode_rows)
        if (m.what >= mode::list && m.what <= mode::version)
            printf("%s--%s", m.what == mode::list ? " " : " | ", key_option(m).name);
    printf("\n");
    printf("\n"
           "Calls the audio configuration service (com.zelvo.Quendra) through libquendra,\n"
           "prints the reply's JSON text and tells by its exit status whether the service\n"
           "reported success.\n"
           "\n"
           "CONNECTION is one of:\n");
    for (const tools::connection_option &row : tools::all_connection_options)
        print_option_help(row.short_name, row.name, row.value_name, row.help);
    printf("\n");
    for (const option_row &row : option_rows)
        print_option_help(row.short_name, row.name, row.value, row.help);
    printf("\n"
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
           "have run, and one answer is printed for each line handled. With --keep-going\n"
           "every line runs, and the status is the first failure's.\n"
           "\n"
           "Exit status: 0 the service reported success; 1 it reported an error (the\n"
           "explanation is on standard error); 2 the call was answered with another D-Bus\n"
           "error (the reason is on standard error); 64 usage error (nothing was sent); 65\n"
           "a batch line does not parse, after earlier lines were sent; 69 the bus cannot be\n"
           "reached, or nobody owns the service's name (also when the service left during\n"
           "the call); 74 standard output did not take everything written to it (this\n"
           "status goes before the others); 75 no answer in time, or the connection was lost\n"
           "(retrying may help); 77 the bus's security policy refused the call.\n");
}

int option_after_operation(const char *word) {
    char shown[65];
    return usage_error("option '%s' after the operation (options come first)",
                       typed_name(word, shown, sizeof shown));
}

int check_line_options(const step &st) {
    return check_needs((st.interface ? bit(opt_interface) : 0) | (st.member ? bit(opt_member) : 0));
}

int read_line_option(const char *name, line_option *ret) {
    const mode_row &line = mode_of(mode::batch_line);
    struct option line_options[option_count + 1] = {};
    char dashed[option_count][24];
    const char *listed[option_count];
    size_t n = 0;
    for (const option_row &row : option_rows) {
        if (!(line.takes & bit(row.id)))
            continue;
        snprintf(dashed[n], sizeof dashed[n], "--%s", row.name);
        listed[n] = dashed[n];
        line_options[n++] = {row.name, row.value ? required_argument : no_argument, nullptr, 0};
        if (strcmp(name + 2, row.name) == 0) {
            *ret = row.id == opt_async       ? line_option::async
                   : row.id == opt_interface ? line_option::interface
                                             : line_option::member;
            return exit_ok;
        }
    }
    char names[128];
    tools::join_names(names, sizeof names, listed, n);
    char shown[65];
    const char *typed = typed_name(name, shown, sizeof shown);
    const char *value = nullptr; // what the option takes on the command line, for the example
    bool command_line_option = false;
    for (const option_row &row : option_rows)
        if (strcmp(name + 2, row.name) == 0) {
            command_line_option = true;
            value = row.value;
        }
    for (const tools::connection_option &row : tools::all_connection_options)
        if (strcmp(name + 2, row.name) == 0) {
            command_line_option = true;
            value = row.value ? "..." : nullptr;
        }
    if (command_line_option)
        return usage_error("option '%s' goes on the command line, before --batch (%s %s%s%s "
                           "--batch); a batch line takes %s",
                           typed, tools::program_name(), typed, value ? " " : "",
                           value ? value : "", names);
    if (const char *meant = tools::nearest_option(name, line_options))
        return usage_error("unknown option '%s' in the batch line; did you mean '%s'?", typed,
                           meant);
    return usage_error("unknown option '%s' in the batch line", typed);
}

int parse_command_line(int argc, char **argv, options *ret) {
    command_line cl;
    int status = parse_options(argc, argv, &cl);
    if (status < 0)
        status = choose_mode(&cl);
    if (status < 0)
        *ret = cl.o;
    return status;
}

} // namespace call
