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

json_t *string_array(const std::vector<std::string> &words) {
    json_t *array = json_array();
    for (const std::string &word : words)
        json_array_append_new(array, json_stringn(word.data(), word.size()));
    return array;
}

} // namespace

const char *verdict_name(verdict v) { return verdict_names[static_cast<size_t>(v)]; }

bool verdict_named(const char *name, verdict *v) {
    for (size_t i = 0; i < sizeof verdict_names / sizeof *verdict_names; i++)
        if (strcmp(verdict_names[i], name) == 0) {
            *v = static_cast<verdict>(i);
            return true;
        }
    return false;
}

namespace {

json_ptr report_json(const sweep_report &report) {
    json_ptr variants(json_array());
    for (const variant_result &r : report.results) {
        json_t *status = r.status < 0 ? json_null() : json_integer(r.status);
        json_t *variant = json_pack("{sIsssIsssssbsoss}", "index", static_cast<json_int_t>(r.index), "operation",
                                    r.operation.c_str(), "call", static_cast<json_int_t>(r.call), "fault",
                                    r.fault.c_str(), "verdict", verdict_name(r.judged), "bad", is_bad(r.judged),
                                    "status", status, "reproduce", r.reproduce.c_str());
        if (variant)
            json_object_set_new(variant, "seconds", json_real(r.seconds));
        if (variant && r.judged == verdict::lost) {
            json_t *differences = json_array();
            for (const state_difference &d : r.differences)
                json_array_append_new(differences, json_pack("{ssssss}", "pointer", d.pointer.c_str(), "clean",
                                                             d.clean.c_str(), "run", d.run.c_str()));
            json_object_set_new(variant, "differences", differences);
            json_object_set_new(variant, "differences_not_shown",
                                json_integer(static_cast<json_int_t>(r.differences_not_shown)));
        }
        json_array_append_new(variants.get(), variant);
    }
    json_t *run = json_pack("{ssssss}", "waiting", report.run.waiting.c_str(), "before",
                            report.run.before.c_str(), "command", report.run.command.c_str());
    return json_ptr(json_pack("{sssisssIsIsIsbsososfsO}", "report", report_kind, "version", report_version,
                              "plan", report.plan.c_str(), "plan_size", static_cast<json_int_t>(report.plan_size),
                              "shard", static_cast<json_int_t>(report.shard), "shards",
                              static_cast<json_int_t>(report.shards), "complete", report.complete, "faults",
                              string_array(report.faults), "run", run, "seconds", report.seconds,
                              "variants", variants.get()));
}

} // namespace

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
        for (const state_difference &d : r.differences)
            printf("      %s: the clean run %s, this run %s\n",
                   d.pointer.empty() ? "the whole device" : shown(d.pointer).c_str(), shown(d.clean).c_str(),
                   shown(d.run).c_str());
        if (r.differences_not_shown)
            printf("      %zu more differences, not shown\n", r.differences_not_shown);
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

std::string report_text(const sweep_report &report) {
    json_ptr json = report_json(report);
    tools::malloc_ptr text(json ? json_dumps(json.get(), JSON_INDENT(2)) : nullptr);
    return text ? std::string(text.get()) + "\n" : std::string();
}

bool report_file::write(const std::string &out, std::string *why) {
    if (out.empty()) {
        *why = "out of memory";
        return false;
    }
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

} // namespace standin
