#include "modes.h"

#include "common.h"
#include "device.h"
#include "duration.h"
#include "files.h"
#include "numbers.h"
#include "suggest.h"
#include "tables.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace standin {

namespace {

using tools::usage_error;

// --help and --version: taken beside any mode, by tools::show_help_or_version's rule.
constexpr option_set text_options = bits(opt::help, opt::version);

// What the command line gave, before it is checked as a whole.
struct given {
    std::vector<opt> order; // each option given, once, in the order first given
    option_set set = 0;
};

int take_number(const char *name, const char *text, unsigned long hi, unsigned long *ret) {
    if (!tools::parse_number(text, 1, hi, ret))
        return usage_error("%s needs a whole number from 1 to %lu", name, hi);
    return -1;
}

// Takes the value of option `o` (one of the stand-in's own) into *s; -1 to
// go on, else the exit status.
int take_value(opt o, const char *name, const char *value, settings *s) {
    std::string why;
    // What every run of a sweep repeats, as given.
    std::vector<std::string> &repeated = s->sweep.run.run_options;
    if (o == opt::run_bus || o == opt::fault || o == opt::state)
        repeated.insert(repeated.end(), {name, value});
    switch (o) {
    case opt::run_bus:
        return parse_run_buses(value, &s->run_bus) ? -1 : usage_error("--run-bus takes both, system or user");
    case opt::verbose:
        s->verbose = true;
        return -1;
    case opt::fault:
        if (!s->faults.add(value, &why))
            return usage_error("--fault '%s': %s", value, why.c_str());
        s->sweep.rules.push_back(value);
        return -1;
    case opt::jobs:
        return take_jobs(value, &s->sweep);
    case opt::sweep_faults:
        return take_kinds(value, &s->sweep);
    case opt::sweep_timeout:
        return take_timeout(value, &s->sweep);
    case opt::sweep_report:
        return take_report(value, &s->sweep);
    case opt::sweep_junit:
        return take_junit(value, &s->sweep);
    case opt::sweep_shard:
        return take_shard(value, &s->sweep);
    case opt::replay_match:
        return parse_match_mode(value, &s->replay_match) ? -1
                                                         : usage_error("--replay-match takes json, text or operation");
    case opt::replay_timing:
        s->replay_timing = true;
        return -1;
    case opt::replay_strict:
        s->replay_strict = true;
        return -1;
    case opt::ignore: {
        compare_options::ignore ignore;
        if (!parse_ignore(value, &ignore, &why))
            return usage_error("--ignore '%s': %s", value, why.c_str());
        s->compare.ignored.push_back(ignore);
        return -1;
    }
    case opt::forward_connections:
        return take_number(name, value, max_forward_connections, &s->forwarding.max_connections);
    case opt::forward_timeout: {
        const int status = tools::parse_timeout(name, value, &s->forwarding.timeout_usec);
        return status == tools::exit_ok ? -1 : status;
    }
    default:
        break;
    }
    // The others that take a value name a file.
    const char **file = o == opt::record       ? &s->record_path
                        : o == opt::state      ? &s->state_path
                        : o == opt::dump_state ? &s->dump_path
                        : o == opt::replay     ? &s->replay_path
                        : o == opt::compare    ? &s->compare.recording
                                                  : nullptr;
    if (file && !*value)
        return usage_error("%s needs a file name", name);
    if (file)
        *file = value;
    return -1;
}

// getopt's answer `c` that is no option of the table; the exit status.
int option_error(int c, char **argv, const option_parsers &p) {
    char shown[65];
    const char *typed = tools::typed_name(argv[optind - 1], shown, sizeof shown);
    if (c == ':')
        return tools::option_needs_value(typed);
    if (optopt > 0 && optopt < 256) // a short one, perhaps within a group
        return usage_error("unknown option '-%c' (see --help)", isalnum(optopt) ? optopt : '?');
    if (option_parsers::option_of(optopt) >= 0) // one of the long ones, given a value
        return tools::option_takes_no_value(typed);
    return tools::unknown_option(argv[optind - 1], p.table.long_options());
}

// Reads the options into *s and *g, each value checked on its own; -1 to go
// on, else the exit status.
int read_options(int argc, char **argv, option_parsers &p, settings *s, given *g) {
    opterr = 0; // one message of our own instead of getopt's
    optind = 0; // from the start, and getopt's own state too: a test reads many
    int c, status;
    while ((c = getopt_long(argc, argv, p.table.short_options(), p.table.long_options(), nullptr)) != -1) {
        const int id = c == 'h' ? static_cast<int>(opt::help) : option_parsers::option_of(c);
        if (id < 0)
            return option_error(c, argv, p);
        const opt o = static_cast<opt>(id);
        if (!(g->set & bit(o)))
            g->order.push_back(o);
        g->set |= bit(o);
        if (p.served.take(c, optarg, &status) || p.forwarded.take(c, optarg, &status)) {
            if (status != tools::exit_ok)
                return status;
        } else if ((status = take_value(o, p.name(o), optarg, s)) >= 0) {
            return status;
        }
    }
    return -1;
}

// The option of `set` given first: how the user chose a mode.
opt first_given(option_set set, const given &g) {
    for (opt o : g.order)
        if (set & bit(o))
            return o;
    return opt::help; // not reached for a mode that was chosen
}

const char *refusal_of(const mode_row &m, opt o) {
    for (const refusal &r : m.refusals)
        if (r.options & bit(o))
            return r.why;
    return nullptr;
}

// The modes (but serve) that would take `o`, as "--run or --sweep".
std::string takers(opt o, const option_parsers &p) {
    std::string out;
    for (const mode_row &m : mode_rows)
        if (m.chosen_by && (m.takes & bit(o)))
            out += (out.empty() ? "" : " or ") + p.names(m.chosen_by);
    return out;
}

// Checks every option given against the modes chosen; sets s->action;
// -1 to go on, else the exit status.
int check_modes(const given &g, const option_parsers &p, settings *s) {
    const mode_row *action = &row_of(mode::serve);
    option_set actions = 0; // the options given that choose an action mode
    for (const mode_row &m : mode_rows)
        if (!m.source && (m.chosen_by & g.set)) {
            actions |= m.chosen_by & g.set;
            action = &m;
        }
    if (actions & (actions - 1))
        return usage_error("choose %s", p.names(actions).c_str());
    s->action = action->id;
    for (opt o : g.order) {
        if (bit(o) & text_options)
            continue;
        if (!(action->takes & bit(o))) {
            if (const char *why = refusal_of(*action, o))
                return usage_error("%s does not go with %s: %s", p.name(o),
                                   p.name(first_given(action->chosen_by, g)), why);
            return usage_error("%s goes with %s", p.name(o), takers(o, p).c_str());
        }
        for (const mode_row &m : mode_rows) {
            if (!m.source)
                continue;
            const bool chosen = m.chosen_by & g.set;
            if (!chosen && (m.takes & bit(o)))
                return usage_error("%s goes with %s", p.name(o), p.names(m.chosen_by).c_str());
            const char *why = chosen ? refusal_of(m, o) : nullptr;
            if (why)
                return usage_error("%s does not go with %s: %s", p.name(o), p.name(first_given(m.chosen_by, g)),
                                   why);
        }
    }
    s->replay = g.set & row_of(mode::replay).chosen_by;
    s->forward = g.set & row_of(mode::forward).chosen_by;
    return -1;
}

// What follows the options, for the mode chosen; -1 to go on, else the exit
// status.
int take_arguments(int argc, char **argv, const given &g, const option_parsers &p, settings *s) {
    const mode_row &action = row_of(s->action);
    s->args = argv + optind;
    s->arg_count = static_cast<size_t>(argc - optind);
    if (action.args == arguments::none && s->arg_count > 0) {
        char shown[65];
        return usage_error("unexpected argument '%s' (see --help)",
                           tools::typed_name(argv[optind], shown, sizeof shown));
    }
    if (action.args != arguments::none && s->arg_count == 0)
        return usage_error("%s needs %s", p.name(first_given(action.chosen_by, g)), action.needs);
    return -1;
}

// The sweep's settings, from the rest; -1 to go on, else the exit status.
int complete_sweep(settings *s) {
    sweep_options &o = s->sweep;
    o.merge = s->action == mode::sweep_merge;
    o.reports = s->args;
    o.report_count = s->arg_count;
    o.run.program = s->program;
    o.run.command.assign(s->args, s->args + s->arg_count);
    o.buses = s->run_bus;
    if (!o.jobs)
        o.jobs = usable_cpus();
    // Every run would refuse a bad state file: refused once, before any run.
    device model;
    std::string why;
    if (s->state_path && !load_state_file(s->state_path, model, &why))
        return usage_error("--state %s: %s", s->state_path, why.c_str());
    return -1;
}

} // namespace

int read_command_line(int argc, char **argv, settings *s) {
    option_parsers p;
    given g;
    s->program = argv[0];
    int status = read_options(argc, argv, p, s, &g);
    if (status >= 0)
        return status;
    if ((status = tools::show_help_or_version(g.set & bit(opt::help), g.set & bit(opt::version),
                                              argc - optind, print_usage)) >= 0)
        return status;
    if ((status = check_modes(g, p, s)) >= 0 || (status = take_arguments(argc, argv, g, p, s)) >= 0)
        return status;
    if ((status = p.served.check()) != tools::exit_ok || (status = p.forwarded.check()) != tools::exit_ok)
        return status;
    s->bus = p.served.chosen();
    s->forwarding.kind = p.forwarded.chosen().kind;
    s->forwarding.where = p.forwarded.chosen().where;
    s->forwarding.verbose = s->verbose;
    s->compare.state = s->state_path;
    return s->action == mode::sweep || s->action == mode::sweep_merge ? complete_sweep(s) : -1;
}

} // namespace standin
