#include "compare.h"

#include "common.h"
#include "device.h"
#include "output.h"
#include "files.h"
#include "recording.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace standin {

namespace {

json_ptr parsed(const std::string &text) {
    return json_ptr(json_loadb(text.data(), text.size(), JSON_DECODE_ANY | JSON_REJECT_DUPLICATES, nullptr));
}

// One line of the report on standard output, safe for a terminal.
void report(unsigned long line, const operation &op, const std::string &what) {
    std::string text = "line " + std::to_string(line) + ": " + op.name + ": " + what;
    text.resize(tools::make_terminal_safe(&text[0], text.size()));
    text += '\n';
    tools::write_stdout(text.data(), text.size());
}

// A reply's answer as the row of a refusal shows it: its "status" and
// "error" as given.
std::string answer_of(const json_t *reply) {
    if (!json_is_object(reply))
        return "a reply that is not a JSON object";
    const json_t *status = json_object_get(reply, "status"), *error = json_object_get(reply, "error");
    if (!status && !error)
        return "neither status nor error";
    std::string text = status ? "status " + json_shown(status) : "";
    if (error)
        text += (status ? " and error " : "error ") + json_shown(error);
    return text;
}

// The one string a recorded answer holds: a reply, or a body of signature
// "s", which is the same message on the bus; null for any other answer.
const char *one_string(const response &r) {
    if (r.kind == response_kind::reply)
        return r.text.c_str();
    if (r.kind == response_kind::message && r.signature == "s")
        return json_string_value(json_array_get(r.values.get(), 0));
    return nullptr;
}

// The recorded call and the model's answer to it, each side parsed.
struct answers {
    const recorded_line &rec;
    json_ptr recorded, model;
};

// Reports how the model's reply differs from the recorded one; false when
// they agree.
bool report_difference(const answers &a, const std::vector<json_path> &ignored) {
    const recorded_line &rec = a.rec;
    if (rec.got.kind == response_kind::error) {
        json_ptr message(json_string(rec.got.text.c_str()));
        report(rec.line, *rec.op, "recorded the D-Bus error " + rec.got.name + ": " + json_shown(message.get()) +
                                      ", the model " + answer_of(a.model.get()));
        return true;
    }
    if (rec.got.kind == response_kind::message && !one_string(rec.got)) {
        report(rec.line, *rec.op, "recorded a reply of signature \"" + rec.got.signature + "\", the model one string");
        return true;
    }
    if (!a.model) { // never: the model answers in JSON
        report(rec.line, *rec.op, "the model's reply is not JSON");
        return true;
    }
    if (!a.recorded) {
        report(rec.line, *rec.op, "recorded a reply that is not JSON, the model " + answer_of(a.model.get()));
        return true;
    }
    std::vector<json_difference> found;
    if (json_differences(a.recorded.get(), a.model.get(), ignored, 0, &found) == 0)
        return false;
    // A refusal's row shows "status" and "error" itself: they are neither
    // listed again nor counted among the rest.
    std::vector<json_path> left_out = ignored;
    if (!reports_success(a.recorded.get()) || !reports_success(a.model.get())) {
        report(rec.line, *rec.op, "recorded " + answer_of(a.recorded.get()) + ", the model " + answer_of(a.model.get()));
        left_out.push_back({"status"});
        left_out.push_back({"error"});
    }
    size_t count = json_differences(a.recorded.get(), a.model.get(), left_out, most_differences, &found);
    for (size_t i = 0; i < found.size() && i < most_differences; i++) {
        const json_difference &d = found[i];
        std::string path = d.path.empty() ? "the whole reply" : json_pointer_text(d.path);
        report(rec.line, *rec.op, path + ": recorded " + json_shown(d.left) + ", the model " + json_shown(d.right));
    }
    if (count > most_differences)
        report(rec.line, *rec.op, std::to_string(count - most_differences) + " more differences, not shown");
    return true;
}

} // namespace

bool parse_ignore(const char *text, compare_options::ignore *out, std::string *why) {
    const char *colon = strchr(text, ':');
    if (!colon) {
        *why = "needs OPERATION:PATH, e.g. device-info.get:/info/name";
        return false;
    }
    std::string name(text, colon);
    out->op = name == "*" ? nullptr : find_operation_named(name.c_str());
    if (!out->op && name != "*") {
        *why = "no operation of that name (see quendra-call --list), nor *";
        return false;
    }
    return parse_json_pointer(colon + 1, &out->path, why);
}

int compare_recording(const compare_options &options) {
    std::vector<recorded_line> lines;
    std::string why;
    if (!read_recording(options.recording, &lines, &why))
        return tools::usage_error("--compare %s: %s", options.recording, why.c_str());
    device model;
    if (options.state && !load_state_file(options.state, model, &why))
        return tools::usage_error("--state %s: %s", options.state, why.c_str());
    // The recorded callers were on the device's bus when they called.
    model.watch_owner = [](const std::string &) { return true; };
    model.unwatch_owner = [] {};
    const json_ptr start = model.state(); // what a restart fault brings back

    std::vector<std::vector<json_path>> ignored(operation_count);
    for (const compare_options::ignore &i : options.ignored)
        for (size_t op = 0; op < operation_count; op++)
            if (!i.op || i.op == &operations[op])
                ignored[op].push_back(i.path);

    unsigned long agreeing = 0, differing = 0, skipped = 0;
    for (const recorded_line &rec : lines) {
        if (rec.what == recorded_line::kind::left) {
            if (!model.owner().empty() && model.owner() == rec.left)
                model.owner_left();
            continue;
        }
        // A fault answered instead of the device; an unanswered call never reached it.
        if (rec.got.fault || !rec.answered()) {
            // A restart started the device again: the calls after it met it as it starts.
            if (rec.answered() && rec.got.kind == response_kind::restart) {
                model.owner_left();
                model.load_state(start.get(), &why);
            }
            skipped++;
            continue;
        }
        bool ok = false;
        std::string reply = model.answer(*rec.op, rec.device_caller(), rec.request.c_str(), &ok);
        const char *recorded = one_string(rec.got);
        if (report_difference({rec, parsed(recorded ? recorded : ""), parsed(reply)},
                              ignored[static_cast<size_t>(rec.op - operations)]))
            differing++;
        else
            agreeing++;
    }
    const std::string summary = "calls compared: " + std::to_string(agreeing + differing) +
                                ", agreeing: " + std::to_string(agreeing) + ", differing: " + std::to_string(differing) +
                                ", skipped: " + std::to_string(skipped) + "\n";
    tools::write_stdout(summary.data(), summary.size());
    return differing ? tools::exit_service_error : tools::exit_ok;
}

} // namespace standin
