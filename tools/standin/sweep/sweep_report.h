// What a sweep found, in the forms a person and CI read it: the table on
// standard output, the JSON report (--sweep-report), and the table again from
// the reports of a sweep's shards (--sweep-merge).
#pragma once

#include "holders.h"
#include "sweep_plan.h"

#include <stddef.h>

#include <string>
#include <vector>

namespace standin {

enum class verdict { crashed, hung, lost, unreached, reported, recovered };

// "crashed", ... as the table and the report spell it.
const char *verdict_name(verdict v);
// The verdict spelt `name`; false for none.
bool verdict_named(const char *name, verdict *v);
// crashed, hung and lost: the program mishandled the device.
bool is_bad(verdict v);

// Where a run's device differs from the clean run's, as a report shows it: a
// JSON Pointer ("" for the whole device) and each side's value, cut as
// --compare cuts them ("nothing" where that side has no such member).
struct state_difference {
    std::string pointer, clean, run;
};

struct variant_result {
    size_t index = 0; // in the whole plan, shards or not
    std::string operation;
    unsigned long call = 0; // the call of `operation` that got the fault, from 1
    std::string fault;      // the fault kind's name
    verdict judged = verdict::reported;
    int status = -1;       // COMMAND's exit status (128 + N for signal N); -1 when hung
    std::string reproduce; // the --run line that gives this variant again
    // lost: the first places where the device differs, and how many more
    std::vector<state_difference> differences;
    size_t differences_not_shown = 0;
    double seconds = 0; // the time the run took
};

// What a report says it is.
constexpr const char *report_kind = "quendra-standin sweep";
constexpr int report_version = 1;

struct sweep_report {
    std::string plan;     // names the plan: the clean run's calls, the fault kinds, the rules, COMMAND
    size_t plan_size = 0; // variants in the whole plan
    unsigned shard = 1, shards = 1;
    bool complete = true;            // false when the sweep ended early
    std::vector<std::string> faults; // the kinds swept, in the plan's order
    reproducer run;                  // the parts of every reproducer line
    double seconds = 0;              // the time the sweep took
    std::vector<variant_result> results;
};

// The table: bad verdicts first, then the rest, each in plan order, with the
// line that reproduces each bad one. False when standard output failed.
bool print_table(std::vector<variant_result> results);

// A file named by --sweep-report: checked and opened before the sweep runs,
// written once it has ended. A regular file (or a new one) is replaced whole,
// never half written; a pipe or a terminal is written to as it is; anything
// else, or another user's file, is refused.
class report_file {
public:
    report_file() = default;
    report_file(const report_file &) = delete;
    report_file &operator=(const report_file &) = delete;

    bool open(const char *path, std::string *why);
    // Writes `text` there: the whole file, or all of it to the pipe.
    bool write(const std::string &text, std::string *why);

private:
    std::string path_;
    tools::fd_holder fd_; // a pipe or a terminal, open already
};

// The report's text: JSON, as --sweep-merge reads it.
std::string report_text(const sweep_report &report);

// Reads a report written by write(). Returns read_status::read, else *why
// says what is wrong: the file is not a report (cannot be read, not JSON,
// not of this program or version), or a report that breaks a rule (a number
// out of range, a variant outside its shard's slice or the plan, a
// reproducer other than the plan gives), named by its member.
enum class read_status { read, not_a_report, refused };
read_status read_report(const char *path, sweep_report *report, std::string *why);

// quendra-standin --sweep-merge REPORT...: the whole table, and 0 when every
// variant of the plan is there and none is bad, 1 when one is bad or missing,
// a shard is missing, a report is refused (the others still merged) or the
// reports' plans differ, 64 when a file cannot be read or is not a report.
// `junit_path`, when not null, is written as --sweep-junit writes it.
int merge_reports(char **paths, size_t count, const char *junit_path);

} // namespace standin
