// A sweep's plan: the fault kinds (one table), the variants made of the clean
// run's calls, the --fault rule each variant gets, and the line that
// reproduces it.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace standin {

// One fault kind of the sweep, as the --fault action that gives it.
struct sweep_kind {
    const char *name;
    const char *action;
    bool persistent; // that call and every later one of its operation, not that call only
    bool waits;      // COMMAND waits for an answer that never comes, or comes late: a short bus timeout
    bool by_default; // swept when --sweep-faults does not choose
    // For a kind that waits: a share of the run's bus timeout, in percent,
    // that `action` ("delay:") is completed with in milliseconds; 0 for an
    // action complete as it is.
    unsigned timeout_percent;
};

// Every kind, in the plan's order. A new kind is one row of this table.
extern const sweep_kind sweep_kinds[];
extern const size_t sweep_kind_count;

// Which kinds a sweep takes, indexed as sweep_kinds.
using kind_choice = std::vector<bool>;
// The kinds swept by default.
kind_choice default_kinds();
// Reads --sweep-faults' comma-separated names; false with the first unknown
// one in *unknown.
bool parse_kinds(const char *list, kind_choice *out, std::string *unknown);
// The kinds' names, comma-separated ("error, error-persistent, ..."): every
// kind, or only the default ones.
std::string kind_names(bool defaults_only = false);
// The row named `name`; null for none.
const sweep_kind *find_kind(const char *name);

// The bus timeout a run gets for a kind that waits, when the user set none.
constexpr const char *bus_timeout_variable = "SYSTEMD_BUS_TIMEOUT";
constexpr const char *default_bus_timeout = "1"; // seconds
// What a SYSTEMD_BUS_TIMEOUT value gives a call, as sd-bus reads it: a
// duration, sd-bus's own 25 s for anything else.
unsigned long long bus_timeout_usec(const char *value);

// What every run of a sweep shares and its reproducer repeats.
struct sweep_command {
    std::string program;                  // this program as typed
    std::vector<std::string> run_options; // --state FILE and --fault RULE as given
    std::vector<std::string> command;     // COMMAND and its arguments
    bool bus_timeout_set = false;         // the user set SYSTEMD_BUS_TIMEOUT
    std::string bus_timeout;              // to this
    // The timeout of a run whose fault waits.
    const char *waiting_timeout() const { return bus_timeout_set ? bus_timeout.c_str() : default_bus_timeout; }
};

struct variant {
    size_t index; // in the whole plan
    std::string operation;
    unsigned long call; // of `operation`, from 1
    const sweep_kind *kind;
};

struct sweep_plan {
    std::string name; // the same plan gives the same name on every machine
    std::vector<variant> variants;
};

// Every call of `operations` (the clean run's, in order) with every kind
// `kinds` takes; named by the calls, the kinds, the user's rules (`rules`)
// and the command.
sweep_plan make_plan(const std::vector<std::string> &operations, const kind_choice &kinds,
                     const std::vector<std::string> &rules, const sweep_command &command);

// Whether variant `index` is in shard `shard` of `shards` (from 1).
inline bool in_shard(size_t index, unsigned shard, unsigned shards) { return index % shards == shard - 1; }


// The parts of every reproducer line of a sweep, each quoted for a shell:
// the environment a waiting kind's line starts with, the words before the
// --fault rule (the program, --run and the user's options), and COMMAND.
struct reproducer {
    std::string waiting; // "SYSTEMD_BUS_TIMEOUT=1"
    std::string before;  // "quendra-standin --run --state s.json"
    std::string command; // "./my_program 'an argument'"
};
reproducer reproducer_of(const sweep_command &command);

// The --fault rule that gives the variant, in a sweep of `parts` (whose
// waiting timeout a delay of a share of it is taken from).
std::string rule_for(const std::string &operation, unsigned long call, const sweep_kind &kind,
                     const reproducer &parts);

// The --run line that gives the variant again, each word quoted for a shell.
std::string reproduce(const reproducer &parts, const std::string &operation, unsigned long call,
                      const sweep_kind &kind);

// A word as a POSIX shell reads it back: as it is when nothing in it is
// special, else in single quotes, or as $'...' when it holds a byte that a
// terminal would act on, so that the line is safe to show as it is and
// pasted gives the same word.
std::string shell_word(const std::string &word);

} // namespace standin
