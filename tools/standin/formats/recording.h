// The recording of calls: --record writes it, --replay and --compare read it
// back. One JSON object a line: a call and what its caller got, a call never
// answered, or the device's owner leaving the bus. The writer and the reader
// take the members' names from one list (key::), and what a call got from
// the table of response kinds (response.h), so that what is written is what
// is read.
#pragma once

#include "operation_rows.h"
#include "holders.h"
#include "source.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace standin {

// Every member a recording line may hold.
namespace key {
constexpr const char *sender = "sender";                   // the caller's unique name, or null
constexpr const char *upstream_sender = "upstream_sender"; // through forwarding: the name the device saw
constexpr const char *operation = "operation";
constexpr const char *interface = "interface";
constexpr const char *member = "member";
constexpr const char *request = "request";
constexpr const char *request_truncated = "request_truncated"; // true beside request_length
constexpr const char *request_length = "request_length";       // a cut request's whole length
constexpr const char *ms = "ms";                               // from arrival to answer
constexpr const char *reply = "reply";
constexpr const char *error = "error"; // {"name": ..., "message": ...}
constexpr const char *error_name = "name";
constexpr const char *error_message = "message";
constexpr const char *signature = "signature"; // a reply of another signature than one string
constexpr const char *values = "values";       // its body, as message_body.h holds it
constexpr const char *caller_gone = "caller_gone"; // true: answered after the caller had left
constexpr const char *fault = "fault";
constexpr const char *unanswered = "unanswered"; // "caller-gone" or "ended"
constexpr const char *left = "left";             // a line of its own: the owner that left
} // namespace key

// The members a call's line may hold (a line with key::left holds no other
// but "sender"), which the reader takes and no other.
extern const char *const call_line_members[];
extern const size_t call_line_member_count;

// The longest request a recording line holds whole: the device's own limit.
constexpr size_t max_recorded_request = 65536;

// One call and what its caller got, as a recording line holds it: the
// caller, the operation, the request, the time from its arrival to its
// answer ("ms"), and what the response's kind records ("reply", "error" or
// "fault"; a reply or error that a fault gave carries "fault" too).
json_ptr recording_line(const call &c, const response &r, uint64_t took_usec);

// Appends one line per call to a file: a call, each written whole before the
// call's reply is sent; a call never answered; the device's owner leaving
// the bus. Each write is false with *why when the line did not reach the
// file.
class recording {
public:
    recording() = default;
    recording(const recording &) = delete;
    recording &operator=(const recording &) = delete;

    // Opens (creating) `path` for appending; false with *why when it cannot:
    // a regular file of another user, a FIFO that no process reads from
    // within a second.
    bool open(const char *path, std::string *why);
    bool active() const { return static_cast<bool>(fd_); }
    // An existing regular file that others may read (its mode is kept).
    bool readable_by_others() const { return readable_by_others_; }
    // Whether `path` names the file being recorded to.
    bool is(const char *path) const;
    // Closes it, and removes it when open() created it.
    void abandon(const char *path);

    // Writes recording_line(c, r, took_usec).
    bool write(const call &c, const response &r, uint64_t took_usec, std::string *why);
    // A call that got no answer because its caller left the bus
    // ("caller-gone") or the stand-in ended or left the bus ("ended") first.
    bool write_unanswered(const call &c, const char *reason, uint64_t took_usec, std::string *why);
    // {"left": NAME}: the connection NAME, which owned the device, left the
    // bus (through forwarding: a connection to the device closed).
    bool write_left(const std::string &name, std::string *why);

private:
    bool write_line(json_ptr line, std::string *why);
    tools::fd_holder fd_;
    bool created_ = false;
    bool regular_ = false;
    bool readable_by_others_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// One line of a recording read back: a call and what the caller got, or the
// device's owner leaving the bus.
struct recorded_line {
    enum class kind { call, left } what = kind::call;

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
    // What the caller got, as replay sends it again (a fault's marked as
    // such); nothing when the call was never answered.
    response got;
    std::string unanswered; // why it was never answered: "caller-gone" or "ended"; "" when it was
    bool has_ms = false;
    double ms = 0;          // from the call's arrival to its answer

    // kind::left: the connection that left, named as the device knew it
    std::string left;

    bool answered() const { return unanswered.empty(); }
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

// For the kinds' readers: string member `name` of `line` into *out, which
// D-Bus must carry (it is sent again); *present says whether it was there.
bool sendable_member(json_t *line, const char *name, std::string *out, bool *present, std::string *why);

// One of the recording's own member names (key::), quoted for a message.
std::string quoted_key(const char *name);

} // namespace standin
