#include "faults.h"

#include "common.h"

#include <jansson.h>
#include <stdlib.h>
#include <string.h>

namespace standin {

namespace {

constexpr unsigned max_delay_ms = 3600 * 1000;
constexpr unsigned long max_from = 1000000000;

// A plain decimal number from `lo` to `hi`, nothing else (no sign, no blanks).
bool parse_number(const std::string &text, unsigned long lo, unsigned long hi, unsigned long *ret) {
    // Ten characters are enough for either limit, and leading zeros count towards them:
    // "0000000005" reads as 5, one more zero is refused. On failure *ret keeps its value, which is
    // how a selector without a range keeps its defaults.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long value = strtoul(text.c_str(), nullptr, 10);
    if (value < lo || value > hi)
        return false;
    *ret = value;
    return true;
}

// D-Bus strings must be valid UTF-8; Jansson checks it the same way.
bool is_utf8(const std::string &text) {
    json_t *j = json_stringn(text.data(), text.size());
    json_decref(j);
    return j != nullptr;
}

bool parse_action(const std::string &text, fault_action *action, std::string *why) {
    auto argument = [&](const char *kind) -> const char * {
        size_t length = strlen(kind);
        if (text.compare(0, length, kind) == 0 && text.size() > length && text[length] == ':')
            return text.c_str() + length + 1;
        return nullptr;
    };
    if (text == "no-reply") {
        action->what = fault_action::kind::no_reply;
    } else if (text == "not-string") {
        action->what = fault_action::kind::not_string;
    } else if (text == "exit") {
        action->what = fault_action::kind::exit;
    } else if (const char *ms = argument("delay")) {
        unsigned long value = 0;
        if (!parse_number(ms, 0, max_delay_ms, &value)) {
            *why = "delay needs a whole number of milliseconds from 0 to 3600000";
            return false;
        }
        action->what = fault_action::kind::delay;
        action->delay_ms = static_cast<unsigned>(value);
    } else if (const char *rest = argument("error")) {
        const char *colon = strchr(rest, ':');
        action->what = fault_action::kind::error;
        action->error_name = colon ? std::string(rest, colon) : std::string(rest);
        action->error_message = colon ? std::string(colon + 1) : action->error_name;
        if (!tools::is_interface_name(action->error_name.c_str())) { // an error name has its form
            *why = "error needs a D-Bus error name such as org.example.Error.Failed";
            return false;
        }
        if (!is_utf8(action->error_message)) {
            *why = "the error message is not valid UTF-8";
            return false;
        }
    } else if (const char *reply = argument("reply")) {
        action->what = fault_action::kind::reply;
        action->reply = reply;
        if (!is_utf8(action->reply)) {
            *why = "the reply is not valid UTF-8";
            return false;
        }
    } else {
        *why = "unknown action (delay:MS, error:NAME[:MESSAGE], no-reply, reply:TEXT, not-string, "
               "exit)";
        return false;
    }
    return true;
}

} // namespace

const char *fault_action::label() const {
    switch (what) {
    case kind::delay:
        return "delay";
    case kind::error:
        return "error";
    case kind::no_reply:
        return "no-reply";
    case kind::reply:
        return "reply";
    case kind::not_string:
        return "not-string";
    case kind::exit:
        return "exit";
    }
    return "?";
}

bool fault_plan::add(const char *text, std::string *why) {
    const char *equals = strchr(text, '=');
    if (!equals) {
        *why = "a rule reads OPERATION[@N]=ACTION";
        return false;
    }
    std::string target(text, equals);
    rule r{nullptr, 1, {}};
    size_t at = target.find('@');
    if (at != std::string::npos) {
        if (!parse_number(target.substr(at + 1), 1, max_from, &r.from)) {
            *why = "@N needs a whole number of calls from 1 to 1000000000";
            return false;
        }
        target.erase(at);
    }
    if (target != "*" && !(r.op = find_operation_named(target.c_str()))) {
        *why = "unknown operation (one of quendra-call --list, or *)";
        return false;
    }
    if (!parse_action(equals + 1, &r.action, why))
        return false;
    rules_.push_back(std::move(r));
    return true;
}

const fault_action *fault_plan::find(const operation &op, unsigned long n) const {
    const fault_action *named = nullptr, *every = nullptr;
    for (const rule &r : rules_) {
        if (r.from > n)
            continue;
        if (r.op == &op)
            named = &r.action;
        else if (!r.op)
            every = &r.action;
    }
    return named ? named : every;
}

} // namespace standin
