#include "recorded.h"

#include "files.h"

#include "common.h"
#include "dbus_string.h"
#include "faults.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace standin {

namespace {

// The longest wait a recording can hold: a day, far beyond any delay fault or
// forwarding timeout.
constexpr double max_ms = 24 * 3600 * 1000.0;

// A member's name as a message may repeat it: the recording's own names, or
// a short name from the file.
std::string quoted(const char *key) {
    if (strlen(key) > 64)
        return "(a long name)";
    return std::string("\"") + key + "\"";
}

bool fail(std::string *why, const std::string &text) {
    *why = text;
    return false;
}

// Whether D-Bus carries `text`: a recorded answer is sent again by --replay.
bool dbus_carries(const std::string &text) {
    return tools::find_unsendable(text.data(), text.size()).kind == tools::string_fault::none;
}

// Reads string member `key` of `line` into *out; `required` says whether it
// may be left out. *present tells whether it was there.
bool string_member(json_t *line, const char *key, bool required, std::string *out, bool *present,
                   std::string *why) {
    json_t *v = json_object_get(line, key);
    *present = v != nullptr;
    if (!v)
        return !required || fail(why, "member " + quoted(key) + " is missing");
    if (!json_is_string(v))
        return fail(why, "member " + quoted(key) + " must be a string");
    out->assign(json_string_value(v), json_string_length(v));
    return true;
}

bool sendable_member(json_t *line, const char *key, std::string *out, bool *present, std::string *why) {
    if (!string_member(line, key, false, out, present, why))
        return false;
    if (*present && !dbus_carries(*out))
        return fail(why, "member " + quoted(key) + " holds a character D-Bus cannot carry");
    return true;
}

bool only_members(json_t *line, std::initializer_list<const char *> known, std::string *why) {
    const char *key;
    json_t *value;
    json_object_foreach(line, key, value) {
        bool found = false;
        for (const char *k : known)
            found = found || strcmp(k, key) == 0;
        if (!found)
            return fail(why, "unknown member " + quoted(key));
    }
    return true;
}

bool parse_left(json_t *line, recorded_line *out, std::string *why) {
    bool present = false;
    std::string ignored;
    out->what = recorded_line::kind::left;
    return only_members(line, {"left", "sender"}, why) &&
           string_member(line, "left", true, &out->left, &present, why) &&
           string_member(line, "sender", false, &ignored, &present, why);
}

bool parse_error(json_t *line, recorded_line *out, std::string *why) {
    json_t *error = json_object_get(line, "error");
    json_t *name = json_object_get(error, "name"), *message = json_object_get(error, "message");
    if (!json_is_object(error) || json_object_size(error) != 2 || !json_is_string(name) ||
        !json_is_string(message))
        return fail(why, "member \"error\" must be an object of two strings, \"name\" and \"message\"");
    if (!tools::is_interface_name(json_string_value(name)))
        return fail(why, "member \"error\": \"name\" is not a D-Bus error name");
    out->error_name = json_string_value(name);
    out->error_message.assign(json_string_value(message), json_string_length(message));
    if (!dbus_carries(out->error_message))
        return fail(why, "member \"error\": \"message\" holds a character D-Bus cannot carry");
    out->outcome = recorded_line::answer::error;
    return true;
}

// Exactly one answer: "reply", "error", a "fault" of its own or "unanswered";
// a reply or error fault names its action beside what it sent.
bool parse_answer(json_t *line, recorded_line *out, std::string *why) {
    bool has_reply = false, has_fault = false, has_unanswered = false;
    bool has_error = json_object_get(line, "error") != nullptr;
    if (!sendable_member(line, "reply", &out->reply, &has_reply, why) ||
        !string_member(line, "fault", false, &out->fault, &has_fault, why) ||
        !string_member(line, "unanswered", false, &out->unanswered, &has_unanswered, why))
        return false;
    if (has_reply + has_error + has_unanswered > 1 || (has_unanswered && has_fault))
        return fail(why, "holds more than one of \"reply\", \"error\", \"fault\" and \"unanswered\"");
    if (has_error && !parse_error(line, out, why))
        return false;
    if (has_reply)
        out->outcome = recorded_line::answer::reply;
    if (has_unanswered) {
        if (out->unanswered != "caller-gone" && out->unanswered != "ended")
            return fail(why, "member \"unanswered\" must be \"caller-gone\" or \"ended\"");
        out->outcome = recorded_line::answer::unanswered;
        return true;
    }
    if (!has_fault) {
        if (!has_reply && !has_error)
            return fail(why, "needs one of \"reply\", \"error\", \"fault\" and \"unanswered\"");
        return true;
    }
    // A fault that sent neither reply nor error is replayed as that fault;
    // beside a reply or an error, "fault" names the action that gave it.
    const char *f = out->fault.c_str();
    if (!has_reply && !has_error) {
        if (strcmp(f, "no-reply") != 0 && strcmp(f, "not-string") != 0 && strcmp(f, "exit") != 0)
            return fail(why, "member \"fault\" without \"reply\" or \"error\" must be \"not-string\", "
                             "\"no-reply\" or \"exit\"");
        out->outcome = recorded_line::answer::fault;
        return true;
    }
    for (size_t i = 0; i < fault_action_count; i++)
        if (strcmp(f, fault_actions[i].name) == 0)
            return true;
    return fail(why, "member \"fault\" names no fault action (" + fault_action_forms(", ", " or ") + ")");
}

// A request the recording cut ("request_truncated" with "request_length").
// The device answers any request past its limit for the length alone, so the
// kept text, filled to one byte past the limit, stands for it.
bool read_truncation(json_t *line, recorded_line *out, std::string *why) {
    json_t *truncated = json_object_get(line, "request_truncated");
    json_t *length = json_object_get(line, "request_length");
    if (!truncated && !length)
        return true;
    if (!json_is_true(truncated))
        return fail(why, "member \"request_truncated\" must be true, beside \"request_length\"");
    if (!json_is_integer(length) || json_integer_value(length) <= static_cast<json_int_t>(max_recorded_request) ||
        static_cast<size_t>(json_integer_value(length)) <= out->request.size())
        return fail(why, "member \"request_length\" must be the request's length, past 65536 bytes and "
                         "past what is kept");
    out->request.resize(max_recorded_request + 1, ' ');
    out->request_length = static_cast<size_t>(json_integer_value(length));
    return true;
}

bool parse_call(json_t *line, recorded_line *out, std::string *why) {
    out->what = recorded_line::kind::call;
    if (!only_members(line, {"sender", "upstream_sender", "operation", "interface", "member", "request",
                             "request_truncated", "request_length", "reply", "error", "fault", "unanswered",
                             "ms"},
                      why))
        return false;
    json_t *sender = json_object_get(line, "sender");
    if (!sender)
        return fail(why, "member \"sender\" is missing");
    if (!json_is_string(sender) && !json_is_null(sender))
        return fail(why, "member \"sender\" must be a string or null");
    out->has_sender = json_is_string(sender);
    if (out->has_sender)
        out->sender = json_string_value(sender);
    std::string name, interface, member;
    bool present = false;
    if (!string_member(line, "upstream_sender", false, &out->upstream_sender, &out->has_upstream, why) ||
        !string_member(line, "operation", true, &name, &present, why))
        return false;
    out->op = find_operation_named(name.c_str());
    if (!out->op)
        return fail(why, "member \"operation\" names no operation (see quendra-call --list)");
    if (!string_member(line, "interface", true, &interface, &present, why) ||
        !string_member(line, "member", true, &member, &present, why) ||
        !string_member(line, "request", true, &out->request, &present, why))
        return false;
    if (interface != out->op->interface)
        return fail(why, "member \"interface\" is not the interface of " + name);
    if (member != out->op->member)
        return fail(why, "member \"member\" is not the method of " + name);
    if (!read_truncation(line, out, why))
        return false;
    if (json_t *ms = json_object_get(line, "ms")) {
        double v = json_number_value(ms);
        if (!json_is_number(ms) || !(v >= 0 && v <= max_ms))
            return fail(why, "member \"ms\" must be a number of milliseconds from 0 to 86400000");
        out->has_ms = true;
        out->ms = v;
    }
    return parse_answer(line, out, why);
}

} // namespace

bool parse_recorded_line(const char *text, size_t length, recorded_line *out, std::string *why) {
    *out = recorded_line{};
    if (length == 0)
        return fail(why, "an empty line");
    json_error_t error;
    // Jansson's own message is not repeated: it quotes the text, which may be a request.
    json_ptr line(json_loadb(text, length, JSON_REJECT_DUPLICATES, &error));
    if (!line) {
        if (json_error_code(&error) == json_error_duplicate_key)
            return fail(why, "a member appears twice");
        if (json_error_code(&error) == json_error_premature_end_of_input)
            return fail(why, "cut short: the line ends inside its JSON object");
        return fail(why, "not JSON (column " + std::to_string(error.column) + ")");
    }
    if (!json_is_object(line.get()))
        return fail(why, "not a JSON object");
    if (json_object_get(line.get(), "left"))
        return parse_left(line.get(), out, why);
    return parse_call(line.get(), out, why);
}

bool read_recording(const char *path, std::vector<recorded_line> *lines, std::string *why) {
    tools::fd_holder fd = open_named_file(path, why);
    if (!fd)
        return false;
    // Read to its end, however long: a device such as /dev/zero has none.
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)))
        return fail(why, "not a regular file or a pipe");
    std::string pending;
    unsigned long number = 0;
    auto take = [&](const char *text, size_t length) {
        recorded_line line;
        if (!parse_recorded_line(text, length, &line, why)) {
            *why = "line " + std::to_string(number + 1) + ": " + *why;
            return false;
        }
        line.line = ++number;
        lines->push_back(std::move(line));
        return true;
    };
    char buffer[65536];
    bool ok = true;
    for (bool end = false; ok && !end;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = fail(why, strerror(errno));
            break;
        }
        end = n == 0;
        size_t start = 0, unseen = pending.size(); // the part before holds no newline
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t nl; ok && (nl = pending.find('\n', unseen)) != std::string::npos; start = unseen = nl + 1)
            ok = take(pending.data() + start, nl - start);
        pending.erase(0, start);
        if (ok && end && !pending.empty()) // a last line without its newline
            ok = take(pending.data(), pending.size());
    }
    return ok;
}

} // namespace standin
