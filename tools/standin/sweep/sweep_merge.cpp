// --sweep-merge: the reports of a sweep's shards read back, each checked
// against the plan it names before anything of it is believed, and put
// together into the whole sweep's table.
#include "sweep_report.h"

#include "common.h"
#include "files.h"
#include "json_compare.h"
#include "operation_rows.h"
#include "sweep_junit.h"
#include "sweep_options.h"

#include <jansson.h>

#include <string.h>

#include <algorithm>
#include <set>

namespace standin {

namespace {

constexpr size_t max_report = size_t(256) << 20; // a variant takes a few hundred bytes
// Far more variants than a report of max_report holds: the plan's size
// sizes nothing, it is only compared.
constexpr json_int_t max_plan_size = json_int_t(1) << 32;
constexpr double max_seconds = 366.0 * 86400;
// A difference's texts: a value is cut at shown_most bytes, a pointer is a member's path.
constexpr size_t max_shown = 4096;

struct refusal {
    std::string *why;
    bool operator()(const std::string &text) const {
        *why = text;
        return false;
    }
};

bool whole_in(json_t *value, json_int_t lo, json_int_t hi) {
    return json_is_integer(value) && json_integer_value(value) >= lo && json_integer_value(value) <= hi;
}

bool seconds_in_range(json_t *value, double *ret) {
    const double s = json_number_value(value);
    if (!json_is_number(value) || !(s >= 0 && s <= max_seconds))
        return false;
    *ret = s;
    return true;
}

std::string range(json_int_t lo, json_int_t hi) {
    return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// The faults member: kinds of the table, each once, in the table's order.
bool read_faults(json_t *faults, std::vector<std::string> *out, std::string *why) {
    refusal refuse{why};
    if (!json_is_array(faults) || json_array_size(faults) == 0)
        return refuse("member \"faults\" must be an array of fault kinds");
    const sweep_kind *last = nullptr;
    size_t i;
    json_t *item;
    json_array_foreach(faults, i, item) {
        const sweep_kind *kind = json_is_string(item) ? find_kind(json_string_value(item)) : nullptr;
        if (!kind || kind <= last)
            return refuse("faults[" + std::to_string(i) + "] is not a fault kind in the plan's order");
        last = kind;
        out->push_back(kind->name);
    }
    return true;
}

// A lost variant's differences: at most most_differences, each three short
// texts; none for another verdict.
bool read_differences(json_t *differences, json_t *not_shown, variant_result *r, std::string *why) {
    refusal refuse{why};
    if (r->judged != verdict::lost)
        return !differences && !not_shown ? true : refuse("only a lost variant has differences");
    if (!json_is_array(differences) || json_array_size(differences) > most_differences)
        return refuse("member \"differences\" must be an array of at most " + std::to_string(most_differences) +
                      " differences");
    if (!whole_in(not_shown, 0, max_plan_size))
        return refuse("member \"differences_not_shown\" must be " + range(0, max_plan_size));
    r->differences_not_shown = static_cast<size_t>(json_integer_value(not_shown));
    size_t i;
    json_t *item;
    json_array_foreach(differences, i, item) {
        const char *pointer = nullptr, *clean = nullptr, *run = nullptr;
        if (json_unpack(item, "{ssssss!}", "pointer", &pointer, "clean", &clean, "run", &run) != 0 ||
            strlen(pointer) > max_shown || strlen(clean) > max_shown || strlen(run) > max_shown)
            return refuse("differences[" + std::to_string(i) + "] is not a pointer and two values, each at most " +
                          std::to_string(max_shown) + " bytes");
        r->differences.push_back({pointer, clean, run});
    }
    return true;
}

// One variant of `report`, checked against the plan and the shard it says.
bool read_variant(json_t *item, const sweep_report &report, variant_result *r, std::string *why) {
    refusal refuse{why};
    json_t *index = nullptr, *call = nullptr, *status = nullptr;
    const char *operation = nullptr, *fault = nullptr, *verdict_text = nullptr, *reproduced = nullptr;
    json_t *differences = nullptr, *not_shown = nullptr, *seconds = nullptr;
    int bad = 0;
    if (json_unpack(item, "{sosssosssssbsosssos?os?o!}", "index", &index, "operation", &operation, "call", &call,
                    "fault", &fault, "verdict", &verdict_text, "bad", &bad, "status", &status, "reproduce",
                    &reproduced, "seconds", &seconds, "differences", &differences, "differences_not_shown",
                    &not_shown) != 0)
        return refuse("not a variant (it needs index, operation, call, fault, verdict, bad, status, reproduce "
                      "and seconds, a lost one differences and differences_not_shown, and nothing else)");
    if (!seconds_in_range(seconds, &r->seconds))
        return refuse("member \"seconds\" must be a number of seconds from 0 to a year");
    const json_int_t plan_size = static_cast<json_int_t>(report.plan_size);
    if (!whole_in(index, 0, plan_size - 1))
        return refuse("member \"index\" must be " + range(0, plan_size - 1) + ", within the plan");
    r->index = static_cast<size_t>(json_integer_value(index));
    if (!in_shard(r->index, report.shard, report.shards))
        return refuse("member \"index\" is outside the slice of shard " + std::to_string(report.shard) + "/" +
                      std::to_string(report.shards));
    if (!find_operation_named(operation))
        return refuse("member \"operation\" names no operation");
    if (!whole_in(call, 1, plan_size))
        return refuse("member \"call\" must be " + range(1, plan_size));
    const auto at = std::find(report.faults.begin(), report.faults.end(), fault);
    if (at == report.faults.end())
        return refuse("member \"fault\" is not one of the report's faults");
    if (r->index % report.faults.size() != static_cast<size_t>(at - report.faults.begin()))
        return refuse("member \"fault\" is not the fault of variant " + std::to_string(r->index) + " of the plan");
    if (!verdict_named(verdict_text, &r->judged))
        return refuse("member \"verdict\" is not a verdict");
    if (bad != is_bad(r->judged))
        return refuse("member \"bad\" does not go with the verdict");
    const bool hung = r->judged == verdict::hung;
    if (hung ? !json_is_null(status) : !whole_in(status, 0, 255))
        return refuse(hung ? "member \"status\" must be null for a hung run"
                           : "member \"status\" must be " + range(0, 255));
    r->status = hung ? -1 : static_cast<int>(json_integer_value(status));
    r->operation = operation;
    r->call = static_cast<unsigned long>(json_integer_value(call));
    r->fault = fault;
    r->reproduce = reproduce(report.run, r->operation, r->call, *find_kind(fault));
    if (r->reproduce != reproduced)
        return refuse("member \"reproduce\" is not the line the plan gives");
    return read_differences(differences, not_shown, r, why);
}

// The members around the variants; false when one breaks a rule.
bool read_header(json_t *json, sweep_report *report, json_t **variants, std::string *why) {
    refusal refuse{why};
    const char *kind = nullptr, *plan = nullptr, *waiting = nullptr, *before = nullptr, *command = nullptr;
    json_t *plan_size = nullptr, *shard = nullptr, *shards = nullptr, *faults = nullptr, *seconds = nullptr;
    int version = 0, complete = 0;
    if (json_unpack(json, "{sssisssosososbsos{ssssss!}soso!}", "report", &kind, "version", &version, "plan", &plan,
                    "plan_size", &plan_size, "shard", &shard, "shards", &shards, "complete", &complete, "faults",
                    &faults, "run", "waiting", &waiting, "before", &before, "command", &command, "seconds",
                    &seconds, "variants", variants) != 0 ||
        !json_is_array(*variants))
        return refuse("not a report of quendra-standin --sweep");
    if (!whole_in(shards, 1, max_shards))
        return refuse("member \"shards\" must be " + range(1, max_shards));
    if (!whole_in(shard, 1, json_integer_value(shards)))
        return refuse("member \"shard\" must be from 1 to its \"shards\"");
    if (!whole_in(plan_size, 0, max_plan_size))
        return refuse("member \"plan_size\" must be " + range(0, max_plan_size));
    double s = 0;
    if (!seconds_in_range(seconds, &s))
        return refuse("member \"seconds\" must be a number of seconds from 0 to a year");
    report->plan = plan;
    report->plan_size = static_cast<size_t>(json_integer_value(plan_size));
    report->shard = static_cast<unsigned>(json_integer_value(shard));
    report->shards = static_cast<unsigned>(json_integer_value(shards));
    report->complete = complete;
    report->seconds = s;
    report->run = {waiting, before, command};
    return read_faults(faults, &report->faults, why);
}

read_status check_report(json_t *json, sweep_report *report, std::string *why) {
    const char *kind = nullptr;
    int version = 0;
    if (json_unpack(json, "{sssi}", "report", &kind, "version", &version) != 0 || strcmp(kind, report_kind) != 0) {
        *why = "not a report of quendra-standin --sweep";
        return read_status::not_a_report;
    }
    if (version != report_version) {
        *why = "a report of version " + std::to_string(version) + ", this program reads version " +
               std::to_string(report_version);
        return read_status::not_a_report;
    }
    json_t *variants = nullptr;
    if (!read_header(json, report, &variants, why))
        return read_status::refused;
    std::set<size_t> seen;
    size_t i;
    json_t *item;
    json_array_foreach(variants, i, item) {
        variant_result r;
        const std::string where = "variants[" + std::to_string(i) + "]: ";
        if (!read_variant(item, *report, &r, why)) {
            *why = where + *why;
            return read_status::refused;
        }
        if (!seen.insert(r.index).second) {
            *why = where + "variant " + std::to_string(r.index) + " appears twice";
            return read_status::refused;
        }
        report->results.push_back(std::move(r));
    }
    return read_status::read;
}

// Whether two reports come from one sweep: the plan, and what it ran.
bool same_plan(const sweep_report &a, const sweep_report &b) {
    return a.plan == b.plan && a.plan_size == b.plan_size && a.shards == b.shards && a.faults == b.faults &&
           a.run.waiting == b.run.waiting && a.run.before == b.run.before && a.run.command == b.run.command;
}

} // namespace

read_status read_report(const char *path, sweep_report *report, std::string *why) {
    std::string text;
    if (!read_named_file(path, max_report, &text, why))
        return read_status::not_a_report;
    json_error_t error;
    json_ptr json(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error));
    if (!json) {
        *why = "not JSON (line " + std::to_string(error.line) + ", column " + std::to_string(error.column) + ")";
        return read_status::not_a_report;
    }
    *report = sweep_report{};
    return check_report(json.get(), report, why);
}

namespace {

// The reports that can be merged, with their files' names; -1 to go on, else
// the exit status for a file that is no report.
int read_reports(char **paths, size_t count, std::vector<sweep_report> *reports, std::vector<const char *> *names,
                 bool *whole) {
    for (size_t i = 0; i < count; i++) {
        sweep_report report;
        std::string why;
        switch (read_report(paths[i], &report, &why)) {
        case read_status::not_a_report:
            return tools::usage_error("--sweep-merge %s: %s", paths[i], why.c_str());
        case read_status::refused:
            tools::diagnostic("--sweep-merge %s: %s: the report is left out", paths[i], why.c_str());
            *whole = false;
            break;
        case read_status::read:
            reports->push_back(std::move(report));
            names->push_back(paths[i]);
            break;
        }
    }
    return -1;
}

} // namespace

int merge_reports(char **paths, size_t count, const char *junit_path) {
    report_file junit;
    std::string why;
    if (junit_path && !junit.open(junit_path, &why))
        return tools::usage_error("--sweep-junit %s: %s", junit_path, why.c_str());
    std::vector<sweep_report> reports;
    std::vector<const char *> names;
    bool whole = true;
    int status = read_reports(paths, count, &reports, &names, &whole);
    if (status >= 0)
        return status;
    if (reports.empty())
        return tools::exit_service_error;
    const sweep_report &first = reports[0];
    for (size_t i = 1; i < reports.size(); i++)
        if (!same_plan(reports[i], first)) {
            tools::diagnostic("%s and %s come from different plans (another program, other calls, "
                              "other faults or another number of shards): nothing merged",
                              names[0], names[i]);
            return tools::exit_service_error;
        }

    std::vector<const char *> by_shard(first.shards + 1, nullptr);
    std::vector<variant_result> results;
    double seconds = 0; // the shards', added
    for (size_t i = 0; i < reports.size(); i++) {
        const sweep_report &r = reports[i];
        if (by_shard[r.shard]) {
            tools::diagnostic("%s and %s are both shard %u/%u: the second is left out", by_shard[r.shard],
                              names[i], r.shard, r.shards);
            whole = false;
            continue;
        }
        by_shard[r.shard] = names[i];
        if (!r.complete) {
            tools::diagnostic("%s: shard %u/%u was interrupted: some of its variants have no result", names[i],
                              r.shard, r.shards);
            whole = false;
        }
        // The shards' slices do not overlap: each variant was checked to be in its own.
        results.insert(results.end(), r.results.begin(), r.results.end());
        seconds += r.seconds;
    }
    for (unsigned k = 1; k <= first.shards; k++)
        if (!by_shard[k]) {
            tools::diagnostic("shard %u/%u is missing", k, first.shards);
            whole = false;
        }
    if (whole && results.size() != first.plan_size) {
        tools::diagnostic("%zu of the plan's %zu variants have no result", first.plan_size - results.size(),
                          first.plan_size);
        whole = false;
    }
    if (junit_path && !junit.write(junit_xml(first.run.command, seconds, results), &why)) {
        tools::diagnostic("cannot write the JUnit report %s: %s", junit_path, why.c_str());
        whole = false;
    }
    if (!print_table(results))
        return tools::exit_output_failed;
    bool bad = std::any_of(results.begin(), results.end(), [](const variant_result &r) { return is_bad(r.judged); });
    return bad || !whole ? tools::exit_service_error : tools::exit_ok;
}

} // namespace standin
