// The command line of --sweep and --sweep-merge.
#pragma once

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
    unsigned shard = 1, shards = 1;
    std::vector<std::string> rules; // the --fault rules alone, for the plan's name
    sweep_command run;              // what every run repeats
    char **reports = nullptr;       // --sweep-merge: the reports to merge
    size_t report_count = 0;
};

// True when the command line (before "--") asks for --sweep or --sweep-merge:
// main hands such a command line to sweep_main() whole.
bool sweep_requested(int argc, char **argv);

// The option `word` names ("--jobs", "--jobs=2") when it is one that only
// --sweep takes, without its dashes; null for any other word.
const char *sweep_only_option(const char *word);

// Reads the command line into *o; returns -1 to go on, else the exit status
// (a usage error, or 0 after --help or --version through `print_usage`).
int parse_sweep_options(int argc, char **argv, void (*print_usage)(), sweep_options *o);

} // namespace standin
