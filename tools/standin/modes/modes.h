// The stand-in's command line: its options and its modes, each one row. A
// mode's row lists the options it takes; the command line is read once into
// `settings`, checked against the rows by one rule, and --help is printed
// from the same rows.
//
// The modes are of two kinds. The stand-in does one thing (serve a bus, run
// COMMAND on a bus of its own, sweep, merge a sweep's reports, compare), and
// answers the calls from one source: the model, unless a source mode (replay,
// forwarding, or both) is chosen. Each option given must be taken by the mode
// that does the thing; an option that only a source mode brings needs that
// source chosen, and a source mode refuses what does not fit it.
#pragma once

#include "command_line.h"
#include "compare.h"
#include "faults.h"
#include "forward_source.h"
#include "replay_index.h"
#include "run.h"
#include "sweep_options.h"

#include <stddef.h>
#include <stdint.h>

namespace standin {

enum class mode { serve, run, compare, sweep, sweep_merge, replay, forward };
constexpr size_t mode_count = 7;

// Every option, one id each, in --help's order.
enum class opt {
    address, user, system, // the bus served (tools::connection_parser names them)
    run, run_bus,
    forward_address, forward_user, forward_system, forward_host, forward_machine, // likewise, "forward-"
    forward_connections, forward_timeout,
    verbose, fault, record, state, dump_state,
    replay, replay_match, replay_timing, replay_strict,
    compare, ignore,
    help, version,
    sweep, jobs, sweep_faults, sweep_timeout, sweep_report, sweep_junit, sweep_shard, sweep_merge,
};
constexpr size_t option_count = static_cast<size_t>(opt::sweep_merge) + 1;

// A set of options, one bit each.
using option_set = uint64_t;
static_assert(option_count <= 64, "an option_set holds every option");
constexpr option_set bit(opt o) { return option_set(1) << static_cast<unsigned>(o); }
template <typename... more> constexpr option_set bits(opt o, more... rest) { return (bit(o) | ... | bit(rest)); }

// Everything the command line says, checked: what main dispatches on.
struct settings {
    mode action = mode::serve;        // what the stand-in does
    bool replay = false;              // answered from a recording (replay_path)...
    bool forward = false;             // ...or by the device, or both: replay first
    tools::connection bus;            // serve: the bus served
    run_buses run_bus = run_buses::both;
    bool verbose = false;
    fault_plan faults;
    const char *record_path = nullptr;
    const char *state_path = nullptr;
    const char *dump_path = nullptr;
    char **args = nullptr;            // run, sweep: COMMAND; sweep_merge: the reports
    size_t arg_count = 0;
    const char *replay_path = nullptr;
    match_mode replay_match = match_mode::json;
    bool replay_timing = false;
    bool replay_strict = false;
    forward_settings forwarding;
    compare_options compare;
    sweep_options sweep;              // sweep, sweep_merge
    const char *program = nullptr;    // argv[0], as typed
};

// Reads and checks the command line into *s; returns -1 to go on, else the
// exit status (exit_ok after --help or --version, exit_usage after saying
// what is wrong).
int read_command_line(int argc, char **argv, settings *s);

// Writes --help's text on standard output.
void print_usage();

} // namespace standin
