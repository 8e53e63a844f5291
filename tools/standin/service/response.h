// What a caller gets for a call: a reply string, a D-Bus error, a reply of
// another signature, or a fault that sends neither. Every answer source answers with a `response`; the
// service sends, records and logs it, and replay reads it back from the
// recording and sends it again.
//
// The kinds are one table, response_kinds[] in response.cpp: a row gives the
// kind's label, how it is sent, and how a recording line holds it and gives
// it back. A new kind is a row and its functions.
#pragma once

#include "holders.h"

#include <jansson.h>
#include <systemd/sd-bus.h>

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>

namespace standin {

using tools::json_ptr;

// In the order of the table's rows, which the build checks.
enum class response_kind {
    reply,      // `text` as the reply string
    error,      // the D-Bus error `name` with `text` as its message
    message,    // a reply of `signature` holding `values` (message_body.h)
    not_string, // a reply whose argument is an int32, not a string
    no_reply,   // nothing is sent: the caller's timeout decides
    exit,       // the service leaves the bus (the stand-in ends, or under --run just leaves)
    restart,    // the service leaves the bus and comes back after `pause_usec`, as the device starts
    count       // not a kind: how many there are
};

// A JSON value that the copies of a response share (Jansson counts them).
class shared_json {
public:
    shared_json() = default;
    explicit shared_json(json_t *adopted) : j_(adopted) {}
    shared_json(const shared_json &other) : j_(json_incref(other.j_)) {}
    shared_json(shared_json &&other) noexcept : j_(other.j_) { other.j_ = nullptr; }
    shared_json &operator=(shared_json other) noexcept {
        std::swap(j_, other.j_);
        return *this;
    }
    ~shared_json() { json_decref(j_); }
    json_t *get() const { return j_; }

private:
    json_t *j_ = nullptr;
};

// A restart's pause when its rule names none, and a replayed restart's (a
// recording holds no pause): a device's service manager starts a failed
// service again within about a second.
constexpr unsigned long default_restart_pause_ms = 1000;

struct response {
    response_kind kind = response_kind::no_reply;
    std::string text;
    std::string name;
    std::string signature; // message: its body's
    shared_json values;    // message: its body, one element a complete type
    // Set when a fault rule gave the response in place of the source: the
    // action's name (a static string), for --verbose and the recording.
    const char *fault = nullptr;
    // Set when a delay fault held the call this many milliseconds before the
    // source answered it, for --verbose; -1 when none did.
    long delayed_ms = -1;
    // restart: how long the service stays off the bus.
    uint64_t pause_usec = default_restart_pause_ms * 1000;
    // For a reply of the source's own: whether it reports success ("ok" or
    // "error" under --verbose).
    bool ok = true;
    // Through forwarding: the unique name of the connection that carried the
    // call to the device, the caller as the device saw it ("upstream_sender"
    // in the recording); "" when the device saw the caller itself.
    std::string upstream_sender;
    // Answered after its caller had left the bus: the device ran it all the
    // same (through forwarding), but nobody got the answer.
    bool caller_gone = false;

    static response reply(std::string text, bool ok = true) {
        response r;
        r.kind = response_kind::reply;
        r.text = std::move(text);
        r.ok = ok;
        return r;
    }
    static response error(std::string name, std::string message) {
        response r;
        r.kind = response_kind::error;
        r.name = std::move(name);
        r.text = std::move(message);
        return r;
    }
    // A reply of any signature: `values` (taken over) as message_body.h
    // holds a body.
    static response message(std::string signature, json_ptr values) {
        response r;
        r.kind = response_kind::message;
        r.signature = std::move(signature);
        r.values = shared_json(values.release());
        return r;
    }
    static response of(response_kind kind) {
        response r;
        r.kind = kind;
        return r;
    }
};

// One row of the table of kinds.
struct response_kind_row {
    response_kind kind;
    // The kind's word for --verbose; for a kind that sends neither reply nor
    // error, also what the recording's "fault" member holds for it.
    const char *label;
    // The recording member that holds what it sent ("reply", "error"); null
    // for a kind recorded by its label alone.
    const char *member;
    // Builds the message it sends in answer to `call` into *ret; null for a
    // kind that sends nothing. A negative errno when sd-bus refuses it.
    int (*build)(sd_bus_message *call, const response &r, sd_bus_message **ret);
    // Puts what it sent in a recording line; null for a kind recorded by its
    // label alone.
    bool (*write)(json_t *line, const response &r);
    // Reads what it sent back from a line that holds `member` into *r
    // (whose kind is set); false with *why naming the member at fault.
    bool (*read)(json_t *line, response *r, std::string *why);
};

extern const response_kind_row response_kinds[];
constexpr size_t response_kind_count = static_cast<size_t>(response_kind::count);

const response_kind_row &kind_row(response_kind kind);

// The kind recorded by its label alone (no-reply, not-string, exit, restart) whose
// label is `label`; null for none.
const response_kind_row *kind_labelled(const char *label);

// The labels of the kinds recorded by their label alone, quoted, joined by
// `separator`, the last two by `last_separator`.
std::string label_only_kinds(const char *separator, const char *last_separator);

} // namespace standin
