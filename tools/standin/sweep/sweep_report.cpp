#include "sweep_report.h"

#include "common.h"
#include "operation_rows.h"
#include "files.h"
#include "holders.h"

#include <jansson.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace standin {

namespace {

const char *const verdict_names[] = {"crashed", "hung", "lost", "unreached", "reported", "recovered"};
constexpr const char *report_kind = "quendra-standin sweep";
constexpr int report_version = 1;
constexpr size_t max_report = size_t(256) << 20; // a variant takes a few hundred bytes

// Terminal-safe copy of a text for the table.
std::string shown(const std::string &text) {
    std::string copy = text;
    copy.resize(tools::make_terminal_safe(&copy[0], copy.size()));
    return copy;
}

std::string status_text(const variant_result &r) { return r.status < 0 ? "-" : std::to_string(r.status); }

std::string reason(int error) { return strerror(error); }

// The folder a file named `path` would be created in.
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

json_ptr report_json(const sweep_report &report) {
    json_ptr variants(json_array());
    for (const variant_result &r : report.results) {
        json_t *status = r.status < 0 ? json_null() : json_integer(r.status);
        json_array_append_new(variants.get(),
                              json_pack("{sIsssIsssssbsoss}", "index", static_cast<json_int_t>(r.index),
                                        "operation", r.operation.c_str(), "call",
                                        static_cast<json_int_t>(r.call), "fault", r.fault.c_str(), "verdict",
                                        verdict_name(r.judged), "bad", is_bad(r.judged), "status", status,
                                        "reproduce", r.reproduce.c_str()));
    }
    return json_ptr(json_pack("{sssisssIsIsIsbsO}", "report", report_kind, "version", report_version, "plan",
                              report.plan.c_str(), "plan_size", static_cast<json_int_t>(report.plan_size),
                              "shard", static_cast<json_int_t>(report.shard), "shards",
                              static_cast<json_int_t>(report.shards), "complete", report.complete,
                              "variants", variants.get()));
}

bool read_variant(json_t *item, size_t plan_size, variant_result *r) {
    json_int_t index = -1, call = 0;
    const char *operation = nullptr, *fault = nullptr, *verdict_text = nullptr, *reproduce = nullptr;
    int bad = 0;
    json_t *status = nullptr;
    if (json_unpack(item, "{sIsssIsssssbsoss!}", "index", &index, "operation", &operation, "call", &call,
                    "fault", &fault, "verdict", &verdict_text, "bad", &bad, "status", &status, "reproduce",
                    &reproduce) != 0)
        return false;
    if (index < 0 || static_cast<size_t>(index) >= plan_size || call < 1 ||
        !(json_is_null(status) || json_is_integer(status)))
        return false;
    const char *const *v = std::find_if(std::begin(verdict_names), std::end(verdict_names),
                                        [&](const char *name) { return strcmp(name, verdict_text) == 0; });
    if (v == std::end(verdict_names))
        return false;
    r->index = static_cast<size_t>(index);
    r->operation = operation;
    r->call = static_cast<unsigned long>(call);
    r->fault = fault;
    r->judged = static_cast<verdict>(v - verdict_names);
    r->status = json_is_null(status) ? -1 : static_cast<int>(json_integer_value(status));
    r->reproduce = reproduce;
    return true;
}

} // namespace

const char *verdict_name(verdict v) { return verdict_names[static_cast<size_t>(v)]; }

bool is_bad(verdict v) { return v == verdict::crashed || v == verdict::hung || v == verdict::lost; }

bool print_table(std::vector<variant_result> results) {
    std::stable_sort(results.begin(), results.end(), [](const variant_result &a, const variant_result &b) {
        if (is_bad(a.judged) != is_bad(b.judged))
            return is_bad(a.judged);
        return a.index < b.index;
    });
    size_t widths[] = {strlen("operation"), strlen("call"), strlen("fault"), strlen("verdict")};
    for (const variant_result &r : results) {
        widths[0] = std::max(widths[0], shown(r.operation).size());
        widths[1] = std::max(widths[1], std::to_string(r.call).size());
        widths[2] = std::max(widths[2], shown(r.fault).size());
        widths[3] = std::max(widths[3], strlen(verdict_name(r.judged)));
    }
    auto row = [&](const std::string &op, const std::string &call, const std::string &fault,
                   const std::string &v, const std::string &status) {
        printf("%-*s  %*s  %-*s  %-*s  %s\n", static_cast<int>(widths[0]), op.c_str(),
               static_cast<int>(widths[1]), call.c_str(), static_cast<int>(widths[2]), fault.c_str(),
               static_cast<int>(widths[3]), v.c_str(), status.c_str());
    };
    row("operation", "call", "fault", "verdict", "status");
    for (const variant_result &r : results) {
        row(shown(r.operation), std::to_string(r.call), shown(r.fault), verdict_name(r.judged),
            status_text(r));
        if (is_bad(r.judged))
            printf("    %s\n", shown(r.reproduce).c_str());
    }
    return tools::flush_stdout();
}

bool report_file::open(const char *path, std::string *why) {
    struct stat st;
    if (stat(path, &st) < 0) {
        if (errno != ENOENT) {
            *why = reason(errno);
            return false;
        }
        path_ = path;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // A pipe is written to as it is (a shell's >(...) too); one that
        // nobody reads is refused now rather than waited on.
        fd_.reset(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd_) {
            *why = errno == ENXIO ? "nobody reads that pipe" : reason(errno);
            return false;
        }
        fcntl(fd_.get(), F_SETFL, fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
        return true;
    } else if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file, a pipe or a terminal";
        return false;
    } else if (st.st_uid != geteuid()) {
        *why = "the file belongs to another user";
        return false;
    } else {
        tools::malloc_ptr real(realpath(path, nullptr)); // a link's target takes the report
        if (!real) {
            *why = reason(errno);
            return false;
        }
        path_ = real.get();
    }
    std::string probe = folder_of(path_) + "/.quendra-report.XXXXXX";
    if (!tools::fd_holder(mkostemp(&probe[0], O_CLOEXEC))) {
        *why = "cannot create files there: " + reason(errno);
        return false;
    }
    unlink(probe.c_str());
    return true;
}

bool report_file::write(const sweep_report &report, std::string *why) {
    json_ptr json = report_json(report);
    tools::malloc_ptr text(json ? json_dumps(json.get(), JSON_INDENT(2)) : nullptr);
    if (!text) {
        *why = "out of memory";
        return false;
    }
    const std::string out = std::string(text.get()) + "\n";
    if (fd_) {
        if (!write_all(fd_.get(), out.data(), out.size())) {
            *why = reason(errno);
            return false;
        }
        return true;
    }
    mode_t mask = umask(0);
    umask(mask);
    return replace_file(path_.c_str(), out, 0666 & ~mask, why);
}

bool read_report(const char *path, sweep_report *report, std::string *why) {
    std::string text;
    if (!read_named_file(path, max_report, &text, why))
        return false;
    json_error_t error;
    json_ptr json(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error));
    if (!json) {
        *why = "not JSON (line " + std::to_string(error.line) + ", column " + std::to_string(error.column) + ")";
        return false;
    }
    const char *kind = nullptr, *plan = nullptr;
    int version = 0, complete = 0;
    json_int_t plan_size = 0, shard = 0, shards = 0;
    json_t *variants = nullptr;
    if (json_unpack(json.get(), "{sssisssIsIsIsbso!}", "report", &kind, "version", &version, "plan", &plan,
                    "plan_size", &plan_size, "shard", &shard, "shards", &shards, "complete", &complete,
                    "variants", &variants) != 0 ||
        strcmp(kind, report_kind) != 0 || !json_is_array(variants)) {
        *why = "not a report of quendra-standin --sweep";
        return false;
    }
    if (version != report_version) {
        *why = "a report of version " + std::to_string(version) + ", this program reads version " +
               std::to_string(report_version);
        return false;
    }
    if (plan_size < 0 || shards < 1 || shard < 1 || shard > shards) {
        *why = "the plan's size or the shard is out of range";
        return false;
    }
    report->plan = plan;
    report->plan_size = static_cast<size_t>(plan_size);
    report->shard = static_cast<unsigned>(shard);
    report->shards = static_cast<unsigned>(shards);
    report->complete = complete;
    report->results.clear();
    size_t i;
    json_t *item;
    json_array_foreach(variants, i, item) {
        variant_result r;
        if (!read_variant(item, report->plan_size, &r)) {
            *why = "variants[" + std::to_string(i) + "] is not a variant of this plan";
            return false;
        }
        report->results.push_back(std::move(r));
    }
    return true;
}

int merge_reports(char **paths, size_t count) {
    std::vector<sweep_report> reports(count);
    std::string why;
    for (size_t i = 0; i < count; i++)
        if (!read_report(paths[i], &reports[i], &why))
            return tools::usage_error("--sweep-merge %s: %s", paths[i], why.c_str());
    const sweep_report &first = reports[0];
    for (size_t i = 1; i < count; i++)
        if (reports[i].plan != first.plan || reports[i].plan_size != first.plan_size ||
            reports[i].shards != first.shards) {
            tools::diagnostic("%s and %s come from different plans (another program, other calls, "
                              "other faults or another number of shards): nothing merged",
                              paths[0], paths[i]);
            return tools::exit_service_error;
        }

    bool whole = true;
    std::vector<const char *> by_shard(first.shards + 1, nullptr);
    std::vector<variant_result> results;
    std::set<size_t> seen;
    for (size_t i = 0; i < count; i++) {
        const sweep_report &r = reports[i];
        if (by_shard[r.shard]) {
            tools::diagnostic("%s and %s are both shard %u/%u: the second is left out", by_shard[r.shard],
                              paths[i], r.shard, r.shards);
            whole = false;
            continue;
        }
        by_shard[r.shard] = paths[i];
        if (!r.complete) {
            tools::diagnostic("%s: shard %u/%u was interrupted: some of its variants have no result",
                              paths[i], r.shard, r.shards);
            whole = false;
        }
        for (const variant_result &v : r.results)
            if (seen.insert(v.index).second)
                results.push_back(v);
    }
    for (unsigned k = 1; k <= first.shards; k++)
        if (!by_shard[k]) {
            tools::diagnostic("shard %u/%u is missing", k, first.shards);
            whole = false;
        }
    if (whole && seen.size() != first.plan_size) {
        tools::diagnostic("%zu of the plan's %zu variants have no result", first.plan_size - seen.size(),
                          first.plan_size);
        whole = false;
    }
    if (!print_table(results))
        return tools::exit_output_failed;
    bool bad = std::any_of(results.begin(), results.end(), [](const variant_result &r) { return is_bad(r.judged); });
    return bad || !whole ? tools::exit_service_error : tools::exit_ok;
}

} // namespace standin
