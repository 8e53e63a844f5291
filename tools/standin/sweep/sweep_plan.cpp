#include "sweep_plan.h"

#include "duration.h"
#include "terminal.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>

namespace standin {

const sweep_kind sweep_kinds[] = {
    // name, action, persistent, waits, by default, share of the bus timeout
    {"error", "error:org.freedesktop.DBus.Error.Failed", false, false, true, 0},
    {"error-persistent", "error:org.freedesktop.DBus.Error.Failed", true, false, true, 0},
    {"refused", "reply:{\"status\": \"error\", \"error\": \"refused by the sweep\"}", false, false, true, 0},
    {"no-reply", "no-reply", false, true, true, 0},
    {"bad-reply", "reply:not JSON", false, false, true, 0},
    {"not-string", "not-string", false, false, true, 0},
    {"exit", "exit", false, false, true, 0},
    // The service starts again, as the device's service manager would.
    {"restart", "restart", false, false, true, 0},
    // The model's own answer, after 60% of the bus timeout: in time for a
    // program that waits as long as the bus, late for one with a shorter
    // timeout of its own.
    {"slow", "delay:", false, true, false, 60},
};
const size_t sweep_kind_count = sizeof sweep_kinds / sizeof *sweep_kinds;

namespace {

constexpr unsigned long long usec_per_sec = 1000000;
constexpr unsigned long long sd_bus_default_timeout_usec = 25 * usec_per_sec;

// FNV-1a: the same text gives the same name on every machine.
std::string hashed(const std::string &text) {
    unsigned long long hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text)
        hash = (hash ^ c) * 0x100000001b3ULL;
    char out[17];
    snprintf(out, sizeof out, "%016llx", hash);
    return out;
}

// Whether a terminal shows `word` as it is: no control byte, nothing that
// make_terminal_safe() would change.
bool shows_as_is(const std::string &word) {
    for (unsigned char c : word)
        if (c < 0x20 || c == 0x7f)
            return false;
    std::string copy = word;
    return tools::make_terminal_safe(&copy[0], copy.size()) == word.size() && copy == word;
}

// $'...': every byte outside printable ASCII as an escape the shell decodes.
std::string ansi_c_quoted(const std::string &word) {
    std::string out = "$'";
    for (unsigned char c : word) {
        char escape[8];
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "'";
}

} // namespace

kind_choice default_kinds() {
    kind_choice kinds(sweep_kind_count);
    for (size_t k = 0; k < sweep_kind_count; k++)
        kinds[k] = sweep_kinds[k].by_default;
    return kinds;
}

const sweep_kind *find_kind(const char *name) {
    for (size_t k = 0; k < sweep_kind_count; k++)
        if (strcmp(sweep_kinds[k].name, name) == 0)
            return &sweep_kinds[k];
    return nullptr;
}

bool parse_kinds(const char *list, kind_choice *out, std::string *unknown) {
    kind_choice kinds(sweep_kind_count, false);
    const char *p = list;
    for (;;) {
        const size_t n = strcspn(p, ",");
        const std::string name(p, n);
        const sweep_kind *kind = find_kind(name.c_str());
        if (!kind) {
            *unknown = name;
            return false;
        }
        kinds[static_cast<size_t>(kind - sweep_kinds)] = true;
        if (!p[n])
            break;
        p += n + 1;
    }
    *out = kinds;
    return true;
}

std::string kind_names(bool defaults_only) {
    std::string names;
    for (size_t k = 0; k < sweep_kind_count; k++)
        if (!defaults_only || sweep_kinds[k].by_default)
            names += (names.empty() ? "" : ", ") + std::string(sweep_kinds[k].name);
    return names;
}

unsigned long long bus_timeout_usec(const char *value) {
    uint64_t usec = 0;
    char unit[16];
    if (tools::parse_duration(value, 1, 86400 * usec_per_sec, &usec, unit, sizeof unit) ==
        tools::duration_status::ok)
        return usec;
    return sd_bus_default_timeout_usec;
}

sweep_plan make_plan(const std::vector<std::string> &operations, const kind_choice &kinds,
                     const std::vector<std::string> &rules, const sweep_command &command) {
    sweep_plan plan;
    std::map<std::string, unsigned long> counts;
    std::string text;
    for (const std::string &operation : operations) {
        const unsigned long n = ++counts[operation];
        text += operation + "\n";
        for (size_t k = 0; k < sweep_kind_count; k++)
            if (kinds[k])
                plan.variants.push_back({plan.variants.size(), operation, n, &sweep_kinds[k]});
    }
    text += "faults:";
    for (size_t k = 0; k < sweep_kind_count; k++)
        if (kinds[k])
            text += std::string(sweep_kinds[k].name) + ",";
    for (const std::string &rule : rules)
        text += "\nrule:" + rule;
    // Each word whole, with its length: "a b" and "a" "b" are two commands.
    for (const std::string &word : command.command)
        text += "\ncommand:" + std::to_string(word.size()) + ":" + word;
    plan.name = hashed(text);
    return plan;
}

// The bus timeout a waiting kind's run gets, read back from its line's
// SYSTEMD_BUS_TIMEOUT=WORD, so that a sweep and a merge of its reports take
// the same rule from it (a WORD a shell quoted reads as sd-bus's own).
static unsigned long long waiting_usec(const reproducer &parts) {
    const size_t equals = parts.waiting.find('=');
    return bus_timeout_usec(equals == std::string::npos ? "" : parts.waiting.c_str() + equals + 1);
}

std::string rule_for(const std::string &operation, unsigned long call, const sweep_kind &kind,
                     const reproducer &parts) {
    const std::string n = std::to_string(call);
    std::string action = kind.action;
    if (kind.timeout_percent) // at most a delay fault's most, an hour
        action += std::to_string(std::min(waiting_usec(parts) / 1000 * kind.timeout_percent / 100, 3600000ULL));
    return operation + "@" + n + (kind.persistent ? "" : "-" + n) + "=" + action;
}

reproducer reproducer_of(const sweep_command &command) {
    reproducer parts;
    parts.waiting = std::string(bus_timeout_variable) + "=" + shell_word(command.waiting_timeout());
    parts.before = shell_word(command.program) + " --run";
    for (const std::string &word : command.run_options)
        parts.before += " " + shell_word(word);
    for (const std::string &word : command.command)
        parts.command += (parts.command.empty() ? "" : " ") + shell_word(word);
    return parts;
}

std::string reproduce(const reproducer &parts, const std::string &operation, unsigned long call,
                      const sweep_kind &kind) {
    return (kind.waits ? parts.waiting + " " : std::string()) + parts.before + " --fault " +
           shell_word(rule_for(operation, call, kind, parts)) + " -- " + parts.command;
}

std::string shell_word(const std::string &word) {
    static const char plain[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos)
        return word;
    if (!shows_as_is(word))
        return ansi_c_quoted(word);
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace standin
