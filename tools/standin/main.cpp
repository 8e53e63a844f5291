// quendra-standin: serves the device's configuration methods from an
// in-memory model, for trying the library and its users without a device,
// and for testing them: faults on demand, a recording of the calls, a known
// state in and out.
#include "command_line.h"
#include "common.h"
#include "compare.h"
#include "device.h"
#include "faults.h"
#include "duration.h"
#include "files.h"
#include "forward_source.h"
#include "model_source.h"
#include "numbers.h"
#include "recording.h"
#include "replay_source.h"
#include "run.h"
#include "service.h"
#include "sweep.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <ctype.h>
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <string>
#include <vector>

namespace {

using tools::diagnostic;
using tools::usage_error;

constexpr const char *program = "quendra-standin";

const char usage_head[] =
    "Usage: quendra-standin [--address ADDR | --user | --system] [OPTION...]\n"
    "       quendra-standin --run [OPTION...] -- COMMAND [ARG...]\n"
    "       quendra-standin --compare FILE [--state FILE] [--ignore OP:PATH]...\n"
    "       quendra-standin --sweep [SWEEP-OPTION...] [OPT...] -- COMMAND [ARG...]\n"
    "       quendra-standin --sweep-merge REPORT...\n"
    "       quendra-standin --help | --version\n"
    "\n"
    "Stand-in for the device's audio configuration service: owns \"com.zelvo.Quendra\"\n"
    "on a bus and answers its methods at \"/com/zelvo/Quendra\" from an in-memory\n"
    "device. Prints \"ready\" on standard output once the name is owned; ends on\n"
    "SIGTERM or SIGINT.\n"
    "\n"
    "  --address ADDR      connect to the bus at the D-Bus address ADDR\n"
    "  --user              the session bus (the default)\n"
    "  --system            the system bus\n"
    "  --run               start a private bus, serve it, and run COMMAND with\n"
    "                      DBUS_SESSION_BUS_ADDRESS naming that bus; when COMMAND\n"
    "                      ends, end what it left running, the service and the bus,\n"
    "                      and exit with COMMAND's status; no ready line\n"
    "  --forward-address ADDR, --forward-user, --forward-system,\n"
    "  --forward-host [USER@]HOST, --forward-machine NAME\n"
    "                      answer the operations by forwarding each call, unchanged,\n"
    "                      to the service on that bus (a device's), through one\n"
    "                      connection there per caller, and its answer back\n"
    "  --forward-connections N\n"
    "                      forward for at most N callers at once (default 64)\n"
    "  --forward-timeout DURATION\n"
    "                      wait at most DURATION (2, 0.5, 500ms, 1min) for the\n"
    "                      device's answer to a call (default 25s)\n"
    "  --verbose           log each call (operation, caller, outcome) on standard error\n"
    "  --fault OP[@N[-M]]=ACTION\n";
// The rest of the --fault entry: its actions come from the fault-action table.
const char usage_fault_before[] =
    "calls of the operation OP (as quendra-call names it; * for every one): with @N from the Nth call on, "
    "with @N-M calls N to M, else every call; answer them with ACTION instead:";
const char usage_fault_after[] =
    "; repeatable, the last rule that applies wins, a rule naming OP over one for *";
const char usage_tail[] =
    "  --record FILE       append each call and its answer to FILE, one JSON object\n"
    "                      per line (mode 0600: requests may carry secrets)\n"
    "  --state FILE        start from the device described in the JSON file FILE\n"
    "  --dump-state FILE   write the device's state to FILE when the stand-in ends\n"
    "  --replay FILE       answer from the recording FILE instead of the device: each\n"
    "                      call as the first unused recorded call of its operation\n"
    "                      with the same request; a call without one fails the run\n"
    "  --replay-match HOW  the same request: json (equal as JSON, the default), text\n"
    "                      (the same bytes) or operation (any request, in order)\n"
    "  --replay-timing     answer after the recorded time, serving others meanwhile\n"
    "  --replay-strict     fail, too, when recorded calls were never replayed\n"
    "  --compare FILE      feed the calls recorded in FILE to the device (from --state\n"
    "                      or fresh) and report each whose answer differs; no bus\n"
    "  --ignore OP:PATH    with --compare, leave the member at the JSON Pointer PATH\n"
    "                      of OP's replies out (e.g. device-info.get:/info/name; OP\n"
    "                      * for every operation); repeatable\n"
    "  -h, --help          show this text\n"
    "  --version           show the version\n"
    "\n"
    "  --sweep             run COMMAND under --run twice, then once for every call\n"
    "                      and fault kind; print each run's verdict (bad: crashed,\n"
    "                      hung, lost; reported, recovered, unreached) and the --run\n"
    "                      line that repeats a bad one\n"
    "  --jobs N            runs at a time (default: the CPUs this process may use)\n"
    "  --sweep-faults LIST the fault kinds, comma-separated (default: all of error,\n"
    "                      error-persistent, refused, no-reply, bad-reply,\n"
    "                      not-string, exit)\n"
    "  --sweep-timeout SECONDS\n"
    "                      a run's bound (default: 5 s, plus 5 times the clean\n"
    "                      run's time, plus 3 times the no-reply bus timeout)\n"
    "  --sweep-report FILE the verdicts as JSON, for CI\n"
    "  --sweep-shard K/N   only the Kth of N slices of the runs\n"
    "  --sweep-merge       print the table of a sweep from its shards' reports,\n"
    "                      the REPORT files\n"
    "\n"
    "Exit status: 0 when ended by a signal, 1 when the bus cannot be used, the name\n"
    "is taken, the connection was lost or a file could not be written (forwarding:\n"
    "when the device's bus cannot be used, nobody owns the name there, or it was\n"
    "lost), 3 after an exit fault, 64 for a usage error, 74 when standard output\n"
    "failed. With --run: COMMAND's status (128 + N when signal N killed it, or when\n"
    "the stand-in got signal N and passed it on), 127 when COMMAND is not found, 126\n"
    "when it cannot be executed, 1 when the stand-in failed and COMMAND did not.\n"
    "With --replay: 1 when a call matched no recorded call. With --compare: 0 when\n"
    "every call agrees, 1 when any differs, 64 for a bad file. With --sweep and\n"
    "--sweep-merge: 0 when no run is bad, 1 when one is (or the clean run failed,\n"
    "or a shard is missing), and 128 + N when signal N stopped the sweep.\n";

struct options {
    tools::connection bus;
    bool verbose = false;
    standin::fault_plan faults;
    const char *record_path = nullptr;
    const char *state_path = nullptr;
    const char *dump_path = nullptr;
    char **command = nullptr; // --run's COMMAND
    const char *replay_path = nullptr;
    standin::match_mode replay_match = standin::match_mode::json;
    bool replay_timing = false;
    bool replay_strict = false;
    bool replay_options = false;      // an option that goes with --replay only
    standin::compare_options compare; // --compare when compare.recording is set
    bool forwarding = false;          // a --forward-* bus was chosen
    standin::forward_settings forward;
    bool serving_options = false;     // an option that only serving takes
};

int on_signal(sd_event_source *source, const struct signalfd_siginfo *si, void *userdata) {
    if (userdata) // --run: the signal is for COMMAND first
        return static_cast<standin::command_run *>(userdata)->on_signal(source, si);
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

// `text` in lines of at most `width` columns, each after `indent` blanks.
std::string wrapped(const std::string &text, size_t indent, size_t width) {
    std::string out, line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(start, end - start);
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            out += std::string(indent, ' ') + line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    if (!line.empty())
        out += std::string(indent, ' ') + line + "\n";
    return out;
}

void print_usage() {
    const std::string fault = std::string(usage_fault_before) + " " +
                              standin::fault_action_forms(", ", " or ") + usage_fault_after;
    const std::string text = usage_head + wrapped(fault, 22, 79) + usage_tail;
    tools::write_stdout(text.data(), text.size());
}

enum {
    opt_bus = 1000,     // the buses it can serve on, from bus_options
    opt_forward = 1010, // the buses it can forward to, from tools::all_connection_options
    opt_run = 1100,
    opt_verbose,
    opt_fault,
    opt_record,
    opt_state,
    opt_dump_state,
    opt_replay,
    opt_replay_match,
    opt_replay_timing,
    opt_replay_strict,
    opt_compare,
    opt_ignore,
    opt_help,
    opt_version,
    opt_forward_connections,
    opt_forward_timeout,
};

const struct option long_options[] = {
    {"run", no_argument, nullptr, opt_run},
    {"verbose", no_argument, nullptr, opt_verbose},
    {"fault", required_argument, nullptr, opt_fault},
    {"record", required_argument, nullptr, opt_record},
    {"state", required_argument, nullptr, opt_state},
    {"dump-state", required_argument, nullptr, opt_dump_state},
    {"replay", required_argument, nullptr, opt_replay},
    {"replay-match", required_argument, nullptr, opt_replay_match},
    {"replay-timing", no_argument, nullptr, opt_replay_timing},
    {"replay-strict", no_argument, nullptr, opt_replay_strict},
    {"compare", required_argument, nullptr, opt_compare},
    {"ignore", required_argument, nullptr, opt_ignore},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {"forward-connections", required_argument, nullptr, opt_forward_connections},
    {"forward-timeout", required_argument, nullptr, opt_forward_timeout},
};

const tools::connection_option bus_options[] = {
    {"address", '\0', tools::bus_kind::address, "a bus address"},
    {"user", '\0', tools::bus_kind::session, nullptr},
    {"system", '\0', tools::bus_kind::system, nullptr},
};

// What the options say beyond *o, until the command line is read whole.
struct parsed {
    bool run = false, help = false, version = false;
    bool forward_tuned = false; // --forward-connections or --forward-timeout
};

// Takes option `c` (getopt's value, with optarg) of those in `table` into *o
// and *p; returns -1 to go on, else the exit status.
int take_option(int c, char **argv, const tools::option_table &table, options *o, parsed *p) {
    char shown[65];
    std::string why;
    switch (c) {
    case opt_run:
        o->serving_options = true;
        p->run = true;
        break;
    case opt_verbose:
        o->serving_options = true;
        o->verbose = true;
        break;
    case opt_fault:
        o->serving_options = true;
        if (!o->faults.add(optarg, &why))
            return usage_error("--fault '%s': %s", optarg, why.c_str());
        break;
    case opt_record:
        o->serving_options = true;
        o->record_path = optarg;
        break;
    case opt_state:
        o->state_path = optarg;
        break;
    case opt_dump_state:
        o->serving_options = true;
        o->dump_path = optarg;
        break;
    case opt_replay:
        o->serving_options = true;
        o->replay_path = optarg;
        break;
    case opt_replay_match:
    case opt_replay_timing:
    case opt_replay_strict:
        o->serving_options = o->replay_options = true;
        if (c == opt_replay_match && !standin::parse_match_mode(optarg, &o->replay_match))
            return usage_error("--replay-match takes json, text or operation");
        o->replay_timing = o->replay_timing || c == opt_replay_timing;
        o->replay_strict = o->replay_strict || c == opt_replay_strict;
        break;
    case opt_compare:
        o->compare.recording = optarg;
        break;
    case opt_ignore: {
        standin::compare_options::ignore ignore;
        if (!standin::parse_ignore(optarg, &ignore, &why))
            return usage_error("--ignore '%s': %s", optarg, why.c_str());
        o->compare.ignored.push_back(ignore);
        break;
    }
    case opt_forward_connections: {
        o->serving_options = p->forward_tuned = true;
        unsigned long n = 0;
        if (!tools::parse_number(optarg, 1, standin::max_forward_connections, &n))
            return usage_error("--forward-connections needs a whole number from 1 to %lu",
                               standin::max_forward_connections);
        o->forward.max_connections = n;
        break;
    }
    case opt_forward_timeout: {
        o->serving_options = p->forward_tuned = true;
        const int status = tools::parse_timeout("--forward-timeout", optarg, &o->forward.timeout_usec);
        if (status != tools::exit_ok)
            return status;
        break;
    }
    case 'h':
    case opt_help:
        p->help = true;
        break;
    case opt_version:
        p->version = true;
        break;
    case ':':
        return usage_error("option '%s' needs a value",
                           tools::typed_name(argv[optind - 1], shown, sizeof shown));
    default:
        if (optopt > 0 && optopt < 256) // a short one, perhaps within a group
            return usage_error("unknown option '-%c' (see --help)", isalnum(optopt) ? optopt : '?');
        if (optopt >= opt_bus) // one of the long ones, given a value
            return usage_error("option '%s' takes no value",
                               tools::typed_name(argv[optind - 1], shown, sizeof shown));
        if (const char *name = standin::sweep_only_option(argv[optind - 1]))
            return usage_error("--%s goes with --sweep", name);
        return tools::unknown_option(argv[optind - 1], table.long_options());
    }
    return -1;
}

// Checks what the options say together, once all are read, with the
// arguments from argv[optind] on; returns -1 to go on, else the exit status.
int check_options(int argc, char **argv, const parsed &p, tools::connection_parser &bus,
                  tools::connection_parser &forward, options *o) {
    char shown[65];
    int status;
    if (o->compare.recording) {
        if (o->serving_options || optind < argc)
            return usage_error("--compare takes only --state and --ignore: it uses no bus");
        if (!*o->compare.recording || (o->state_path && !*o->state_path))
            return usage_error("--compare and --state need a file name");
        o->compare.state = o->state_path;
        return -1;
    }
    if (!o->compare.ignored.empty())
        return usage_error("--ignore goes with --compare");
    if (o->replay_options && !o->replay_path)
        return usage_error("--replay-match, --replay-timing and --replay-strict go with --replay");
    if (o->replay_path && (o->state_path || o->dump_path))
        return usage_error("--replay answers from the recording, not from a device: drop --state and --dump-state");
    if (p.run && optind == argc)
        return usage_error("--run needs a command to run");
    if (p.run && bus.given())
        return usage_error("--run starts a bus of its own: drop %s", bus.names());
    if (p.run)
        o->command = argv + optind;
    else if (optind < argc)
        return usage_error("unexpected argument '%s' (see --help)",
                           tools::typed_name(argv[optind], shown, sizeof shown));
    if ((status = bus.check()) != tools::exit_ok || (status = forward.check()) != tools::exit_ok)
        return status;
    o->bus = bus.chosen();
    o->forwarding = forward.given();
    if (o->forwarding) {
        o->forward.kind = forward.chosen().kind;
        o->forward.where = forward.chosen().where;
        o->forward.verbose = o->verbose;
        if (o->replay_path)
            return usage_error("--replay does not go with forwarding: the answers come from one of them");
        if (o->state_path || o->dump_path)
            return usage_error("--state and --dump-state do not go with forwarding: the device's state is "
                               "the device's");
    } else if (p.forward_tuned) {
        return usage_error("--forward-connections and --forward-timeout go with one of %s", forward.names());
    }
    for (const char *path : {o->record_path, o->state_path, o->dump_path})
        if (path && !*path)
            return usage_error("--record, --state and --dump-state need a file name");
    if (o->replay_path && !*o->replay_path)
        return usage_error("--replay needs a file name");
    return -1;
}

// Reads the command line into *o; returns -1 to go on, else the exit status.
int parse_options(int argc, char **argv, options *o) {
    tools::connection_parser bus("", bus_options, opt_bus);
    tools::connection_parser forward("forward-", tools::all_connection_options, opt_forward);
    tools::option_table table("+:h");
    table.add(long_options);
    table.add(bus);
    table.add(forward);
    parsed p;
    int status;
    opterr = 0; // one message of our own instead of getopt's
    int c;
    while ((c = getopt_long(argc, argv, table.short_options(), table.long_options(), nullptr)) != -1) {
        if (bus.take(c, optarg, &status) || forward.take(c, optarg, &status)) {
            if (status != tools::exit_ok)
                return status;
            o->serving_options = true;
        } else if ((status = take_option(c, argv, table, o, &p)) >= 0) {
            return status;
        }
    }
    if ((status = tools::show_help_or_version(p.help, p.version, argc - optind, print_usage)) >= 0)
        return status;
    return check_options(argc, argv, p, bus, forward, o);
}

// Writes --dump-state's file; false after saying why it could not.
bool dump_state(const options &o, const standin::device &device) {
    std::string why;
    if (!o.dump_path || standin::dump_state_file(o.dump_path, device, &why))
        return true;
    diagnostic("cannot write the state to %s: %s", o.dump_path, why.c_str());
    return false;
}

// Serves the bus until the loop ends; returns the stand-in's own status, with
// *serving set once the name was owned. Everything of the bus is closed when
// it returns.
int serve_bus(const options &o, standin::device &device, const std::vector<standin::recorded_line> &replayed,
              standin::recording &record, standin::command_run &run, bool *serving) {
    standin::service_settings settings;
    settings.verbose = o.verbose;
    settings.record = record.active() ? &record : nullptr;
    settings.record_path = o.record_path;
    settings.under_run = o.command != nullptr;
    settings.left_bus = [&] { dump_state(o, device); };
    standin::service s(std::move(settings));
    if (!s.watch_signals(on_signal, o.command ? &run : nullptr))
        return tools::exit_service_error;
    if (o.command && !run.start_bus())
        return tools::exit_service_error;
    const bool connected = o.command ? s.connect(tools::bus_kind::address, run.address())
                                     : s.connect(o.bus.kind, o.bus.where);
    if (!connected)
        return tools::exit_service_error;
    standin::model_source model(device, s, o.verbose);
    standin::forward_source forward(o.forward, s);
    if (o.forwarding) {
        const int status = forward.start(s.bus());
        if (status != tools::exit_ok)
            return status;
    }
    standin::replay_settings replay_settings;
    replay_settings.path = o.replay_path;
    replay_settings.match = o.replay_match;
    replay_settings.timing = o.replay_timing;
    replay_settings.verbose = o.verbose;
    standin::replay_source replay(replayed, replay_settings, s);
    standin::answer_source &device_source = o.forwarding  ? static_cast<standin::answer_source &>(forward)
                                            : o.replay_path ? static_cast<standin::answer_source &>(replay)
                                                            : model;
    if (o.forwarding)
        run.command_done = [&forward] { forward.stop(); };
    standin::fault_source faults(o.faults, device_source, s, o.verbose);
    if (!s.serve(faults))
        return tools::exit_service_error;
    *serving = true;
    if (o.command) { // standard output is COMMAND's
        if (!run.start_command(s.event(), s.bus()))
            return tools::exit_service_error;
    } else {
        puts("ready");
        tools::flush_stdout();
    }
    int status = s.loop();
    if (!o.replay_path)
        return status;
    // A call that matched nothing failed the test; so does, with --replay-strict,
    // a recorded call that never came.
    const bool all_used = replay.report_unused();
    if (status == tools::exit_ok && (replay.unmatched() || (o.replay_strict && !all_used)))
        status = tools::exit_service_error;
    return status;
}

int serve(const options &o) {
    standin::device device;
    standin::recording record;
    std::string why;
    // Files first: a bad one is a usage error, before any bus is touched.
    if (o.state_path && !standin::load_state_file(o.state_path, device, &why))
        return usage_error("--state %s: %s", o.state_path, why.c_str());
    if (o.dump_path && !standin::can_write_state_file(o.dump_path, &why))
        return usage_error("--dump-state %s: cannot write there: %s", o.dump_path, why.c_str());
    std::vector<standin::recorded_line> replayed;
    if (o.replay_path && !standin::read_recording(o.replay_path, &replayed, &why))
        return usage_error("--replay %s: %s", o.replay_path, why.c_str());
    if (o.record_path && !record.open(o.record_path, &why))
        return usage_error("--record %s: %s", o.record_path, why.c_str());
    // A recording appended to a state file would make it unreadable; loading
    // a state and saving it back to the same file is fine.
    for (const char *path : {o.state_path, o.dump_path})
        if (path && record.is(path)) {
            record.abandon(o.record_path);
            return usage_error("--record %s: the same file as %s %s", o.record_path,
                               path == o.state_path ? "--state" : "--dump-state", path);
        }
    if (record.readable_by_others())
        diagnostic("--record %s: others can read this file, and the requests recorded may carry secrets",
                   o.record_path);
    standin::command_run run;
    if (o.command && !run.prepare(o.command))
        return tools::exit_service_error;

    // The signals arrive through the event loop; blocked first so none is lost.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // Past a file-size limit a write fails (reported, the line cut off)
    // instead of the signal ending the stand-in; COMMAND keeps the mask it had.
    sigaddset(&mask, SIGXFSZ);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    // Under --run SIGPIPE is blocked and watched (a kill -PIPE ends the run);
    // else ignored: either way a write to a closed pipe only fails.
    if (!o.command)
        signal(SIGPIPE, SIG_IGN);

    bool serving = false;
    int status = serve_bus(o, device, replayed, record, run, &serving);
    run.command_done = nullptr; // it named what serve_bus() held
    if (serving && !dump_state(o, device) && status == tools::exit_ok)
        status = tools::exit_service_error;
    return run.finish(status);
}

int run(int argc, char **argv) {
    if (standin::sweep_requested(argc, argv))
        return standin::sweep_main(argc, argv, print_usage);
    options o;
    int status = parse_options(argc, argv, &o);
    if (status >= 0)
        return status;
    return o.compare.recording ? standin::compare_recording(o.compare) : serve(o);
}

} // namespace

int main(int argc, char **argv) {
    tools::init(program);
    return tools::finish_stdout(run(argc, argv));
}
