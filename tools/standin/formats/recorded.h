// A recording (--record's file) read back for --replay and --compare: every
// line checked when the file is read, so that a bad file is refused whole
// before anything is served or compared.
#pragma once

#include "operation_rows.h"

#include <string>
#include <vector>

namespace standin {

// One line of a recording: a call and what the caller got, or the device's
// owner leaving the bus.
struct recorded_line {
    enum class kind { call, left } what = kind::call;
    // What the call got: a reply text, a D-Bus error, a fault that sent
    // neither (not-string, no-reply, exit), or nothing because it was never
    // answered (its caller left, or the stand-in ended, while it waited).
    enum class answer { reply, error, fault, unanswered };

    unsigned long line = 0; // from 1

    // kind::call
    const operation *op = nullptr;
    bool has_sender = false;
    std::string sender;          // the caller's unique name on the stand-in's bus
    bool has_upstream = false;
    std::string upstream_sender; // through forwarding: the name the device saw
    std::string request;
    // A request the recording cut: its whole length (else 0); `request` is
    // then the kept part filled to one byte past the device's limit.
    size_t request_length = 0;
    answer outcome = answer::reply;
    std::string reply;
    std::string error_name, error_message;
    std::string fault;      // the fault's action ("error", "reply", "no-reply", ...), "" for none
    std::string unanswered; // answer::unanswered: "caller-gone" or "ended"
    bool has_ms = false;
    double ms = 0;          // from the call's arrival to its answer

    // kind::left: the connection that left, named as the device knew it
    std::string left;

    // The caller as the device saw it: the upstream name through forwarding,
    // else the sender; null when the call had none.
    const char *device_caller() const {
        return has_upstream ? upstream_sender.c_str() : has_sender ? sender.c_str() : nullptr;
    }
};

// Reads and checks the recording at `path` (a regular file or a pipe). False
// with *why ("line 3: member \"reply\" must be a string") at the first line
// that is not a recording line, or when the file cannot be read.
bool read_recording(const char *path, std::vector<recorded_line> *lines, std::string *why);

// Checks one line's text (without its newline) into *out; false with *why
// naming the member at fault.
bool parse_recorded_line(const char *text, size_t length, recorded_line *out, std::string *why);

} // namespace standin
