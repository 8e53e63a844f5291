#include "sweep_options.h"

#include "command_line.h"
#include "common.h"
#include "device.h"
#include "duration.h"
#include "faults.h"
#include "files.h"
#include "numbers.h"

#include <ctype.h>
#include <getopt.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace standin {

namespace {

using tools::usage_error;

constexpr uint64_t max_timeout_usec = 86400ULL * 1000000;
constexpr unsigned long max_jobs = 1024;

enum {
    opt_sweep = 1000,
    opt_merge,
    opt_jobs,
    opt_faults,
    opt_timeout,
    opt_report,
    opt_shard,
    opt_state,
    opt_fault,
    opt_help,
    opt_version,
    opt_own,   // options the sweep gives every run itself
    opt_model, // options for another answer source than the model
};

const struct option long_options[] = {
    {"sweep", no_argument, nullptr, opt_sweep},
    {"sweep-merge", no_argument, nullptr, opt_merge},
    {"jobs", required_argument, nullptr, opt_jobs},
    {"sweep-faults", required_argument, nullptr, opt_faults},
    {"sweep-timeout", required_argument, nullptr, opt_timeout},
    {"sweep-report", required_argument, nullptr, opt_report},
    {"sweep-shard", required_argument, nullptr, opt_shard},
    {"state", required_argument, nullptr, opt_state},
    {"fault", required_argument, nullptr, opt_fault},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {"run", no_argument, nullptr, opt_own},
    {"record", required_argument, nullptr, opt_own},
    {"dump-state", required_argument, nullptr, opt_own},
    {"address", required_argument, nullptr, opt_own},
    {"user", no_argument, nullptr, opt_own},
    {"system", no_argument, nullptr, opt_own},
    {"verbose", no_argument, nullptr, opt_own},
    {"forward-address", required_argument, nullptr, opt_model},
    {"forward-user", no_argument, nullptr, opt_model},
    {"forward-system", no_argument, nullptr, opt_model},
    {"forward-host", required_argument, nullptr, opt_model},
    {"forward-machine", required_argument, nullptr, opt_model},
    {"forward-connections", required_argument, nullptr, opt_model},
    {"forward-timeout", required_argument, nullptr, opt_model},
    {"replay", required_argument, nullptr, opt_model},
    {"replay-match", required_argument, nullptr, opt_model},
    {"replay-timing", no_argument, nullptr, opt_model},
    {"replay-strict", no_argument, nullptr, opt_model},
    {"compare", required_argument, nullptr, opt_model},
    {"ignore", required_argument, nullptr, opt_model},
    {nullptr, 0, nullptr, 0},
};

unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// --sweep-shard K/N.
bool parse_shard(const char *text, sweep_options *o) {
    const char *slash = strchr(text, '/');
    unsigned long k = 0, n = 0;
    if (!slash || !tools::parse_number(text, static_cast<size_t>(slash - text), 1, max_shards, &k) ||
        !tools::parse_number(slash + 1, 1, max_shards, &n) || k > n)
        return false;
    o->shard = static_cast<unsigned>(k);
    o->shards = static_cast<unsigned>(n);
    return true;
}

// What follows the options, for the mode chosen; -1 to go on, else the exit
// status.
int take_arguments(int argc, char **argv, bool sweep, bool sweeping_options, sweep_options *o) {
    if (sweep && o->merge)
        return usage_error("choose one of --sweep and --sweep-merge");
    o->reports = argv + optind;
    o->report_count = static_cast<size_t>(argc - optind);
    o->run.program = argv[0];
    if (o->merge) {
        if (sweeping_options)
            return usage_error("--sweep-merge takes only the reports to merge");
        if (o->report_count == 0)
            return usage_error("--sweep-merge needs the reports to merge");
        return -1;
    }
    if (optind == argc)
        return usage_error("--sweep needs a command to run");
    o->run.command.assign(argv + optind, argv + argc);
    if (!o->jobs)
        o->jobs = usable_cpus();
    return -1;
}

// One of the sweep's own options, or a run's; -1 to go on, else the exit status.
int take_option(int c, const char *value, sweep_options *o, fault_plan *rules) {
    unsigned long n = 0;
    std::string why, unknown;
    char shown[65];
    switch (c) {
    case opt_jobs:
        if (!tools::parse_number(value, 1, max_jobs, &n))
            return usage_error("--jobs needs a whole number from 1 to %lu", max_jobs);
        o->jobs = static_cast<unsigned>(n);
        return -1;
    case opt_faults:
        if (!parse_kinds(value, &o->kinds, &unknown))
            return usage_error("--sweep-faults: unknown fault kind '%s' (%s)",
                               tools::typed_name(unknown.c_str(), shown, sizeof shown), kind_names().c_str());
        return -1;
    case opt_timeout: {
        char unit[16];
        if (tools::parse_duration(value, 1, max_timeout_usec, &o->timeout_usec, unit, sizeof unit) !=
            tools::duration_status::ok)
            return usage_error("--sweep-timeout needs a duration, more than 0 and at most 86400 s, such as "
                               "30, 2.5 or 500ms");
        return -1;
    }
    case opt_report:
        if (!*value)
            return usage_error("--sweep-report needs a file name");
        o->report_path = value;
        return -1;
    case opt_shard:
        if (!parse_shard(value, o))
            return usage_error("--sweep-shard needs K/N, two whole numbers with 1 <= K <= N <= %lu", max_shards);
        return -1;
    case opt_state: {
        device device;
        if (!*value)
            return usage_error("--state needs a file name");
        if (!load_state_file(value, device, &why))
            return usage_error("--state %s: %s", value, why.c_str());
        o->run.run_options.insert(o->run.run_options.end(), {"--state", value});
        return -1;
    }
    case opt_fault:
        if (!rules->add(value, &why))
            return usage_error("--fault '%s': %s", value, why.c_str());
        o->run.run_options.insert(o->run.run_options.end(), {"--fault", value});
        o->rules.push_back(value);
        return -1;
    }
    return -1;
}

// getopt_long's answers that are no option of the sweep's; the exit status.
int refuse(int c, int index, char **argv) {
    char shown[65];
    switch (c) {
    case opt_own:
        return usage_error("--sweep runs, records and dumps every run itself: drop --%s", long_options[index].name);
    case opt_model:
        return usage_error("--sweep answers every run from the stand-in's model: drop --%s",
                           long_options[index].name);
    case ':':
        return usage_error("option '%s' needs a value", tools::typed_name(argv[optind - 1], shown, sizeof shown));
    }
    if (optopt > 0 && optopt < 256)
        return usage_error("unknown option '-%c' (see --help)", isalnum(optopt) ? optopt : '?');
    if (optopt >= opt_sweep) // one of the long ones, given a value
        return usage_error("option '%s' takes no value", tools::typed_name(argv[optind - 1], shown, sizeof shown));
    return tools::unknown_option(argv[optind - 1], long_options);
}

} // namespace

int parse_sweep_options(int argc, char **argv, void (*print_usage)(), sweep_options *o) {
    bool sweep = false, sweeping_options = false, help = false, version = false;
    fault_plan rules; // only to check each rule now
    opterr = 0;
    int c, index = 0, status;
    while ((c = getopt_long(argc, argv, "+:h", long_options, &index)) != -1) {
        if (c >= opt_jobs && c <= opt_fault)
            sweeping_options = true;
        if (c == opt_sweep)
            sweep = true;
        else if (c == opt_merge)
            o->merge = true;
        else if (c == 'h' || c == opt_help)
            help = true;
        else if (c == opt_version)
            version = true;
        else if (c >= opt_jobs && c <= opt_fault) {
            if ((status = take_option(c, optarg, o, &rules)) >= 0)
                return status;
        } else
            return refuse(c, index, argv);
    }
    // As without --sweep: they win over the other options, not beside an argument.
    if ((status = tools::show_help_or_version(help, version, argc - optind, print_usage)) >= 0)
        return status;
    return take_arguments(argc, argv, sweep, sweeping_options, o);
}

const char *sweep_only_option(const char *word) {
    if (strncmp(word, "--", 2) != 0)
        return nullptr;
    const size_t n = strcspn(word + 2, "=");
    for (const struct option &o : long_options)
        if (o.name && o.val >= opt_jobs && o.val <= opt_shard && strlen(o.name) == n &&
            strncmp(o.name, word + 2, n) == 0)
            return o.name;
    return nullptr;
}

bool sweep_requested(int argc, char **argv) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (strcmp(argv[i], "--sweep") == 0 || strcmp(argv[i], "--sweep-merge") == 0)
            return true;
    return false;
}

} // namespace standin
