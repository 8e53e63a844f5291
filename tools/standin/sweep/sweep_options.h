// What --sweep and --sweep-merge are given: the sweep's own options' values,
// read here, and what every run repeats. The command line itself is read by
// the stand-in's one reader (modes.h), which hands the sweep's values here.
#pragma once

#include "run.h"
#include "sweep_plan.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace standin {

// The most shards a sweep is cut into (and a report may name).
constexpr unsigned long max_shards = 10000;

struct sweep_options {
    bool merge = false;
    unsigned jobs = 0; // 0: the CPUs this process may use
    kind_choice kinds = default_kinds();
    uint64_t timeout_usec = 0; // 0: derived from the clean run
    const char *report_path = nullptr;
    const char *junit_path = nullptr;
    unsigned shard = 1, shards = 1;
    std::vector<std::string> rules; // the --fault rules alone, for the plan's name
    sweep_command run;              // what every run repeats
    run_buses buses = run_buses::both; // the buses that name each run's private bus for COMMAND
    char **reports = nullptr;       // --sweep-merge: the reports to merge
    size_t report_count = 0;
};

// The values of the sweep's own options, each into *o; -1 to go on, else the
// exit status after saying what is wrong.
int take_jobs(const char *value, sweep_options *o);
int take_kinds(const char *value, sweep_options *o);
int take_timeout(const char *value, sweep_options *o);
int take_report(const char *value, sweep_options *o);
int take_junit(const char *value, sweep_options *o);
int take_shard(const char *value, sweep_options *o);

// The CPUs this process may use: --jobs' default.
unsigned usable_cpus();

} // namespace standin
