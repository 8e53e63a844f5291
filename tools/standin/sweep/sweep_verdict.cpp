#include "sweep_verdict.h"

#include "common.h"
#include "device.h"
#include "files.h"
#include "json_compare.h"
#include "recording.h"
#include "sweep_plan.h"

#include <jansson.h>

#include <algorithm>

namespace standin {

namespace {

using tools::diagnostic;

// The last lines of a run's output, at most `limit` bytes, for a diagnostic.
std::vector<std::string> output_tail(const std::string &path, size_t limit = 2000) {
    std::string text;
    if (tools::file_ptr f{fopen(path.c_str(), "re")}) {
        fseeko(f.get(), 0, SEEK_END);
        off_t size = ftello(f.get());
        fseeko(f.get(), size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0, SEEK_SET);
        char buf[4096];
        size_t n = fread(buf, 1, sizeof buf, f.get());
        text.assign(buf, std::min(n, limit));
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

const char *ordinal_suffix(unsigned long n) {
    if (n % 100 >= 11 && n % 100 <= 13)
        return "th";
    return n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
}

void report_clean_failure(const sweep_run &r) {
    const std::vector<std::string> tail = output_tail(r.dir + "/output");
    if (r.hung)
        diagnostic("the clean run of COMMAND did not end within --sweep-timeout: fix the program's clean "
                   "run first");
    else
        diagnostic("the clean run of COMMAND exited with status %d: fix the program's clean run first%s",
                   r.status, tail.empty() ? "" : "; its output ended:");
    for (const std::string &line : tail)
        diagnostic("  %s", line.c_str());
}

// Says where the two clean runs' calls first differ.
void report_difference(const std::vector<swept_call> &first, const std::vector<swept_call> &second) {
    size_t differs = 0;
    while (differs < first.size() && differs < second.size() && first[differs] == second[differs])
        differs++;
    if (differs == first.size() && differs == second.size())
        return;
    const char *first_op = differs < first.size() ? first[differs].operation.c_str() : "no call";
    const char *second_op = differs < second.size() ? second[differs].operation.c_str() : "no call";
    diagnostic("COMMAND is not deterministic: its two clean runs differ from the %zu%s call on (%s in "
               "the first, %s in the second; %zu and %zu calls in all); the sweep goes on with the "
               "first run's calls",
               differs + 1, ordinal_suffix(differs + 1), first_op, second_op, first.size(), second.size());
}

} // namespace

bool read_run_calls(const std::string &dir, std::vector<swept_call> *calls, std::string *why) {
    std::vector<recorded_line> lines;
    const bool ok = read_recording((dir + "/calls").c_str(), &lines, why);
    for (const recorded_line &line : lines)
        if (line.what == recorded_line::kind::call) // not the owner's leaving
            calls->push_back({line.op->name, line.request, line.request_length});
    return ok;
}

tools::json_ptr read_run_state(const std::string &dir, std::string *why) {
    device dev;
    if (!load_state_file((dir + "/state.json").c_str(), dev, why))
        return nullptr;
    return dev.state();
}

bool check_clean_runs(const sweep_run &first, const sweep_run &second, clean_baseline *out) {
    for (const sweep_run *r : {&first, &second})
        if (r->hung || r->status != 0) {
            report_clean_failure(*r);
            return false;
        }
    std::vector<swept_call> other;
    std::string why;
    tools::json_ptr other_state;
    if (!read_run_calls(first.dir, &out->calls, &why) || !read_run_calls(second.dir, &other, &why) ||
        !(out->state = read_run_state(first.dir, &why)) || !(other_state = read_run_state(second.dir, &why))) {
        diagnostic("cannot read what the clean run recorded: %s", why.c_str());
        return false;
    }
    report_difference(out->calls, other);
    if (!json_equal(out->state.get(), other_state.get()))
        diagnostic("COMMAND's two clean runs left different devices: a \"lost\" verdict may come from "
                   "that rather than from the fault");
    return true;
}

// Where the run's device differs from the clean run's.
void find_differences(const json_t *clean, const json_t *run, variant_result *result) {
    std::vector<json_difference> found;
    const size_t count = json_differences(clean, run, {}, most_differences, &found);
    for (const json_difference &d : found)
        result->differences.push_back({json_pointer_text(d.path), json_shown(d.left), json_shown(d.right)});
    result->differences_not_shown = count - found.size();
}

verdict judge(const sweep_run &r, const json_t *clean_state, variant_result *result) {
    if (r.hung)
        return verdict::hung;
    if (r.status > 128 && r.status <= 128 + 64)
        return verdict::crashed;
    std::vector<swept_call> calls;
    std::string why;
    read_run_calls(r.dir, &calls, &why); // a run killed while it wrote still made the calls before
    const unsigned long reached = static_cast<unsigned long>(
        std::count_if(calls.begin(), calls.end(), [&](const swept_call &c) { return c.operation == r.v->operation; }));
    if (reached < r.v->call)
        return verdict::unreached;
    if (r.status != 0)
        return verdict::reported;
    tools::json_ptr state = read_run_state(r.dir, &why);
    if (state && json_equal(state.get(), clean_state))
        return verdict::recovered;
    find_differences(clean_state, state.get(), result); // a device that cannot be read differs whole
    return verdict::lost;
}

} // namespace standin
