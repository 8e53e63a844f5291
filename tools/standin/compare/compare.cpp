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

// A value as the report shows it: compact JSON, cut after 200 bytes.
std::string shown(const json_t *value) {
    if (!value)
        return "nothing";
    tools::malloc_ptr text(json_dumps(value, JSON_ENCODE_ANY | JSON_COMPACT | JSON_REAL_PRECISION(15)));
    std::string out = text ? text.get() : "(out of memory)";
    constexpr size_t most = 200;
    if (out.size() > most) {
        size_t cut = most;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) // a whole character
            cut--;
        out.resize(cut);
        out += "...";
    }
    return out;
}

// One line of the report on standard output, safe for a terminal.
void report(unsigned long line, const operation &op, const std::string &what) {
    std::string text = "line " + std::to_string(line) + ": " + op.name + ": " + what;
    text.resize(tools::make_terminal_safe(&text[0], text.size()));
    text += '\n';
    tools::write_stdout(text.data(), text.size());
}

// How the model's reply differs from the recorded one; "" when they agree.
std::string difference(const recorded_line &rec, const std::string &model,
                       const std::vector<json_path> &ignored) {
    if (rec.got.kind == response_kind::error)
        return "recorded the error " + rec.got.name + ", the model a reply";
    const size_t flags = JSON_DECODE_ANY | JSON_REJECT_DUPLICATES;
    json_ptr left(json_loadb(rec.got.text.data(), rec.got.text.size(), flags, nullptr));
    json_ptr right(json_loadb(model.data(), model.size(), flags, nullptr));
    if (!left || !right) {
        if (rec.got.text == model)
            return "";
        return !left ? "the recorded reply is not JSON" : "the model's reply is not JSON";
    }
    json_difference where;
    if (!first_difference(left.get(), right.get(), ignored, &where))
        return "";
    std::string path = where.path.empty() ? "the whole reply" : json_pointer_text(where.path);
    return path + ": recorded " + shown(where.left) + ", the model " + shown(where.right);
}

} // namespace

bool parse_ignore(const char *text, compare_options::ignore *out, std::string *why) {
    const char *colon = strchr(text, ':');
    if (!colon) {
        *why = "needs OPERATION:PATH, e.g. device-info.get:/info/name";
        return false;
    }
    std::string name(text, colon);
    out->op = find_operation_named(name.c_str());
    if (!out->op) {
        *why = "no operation of that name (see quendra-call --list)";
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

    std::vector<std::vector<json_path>> ignored(operation_count);
    for (const compare_options::ignore &i : options.ignored)
        ignored[static_cast<size_t>(i.op - operations)].push_back(i.path);

    unsigned long agreeing = 0, differing = 0, skipped = 0;
    for (const recorded_line &rec : lines) {
        if (rec.what == recorded_line::kind::left) {
            if (!model.owner().empty() && model.owner() == rec.left)
                model.owner_left();
            continue;
        }
        // A fault answered instead of the device; an unanswered call never reached it.
        if (rec.got.fault || !rec.answered()) {
            skipped++;
            continue;
        }
        bool ok = false;
        std::string reply = model.answer(*rec.op, rec.device_caller(), rec.request.c_str(), &ok);
        std::string what = difference(rec, reply, ignored[static_cast<size_t>(rec.op - operations)]);
        if (what.empty()) {
            agreeing++;
        } else {
            differing++;
            report(rec.line, *rec.op, what);
        }
    }
    const std::string summary = "calls compared: " + std::to_string(agreeing + differing) +
                                ", agreeing: " + std::to_string(agreeing) + ", differing: " + std::to_string(differing) +
                                ", skipped: " + std::to_string(skipped) + "\n";
    tools::write_stdout(summary.data(), summary.size());
    return differing ? tools::exit_service_error : tools::exit_ok;
}

} // namespace standin
