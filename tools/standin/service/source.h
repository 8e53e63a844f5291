// Where the stand-in's answers come from. Every call of an operation becomes a
// `call`; an answer source answers it with a `response` (response.h), now or later, through
// the call's completion. The device model is one source (model_source.h);
// faults (faults.h) wrap whatever source answers, and the service
// (service.h) records, logs and sends each response whichever source gave it.
//
// A source that answers later (one waiting for another bus, one replaying a
// recorded delay) keeps the call and its completion and fires the completion
// from the event loop; a call left unanswered by design (no-reply) is a
// response too. Everything runs on the one event loop: no locks.
#pragma once

#include "operation_rows.h"
#include "response.h"

#include <systemd/sd-event.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>

namespace standin {

// The stand-in's own D-Bus errors, for what it answers itself (not the
// service's, nor a fault's): outside the service's namespace.
constexpr const char *standin_error_namespace = "org.libquendra.Standin.Error";

// Whether a reply reports success by the convention the library reads: an
// object with "status": "ok" and no "error". For --verbose's "ok" or "error"
// when a source passes on a reply it did not build, and for --compare.
inline bool reports_success(const json_t *reply) {
    const char *status = json_string_value(json_object_get(reply, "status"));
    return status && strcmp(status, "ok") == 0 && !json_object_get(reply, "error");
}
inline bool reports_success(const char *reply) {
    json_ptr doc(json_loads(reply, 0, nullptr));
    return reports_success(doc.get());
}

// One call of an operation, as it arrived.
struct call {
    const operation *op;
    std::string caller;    // the sender's unique bus name; "" when the message had none
    std::string request;   // the call's string argument
    uint64_t arrived_usec; // tools::monotonic_usec() as it came
    uint64_t id = 0;       // the service's number for it (source_host::from_recording)
};

// Answers one call. Fire it once; a completion fired again, or after the
// stand-in dropped the call (it ended, or an exit fault took it off the bus),
// does nothing. Safe to copy and keep.
using completion = std::function<void(response)>;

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
    // Call `id` is answered from a recording beside forwarding
    // (replay_or_forward): --record, which may be appending to that
    // recording, writes no line of it, answered or not.
    virtual void from_recording(uint64_t id) = 0;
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
    // Whether the calls of a caller that left are still answered (forwarding:
    // the device runs them whatever the caller does): the service then
    // records each answer when it comes, marked as coming after the caller
    // had gone, instead of an unanswered call.
    virtual bool answers_after_caller_left() const { return false; }
    // Forgets every call not answered yet, without answering it, as a crash
    // would: the stand-in is ending or leaving the bus.
    virtual void drop_pending() {}
    // The service left the bus for a restart fault (drop_pending() came
    // first): a source with a device of its own makes it as the device's
    // start leaves it.
    virtual void restarted() {}
};

} // namespace standin
