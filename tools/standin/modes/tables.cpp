#include "tables.h"

#include <stdio.h>
#include <string.h>

namespace standin {

namespace {

constexpr option_set served_buses = bits(opt::address, opt::user, opt::system);
constexpr option_set forward_buses = bits(opt::forward_address, opt::forward_user, opt::forward_system,
                                          opt::forward_host, opt::forward_machine);
constexpr option_set forward_tuning = bits(opt::forward_connections, opt::forward_timeout);
constexpr option_set replay_tuning = bits(opt::replay_match, opt::replay_timing, opt::replay_strict);
constexpr option_set answer_sources = forward_buses | forward_tuning | bit(opt::replay) | replay_tuning;
constexpr option_set state_files = bits(opt::state, opt::dump_state);
// What serving a bus and --run share.
constexpr option_set serving =
    answer_sources | bits(opt::verbose, opt::fault, opt::record) | state_files;
constexpr option_set sweep_own = bits(opt::jobs, opt::sweep_faults, opt::sweep_timeout,
                                      opt::sweep_report, opt::sweep_junit, opt::sweep_shard);
constexpr option_set every_option = (option_set(1) << option_count) - 1;

// The bus options' codes follow each other as the parsers give them.
static_assert(static_cast<int>(opt::system) - static_cast<int>(opt::address) == 2, "served buses");
static_assert(static_cast<int>(opt::forward_machine) - static_cast<int>(opt::forward_address) == 4,
              "forward buses");

const tools::connection_option served_bus_options[] = {
    {"address", '\0', tools::bus_kind::address, "a bus address"},
    {"user", '\0', tools::bus_kind::session, nullptr},
    {"system", '\0', tools::bus_kind::system, nullptr},
};

} // namespace

const option_row option_rows[option_count] = {
    {opt::address, nullptr, '\0', "ADDR", "connect to the bus at the D-Bus address ADDR", false},
    {opt::user, nullptr, '\0', nullptr, "the session bus (the default)", false},
    {opt::system, nullptr, '\0', nullptr, "the system bus", false},
    {opt::run, "run", '\0', nullptr,
     "start a private bus, serve it, and run COMMAND with DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS "
     "naming that bus, so that COMMAND finds the stand-in on whichever bus it opens (no other service of the "
     "machine is on it); when COMMAND ends, end what it left running, the service and the bus, and exit with "
     "COMMAND's status; no ready line",
     false},
    {opt::run_bus, "run-bus", '\0', "BUS",
     "the buses that name the private bus for COMMAND: both (the default), system or user; the other one "
     "stays the machine's",
     false},
    {opt::forward_address, nullptr, '\0', "ADDR", nullptr, false},
    {opt::forward_user, nullptr, '\0', nullptr, nullptr, false},
    {opt::forward_system, nullptr, '\0', nullptr, nullptr, false},
    {opt::forward_host, nullptr, '\0', "[USER@]HOST", nullptr, false},
    {opt::forward_machine, nullptr, '\0', "NAME",
     "answer the operations by forwarding each call, unchanged, to the service on that bus (a device's), "
     "through one connection there per caller, and its answer back; with --replay, only the calls that "
     "match no recorded one",
     false},
    {opt::forward_connections, "forward-connections", '\0', "N",
     "forward for at most N callers at once (default 64)", false},
    {opt::forward_timeout, "forward-timeout", '\0', "DURATION",
     "wait at most DURATION (2, 0.5, 500ms, 1min) for the device's answer to a call (default 25s)", false},
    {opt::verbose, "verbose", '\0', nullptr, "log each call (operation, caller, outcome) on standard error",
     false},
    {opt::fault, "fault", '\0', "OP[@N[-M]]=ACTION", "", false},
    {opt::record, "record", '\0', "FILE",
     "append each call and its answer to FILE, one JSON object per line (mode 0600: requests may carry "
     "secrets); with --replay and forwarding, only the calls forwarded",
     false},
    {opt::state, "state", '\0', "FILE", "start from the device described in the JSON file FILE", false},
    {opt::dump_state, "dump-state", '\0', "FILE", "write the device's state to FILE when the stand-in ends",
     false},
    {opt::replay, "replay", '\0', "FILE",
     "answer from the recording FILE instead of the device: each call as the first unused recorded call of "
     "its operation with the same request; a call without one fails the run (with forwarding: goes to the "
     "device)",
     false},
    {opt::replay_match, "replay-match", '\0', "HOW",
     "the same request: json (equal as JSON, the default), text (the same bytes) or operation (any request, "
     "in order)",
     false},
    {opt::replay_timing, "replay-timing", '\0', nullptr, "answer after the recorded time, serving others meanwhile",
     false},
    {opt::replay_strict, "replay-strict", '\0', nullptr, "fail, too, when recorded calls were never replayed",
     false},
    {opt::compare, "compare", '\0', "FILE",
     "feed the calls recorded in FILE to the device (from --state or fresh) and report each whose answer "
     "differs; no bus",
     false},
    {opt::ignore, "ignore", '\0', "OP:PATH",
     "with --compare, leave the member at the JSON Pointer PATH of OP's replies out (e.g. "
     "device-info.get:/info/name; OP * for every operation); repeatable",
     false},
    {opt::help, "help", 'h', nullptr, "show this text", false},
    {opt::version, "version", '\0', nullptr, "show the version", false},
    {opt::sweep, "sweep", '\0', nullptr,
     "run COMMAND under --run twice, then once for every call and fault kind; print each run's verdict (bad: "
     "crashed, hung, lost; reported, recovered, unreached) and the --run line that repeats a bad one",
     true},
    {opt::jobs, "jobs", '\0', "N", "runs at a time (default: the CPUs this process may use)", false},
    {opt::sweep_faults, "sweep-faults", '\0', "LIST", "", false},
    {opt::sweep_timeout, "sweep-timeout", '\0', "DURATION",
     "a run's bound (default: 5 s, plus 5 times the clean run's time, plus 3 times the no-reply bus timeout)",
     false},
    {opt::sweep_report, "sweep-report", '\0', "FILE", "the verdicts as JSON, for CI", false},
    {opt::sweep_junit, "sweep-junit", '\0', "FILE",
     "the verdicts as JUnit XML, as CI servers show test results (also with --sweep-merge)", false},
    {opt::sweep_shard, "sweep-shard", '\0', "K/N",
     "only the Kth of N slices of the runs; auto: K and N from CI_NODE_INDEX and CI_NODE_TOTAL", false},
    {opt::sweep_merge, "sweep-merge", '\0', nullptr,
     "print the table of a sweep from its shards' reports, the REPORT files", false},
};

const mode_row mode_rows[mode_count] = {
    {mode::serve, false, 0, served_buses | serving, {}, arguments::none, nullptr,
     "[--address ADDR | --user | --system] [OPTION...]"},
    {mode::run, false, bit(opt::run), bits(opt::run, opt::run_bus) | serving,
     {{served_buses, "it starts a bus of its own"}, {}}, arguments::command, "a command to run",
     "--run [OPTION...] -- COMMAND [ARG...]"},
    {mode::compare, false, bit(opt::compare), bits(opt::compare, opt::state, opt::ignore),
     {{served_buses | serving, "it uses no bus"}, {}}, arguments::none, nullptr,
     "--compare FILE [--state FILE] [--ignore OP:PATH]..."},
    {mode::sweep, false, bit(opt::sweep), bits(opt::sweep, opt::run_bus, opt::fault, opt::state) | sweep_own,
     {{served_buses | bits(opt::run, opt::record, opt::dump_state, opt::verbose),
       "it runs, records and dumps every run itself"},
      {answer_sources, "it answers every run from the stand-in's model"}},
     arguments::command, "a command to run", "--sweep [SWEEP-OPTION...] [OPT...] -- COMMAND [ARG...]"},
    {mode::sweep_merge, false, bit(opt::sweep_merge), bits(opt::sweep_merge, opt::sweep_junit),
     {{every_option, "it takes only the reports to merge"}, {}}, arguments::reports, "the reports to merge",
     "--sweep-merge REPORT..."},
    {mode::replay, true, bit(opt::replay), bit(opt::replay) | replay_tuning,
     {{state_files, "it answers from the recording, not from a device"}, {}}, arguments::none, nullptr, nullptr},
    {mode::forward, true, forward_buses, forward_buses | forward_tuning,
     {{state_files, "the device's state is the device's"}, {}}, arguments::none, nullptr, nullptr},
};

const option_row &row_of(opt o) { return option_rows[static_cast<size_t>(o)]; }
const mode_row &row_of(mode m) { return mode_rows[static_cast<size_t>(m)]; }

option_parsers::option_parsers()
    : served("", served_bus_options, code(opt::address)),
      forwarded("forward-", tools::all_connection_options, code(opt::forward_address)), table("+:h") {
    size_t n = 0;
    for (const option_row &row : option_rows)
        if (row.name)
            own_[n++] = {row.name, row.value ? required_argument : no_argument, nullptr, code(row.id)};
    table.add(own_, n);
    table.add(served);
    table.add(forwarded);
}

int option_parsers::option_of(int c) {
    return c >= first_code && c < first_code + static_cast<int>(option_count) ? c - first_code : -1;
}

const char *option_parsers::name(opt o) const {
    static char names[option_count][40];
    char *shown = names[static_cast<size_t>(o)];
    for (const struct option *row = table.long_options(); row->name; row++)
        if (row->val == code(o)) {
            snprintf(shown, sizeof names[0], "--%s", row->name);
            return shown;
        }
    return "?";
}

std::string option_parsers::names(option_set set) const {
    std::string out;
    size_t count = 0, shown = 0;
    for (size_t i = 0; i < option_count; i++)
        count += (set >> i) & 1;
    for (size_t i = 0; i < option_count; i++) {
        if (!((set >> i) & 1))
            continue;
        if (shown > 0)
            out += shown + 1 == count ? " and " : ", ";
        out += name(static_cast<opt>(i));
        shown++;
    }
    return count > 1 ? "one of " + out : out;
}

} // namespace standin
