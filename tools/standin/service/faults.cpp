#include "faults.h"

#include "common.h"
#include "dbus_string.h"
#include "numbers.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

namespace standin {

namespace {

constexpr unsigned long max_delay_ms = 3600 * 1000;
constexpr unsigned long max_from = 1000000000;
constexpr unsigned long max_restart_pause_ms = 30 * 1000;
// default_restart_pause_ms (response.h), as a rule would write it.
constexpr const char *restart_pause_ms = "1000";

// False, with *why starting with `what`, when `text` cannot be sent as a
// D-Bus string: found when the rule is read, not at the first call.
bool travels(const std::string &text, const char *what, std::string *why) {
    tools::string_fault fault = tools::find_unsendable(text.data(), text.size());
    if (fault.kind == tools::string_fault::none)
        return true;
    char described[64];
    *why = std::string(what) + " cannot be sent as a D-Bus string: " +
           tools::describe(fault, described, sizeof described) + " at byte offset " +
           std::to_string(fault.offset);
    return false;
}

bool parse_delay(const std::string &argument, fault_action *a, std::string *why) {
    if (!tools::parse_number(argument.c_str(), 0, max_delay_ms, &a->number)) {
        *why = "delay needs a whole number of milliseconds from 0 to 3600000";
        return false;
    }
    return true;
}

bool parse_restart(const std::string &argument, fault_action *a, std::string *why) {
    if (!tools::parse_number(argument.c_str(), 0, max_restart_pause_ms, &a->number)) {
        *why = "restart needs a pause of a whole number of milliseconds from 0 to 30000";
        return false;
    }
    return true;
}

bool parse_error(const std::string &argument, fault_action *a, std::string *why) {
    size_t colon = argument.find(':');
    a->name = argument.substr(0, colon);
    a->text = colon == std::string::npos ? a->name : argument.substr(colon + 1);
    if (!tools::is_interface_name(a->name.c_str())) { // an error name has its form
        *why = "error needs a D-Bus error name such as org.example.Error.Failed";
        return false;
    }
    return travels(a->text, "the error message", why);
}

bool parse_reply(const std::string &argument, fault_action *a, std::string *why) {
    a->text = argument;
    return travels(a->text, "the reply", why);
}

// Answers in place of the source with `o`, marked as the fault's.
void answer_with(const fault_action &a, response o, const completion &done) {
    o.fault = a.label();
    done(std::move(o));
}

void apply_delay(const fault_action &a, fault_source &via, call c, completion done) {
    const long ms = static_cast<long>(a.number);
    via.pass_on_after(a.number * 1000, std::move(c), [ms, done = std::move(done)](response o) {
        o.delayed_ms = ms;
        done(std::move(o));
    });
}

void apply_error(const fault_action &a, fault_source &, call, completion done) {
    answer_with(a, response::error(a.name, a.text), done);
}

void apply_reply(const fault_action &a, fault_source &, call, completion done) {
    answer_with(a, response::reply(a.text), done);
}

void apply_no_reply(const fault_action &a, fault_source &, call, completion done) {
    answer_with(a, response::of(response_kind::no_reply), done);
}

void apply_not_string(const fault_action &a, fault_source &, call, completion done) {
    answer_with(a, response::of(response_kind::not_string), done);
}

void apply_exit(const fault_action &a, fault_source &, call, completion done) {
    answer_with(a, response::of(response_kind::exit), done);
}

void apply_restart(const fault_action &a, fault_source &, call, completion done) {
    response o = response::of(response_kind::restart);
    o.pause_usec = a.number * 1000;
    answer_with(a, std::move(o), done);
}

// Finds the row and reads the argument of the action `text`.
bool parse_action(const std::string &text, fault_action *action, std::string *why) {
    for (size_t i = 0; i < fault_action_count; i++) {
        const fault_kind &k = fault_actions[i];
        const size_t length = strlen(k.name);
        if (text.compare(0, length, k.name) != 0)
            continue;
        action->kind = &k;
        if (!k.parse && text.size() == length)
            return true;
        if (k.default_argument && text.size() == length)
            return k.parse(k.default_argument, action, why);
        if (k.parse && text.size() > length && text[length] == ':')
            return k.parse(text.substr(length + 1), action, why);
    }
    *why = "unknown action (" + fault_action_forms(", ", ", ") + ")";
    return false;
}

} // namespace

const fault_kind fault_actions[] = {
    {"delay", "MS", nullptr, parse_delay, apply_delay},
    {"error", "NAME[:MESSAGE]", nullptr, parse_error, apply_error},
    {"no-reply", nullptr, nullptr, nullptr, apply_no_reply},
    {"reply", "TEXT", nullptr, parse_reply, apply_reply},
    {"not-string", nullptr, nullptr, nullptr, apply_not_string},
    {"exit", nullptr, nullptr, nullptr, apply_exit},
    {"restart", "MS", restart_pause_ms, parse_restart, apply_restart},
};
const size_t fault_action_count = sizeof fault_actions / sizeof *fault_actions;

std::string fault_action_forms(const char *separator, const char *last_separator) {
    std::string forms;
    for (size_t i = 0; i < fault_action_count; i++) {
        if (i > 0)
            forms += i + 1 == fault_action_count ? last_separator : separator;
        const fault_kind &k = fault_actions[i];
        forms += k.name;
        if (k.argument)
            forms += std::string(k.default_argument ? "[:" : ":") + k.argument + (k.default_argument ? "]" : "");
    }
    return forms;
}

bool fault_selector::parse(const std::string &text, std::string *why) {
    std::string target = text;
    size_t at = target.find('@');
    if (at != std::string::npos) {
        const std::string calls = target.substr(at + 1);
        const size_t dash = calls.find('-');
        if (!tools::parse_number(calls.c_str(), std::min(dash, calls.size()), 1, max_from, &from)) {
            *why = "@N needs a whole number of calls from 1 to 1000000000";
            return false;
        }
        if (dash != std::string::npos && !tools::parse_number(calls.c_str() + dash + 1, from, max_from, &to)) {
            *why = "@N-M needs a whole number of calls M from N to 1000000000";
            return false;
        }
        target.erase(at);
    }
    if (target != "*" && !(op = find_operation_named(target.c_str()))) {
        *why = "unknown operation (one of quendra-call --list, or *)";
        return false;
    }
    return true;
}

bool fault_plan::add(const char *text, std::string *why) {
    const char *equals = strchr(text, '=');
    if (!equals) {
        *why = "a rule reads OPERATION[@N[-M]]=ACTION";
        return false;
    }
    rule r;
    if (!r.selector.parse(std::string(text, equals), why) || !parse_action(equals + 1, &r.action, why))
        return false;
    rules_.push_back(std::move(r));
    return true;
}

const fault_action *fault_plan::find(const operation &op, unsigned long n) const {
    const fault_action *named = nullptr, *every = nullptr;
    for (const rule &r : rules_) {
        if (!r.selector.selects(op, n))
            continue;
        if (r.selector.op)
            named = &r.action;
        else
            every = &r.action;
    }
    return named ? named : every;
}

fault_source::fault_source(const fault_plan &plan, answer_source &inner, source_host &host, bool verbose)
    : plan_(plan), inner_(inner), host_(host), calls_(operation_count), verbose_(verbose) {}

fault_source::~fault_source() { drop_pending(); }

void fault_source::answer(call c, completion done) {
    const unsigned long n = ++calls_[static_cast<size_t>(c.op - operations)];
    if (const fault_action *fault = plan_.find(*c.op, n))
        fault->kind->apply(*fault, *this, std::move(c), std::move(done));
    else
        inner_.answer(std::move(c), std::move(done));
}

void fault_source::pass_on_after(uint64_t usec, call c, completion done) {
    // What callers can make the stand-in hold is bounded: past it a call is
    // answered at once, as without the fault.
    if (delayed_.size() >= max_delayed_calls || c.request.size() > max_delayed_bytes - delayed_bytes_) {
        if (verbose_)
            tools::diagnostic("%s.%s from %s: not delayed: the delayed calls hold %zu calls and %zu bytes of "
                              "requests, and may hold %zu and %zu",
                              c.op->interface, c.op->member, c.caller.empty() ? "?" : c.caller.c_str(),
                              delayed_.size(), delayed_bytes_, max_delayed_calls, max_delayed_bytes);
        pass_on(std::move(c), std::move(done));
        return;
    }
    uint64_t now = 0;
    int r = sd_event_now(host_.event(), CLOCK_MONOTONIC, &now);
    if (r >= 0) {
        delayed_.push_back({this, std::move(c), std::move(done), nullptr});
        delayed &d = delayed_.back();
        // An accuracy of 1 ms: the default would let the loop fire up to 250 ms late.
        r = sd_event_add_time(host_.event(), tools::out(d.timer), CLOCK_MONOTONIC, now + usec, 1000,
                              on_delay_over, &d);
        if (r >= 0) {
            delayed_bytes_ += d.c.request.size();
            return;
        }
        c = std::move(d.c);
        done = std::move(d.done);
        delayed_.pop_back();
    }
    tools::diagnostic("cannot delay an answer: %s", strerror(-r));
    done(response::error("org.freedesktop.DBus.Error.Failed", "the stand-in cannot delay the answer"));
}

int fault_source::on_delay_over(sd_event_source *, uint64_t, void *userdata) {
    auto *d = static_cast<delayed *>(userdata);
    fault_source *self = d->self;
    self->delayed_bytes_ -= d->c.request.size();
    call c = std::move(d->c);
    completion done = std::move(d->done);
    for (auto i = self->delayed_.begin(); i != self->delayed_.end(); ++i)
        if (&*i == d) {
            self->delayed_.erase(i);
            break;
        }
    self->pass_on(std::move(c), std::move(done));
    return 0;
}

// A delayed call whose caller has gone never reaches the source: it gets no
// answer, which the service records as unanswered when it keeps the calls
// of a caller that left.
void fault_source::caller_left(const std::string &caller) {
    bool dropped = false;
    for (auto i = delayed_.begin(); i != delayed_.end();) {
        if (i->c.caller != caller) {
            ++i;
            continue;
        }
        delayed_bytes_ -= i->c.request.size();
        completion done = std::move(i->done);
        i = delayed_.erase(i);
        done(response::of(response_kind::no_reply));
        dropped = true;
    }
    // The requests were large blocks, most likely: give them back to the system.
    if (dropped)
        malloc_trim(0);
    inner_.caller_left(caller);
}

void fault_source::drop_pending() {
    delayed_.clear();
    delayed_bytes_ = 0;
    inner_.drop_pending();
}

} // namespace standin
