// Where the stand-in's answers come from. Every call of an operation becomes a
// `call`; an answer source answers it with an `outcome`, now or later, through
// the call's completion. The device model is one source (model_source.h);
// faults (faults.h) wrap whatever source answers, and the service
// (service.h) records, logs and sends each outcome whichever source gave it.
//
// A source that answers later (one waiting for another bus, one replaying a
// recorded delay) keeps the call and its completion and fires the completion
// from the event loop; a call left unanswered by design (no-reply) is an
// outcome too. Everything runs on the one event loop: no locks.
#pragma once

#include "operation_rows.h"

#include <systemd/sd-event.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>

namespace standin {

// The stand-in's own D-Bus errors, for what it answers itself (not the
// service's, nor a fault's): outside the service's namespace.
constexpr const char *standin_error_namespace = "org.libquendra.Standin.Error";

// Whether a reply reports success ("status": "ok"), for --verbose's "ok" or
// "error" when a source passes on a reply it did not build.
inline bool reports_success(const char *reply) {
    json_ptr doc(json_loads(reply, 0, nullptr));
    const char *status = json_string_value(json_object_get(doc.get(), "status"));
    return status && strcmp(status, "ok") == 0;
}

// One call of an operation, as it arrived.
struct call {
    const operation *op;
    std::string caller;    // the sender's unique bus name; "" when the message had none
    std::string request;   // the call's string argument
    uint64_t arrived_usec; // CLOCK_MONOTONIC, from the event loop
};

// What the caller got: a reply string, a D-Bus error, or a fault that sent
// neither. The recording line, the --verbose line and what goes on the bus
// all come from this one value.
struct outcome {
    enum class kind {
        reply,      // `text` as the reply string
        error,      // the D-Bus error `name` with `text` as its message
        no_reply,   // nothing is sent: the caller's timeout decides
        not_string, // a reply whose argument is an int32, not a string
        exit,       // the service leaves the bus (the stand-in ends, or under --run just leaves)
    };
    kind what = kind::no_reply;
    std::string text;
    std::string name;
    // Set when a fault rule gave the outcome in place of the source: the
    // action's name, for --verbose.
    const char *fault = nullptr;
    // For a reply of the source's own: whether it reports success ("ok" or
    // "error" under --verbose).
    bool ok = true;
    // Through forwarding: the unique name of the connection that carried the
    // call to the device, the caller as the device saw it ("upstream_sender"
    // in the recording); "" when the device saw the caller itself.
    std::string upstream_sender;

    static outcome reply(std::string text, bool ok = true) {
        outcome o;
        o.what = kind::reply;
        o.text = std::move(text);
        o.ok = ok;
        return o;
    }
    static outcome error(std::string name, std::string message) {
        outcome o;
        o.what = kind::error;
        o.name = std::move(name);
        o.text = std::move(message);
        return o;
    }
    static outcome of(kind what) {
        outcome o;
        o.what = what;
        return o;
    }
    // What a recording's "fault" member holds for the outcomes that send
    // neither reply nor error ("no-reply", "not-string", "exit"); null for
    // the others.
    const char *fault_label() const {
        switch (what) {
        case kind::no_reply:
            return "no-reply";
        case kind::not_string:
            return "not-string";
        case kind::exit:
            return "exit";
        case kind::reply:
        case kind::error:
            break;
        }
        return nullptr;
    }
};

// Answers one call. Fire it once; a completion fired again, or after the
// stand-in dropped the call (it ended, or an exit fault took it off the bus),
// does nothing. Safe to copy and keep.
using completion = std::function<void(outcome)>;

// What the service offers the sources it runs.
class source_host {
public:
    virtual ~source_host() = default;
    virtual sd_event *event() = 0;
    // Asks to be told (answer_source::caller_left) when the connection with
    // the unique name `caller` leaves the bus, as the bus itself reports it.
    // False when it cannot be watched: not a unique name, or gone already.
    // Watches are counted: a name watched already is watched once more (one
    // match rule still), and each watch that returned true is ended by one
    // unwatch_caller().
    virtual bool watch_caller(const std::string &caller) = 0;
    virtual void unwatch_caller(const std::string &caller) = 0;
    // The device's owner `name` (as the device knew it) left the bus, which
    // ended its ownership: a recording says so, as --compare needs it.
    virtual void owner_left(const std::string &name) = 0;
    // The source can no longer answer as it should (forwarding lost the
    // device's bus): the stand-in's status becomes 1. Without --run it ends
    // now; under --run it goes on answering, and COMMAND with it.
    virtual void source_failed() = 0;
};

class answer_source {
public:
    virtual ~answer_source() = default;
    // Answers `c` through `done`, before returning or later from the loop.
    virtual void answer(call c, completion done) = 0;
    // A caller left the bus (one this source watched, or one with a call
    // not answered yet); its watches are gone. The source forgets that
    // caller's calls not answered yet, without answering them.
    virtual void caller_left(const std::string &) {}
    // Forgets every call not answered yet, without answering it, as a crash
    // would: the stand-in is ending or leaving the bus.
    virtual void drop_pending() {}
};

} // namespace standin
