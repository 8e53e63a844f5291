#include "recording.h"

#include "common.h"
#include "dbus_string.h"
#include "faults.h"
#include "files.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace standin {

namespace {

bool fail(std::string *why, const std::string &text) {
    *why = text;
    return false;
}

} // namespace

// The writer.

namespace {

// The head of a call's line: who called what with which request, and how
// long it took (to the microsecond, which "ms" keeps as a decimal fraction).
// A request past the device's limit keeps its first bytes only, up to a
// whole character, marked as cut with its length: the device refused it for
// its length alone, and one line stays within a few hundred KiB however long
// the request (128 MiB) or however many of its bytes are escaped.
json_ptr call_line(const call &c, uint64_t took_usec) {
    size_t kept = c.request.size();
    if (kept > max_recorded_request) {
        kept = max_recorded_request;
        while (kept > 0 && (static_cast<unsigned char>(c.request[kept]) & 0xC0) == 0x80)
            kept--;
    }
    json_ptr line(json_pack("{s:o, s:s, s:s, s:s, s:s%, s:f}", key::sender,
                            c.caller.empty() ? json_null() : json_string(c.caller.c_str()), key::operation,
                            c.op->name, key::interface, c.op->interface, key::member, c.op->member, key::request,
                            c.request.data(), kept, key::ms, static_cast<double>(took_usec) / 1000));
    if (line && kept < c.request.size()) {
        json_object_set_new(line.get(), key::request_truncated, json_true());
        json_object_set_new(line.get(), key::request_length, json_integer(static_cast<json_int_t>(c.request.size())));
    }
    return line;
}

} // namespace

json_ptr recording_line(const call &c, const response &r, uint64_t took_usec) {
    json_ptr line = call_line(c, took_usec);
    if (!line)
        return line;
    if (!r.upstream_sender.empty())
        json_object_set_new(line.get(), key::upstream_sender, json_string(r.upstream_sender.c_str()));
    const response_kind_row &row = kind_row(r.kind);
    if (row.write && !row.write(line.get(), r))
        return json_ptr();
    if (r.caller_gone)
        json_object_set_new(line.get(), key::caller_gone, json_true());
    // A reply or an error a fault gave is marked, so that --compare knows the
    // device never saw the call.
    if (const char *fault = r.fault ? r.fault : row.member ? nullptr : row.label)
        json_object_set_new(line.get(), key::fault, json_string(fault));
    return line;
}

bool recording::open(const char *path, std::string *why) {
    fd_ = open_to_append(path, &created_, why);
    if (!fd_)
        return false;
    struct stat st;
    if (fstat(fd_.get(), &st) != 0) {
        *why = strerror(errno);
        return false;
    }
    // Pipes and terminals are the caller's; a regular file must be too.
    if (S_ISREG(st.st_mode) && st.st_uid != geteuid()) {
        *why = "owned by another user";
        return false;
    }
    regular_ = S_ISREG(st.st_mode);
    readable_by_others_ = regular_ && (st.st_mode & (S_IRGRP | S_IROTH));
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

bool recording::is(const char *path) const {
    struct stat st;
    return fd_ && stat(path, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void recording::abandon(const char *path) {
    if (!fd_)
        return;
    fd_.reset();
    if (created_)
        unlink(path);
}

bool recording::write(const call &c, const response &r, uint64_t took_usec, std::string *why) {
    return write_line(recording_line(c, r, took_usec), why);
}

bool recording::write_unanswered(const call &c, const char *reason, uint64_t took_usec, std::string *why) {
    json_ptr line = call_line(c, took_usec);
    if (line)
        json_object_set_new(line.get(), key::unanswered, json_string(reason));
    return write_line(std::move(line), why);
}

bool recording::write_left(const std::string &name, std::string *why) {
    return write_line(json_ptr(json_pack("{s:s}", key::left, name.c_str())), why);
}

bool recording::write_line(json_ptr line, std::string *why) {
    // 15 digits: "ms" as the decimal it was computed as (0.012, not 0.012000000000000001).
    tools::malloc_ptr text(line ? json_dumps(line.get(), JSON_COMPACT | JSON_REAL_PRECISION(15)) : nullptr);
    if (!text) {
        *why = "out of memory";
        return false;
    }
    const std::string out = std::string(text.get()) + '\n';
    // A line that is not written whole is cut off again, so that the file
    // ends with its last whole line and a later run's first line is whole.
    struct stat st;
    off_t before = regular_ && fstat(fd_.get(), &st) == 0 ? st.st_size : -1;
    if (!write_all(fd_.get(), out.data(), out.size())) {
        int saved = errno;
        if (before >= 0)
            (void)!ftruncate(fd_.get(), before);
        *why = strerror(saved);
        return false;
    }
    return true;
}

// The reader.

// The members of a call's line, every one the writer may put there.
const char *const call_line_members[] = {key::sender,  key::upstream_sender, key::operation, key::interface,
                                         key::member,  key::request,         key::request_truncated,
                                         key::request_length, key::ms,       key::reply,     key::error,
                                         key::signature, key::values,   key::caller_gone, key::fault,
                                         key::unanswered};

const size_t call_line_member_count = sizeof call_line_members / sizeof call_line_members[0];

namespace {

// The longest wait a recording can hold: a day, far beyond any delay fault or
// forwarding timeout.
constexpr double max_ms = 24 * 3600 * 1000.0;


// Reads string member `name` of `line` into *out; `required` says whether it
// may be left out. *present tells whether it was there.
bool string_member(json_t *line, const char *name, bool required, std::string *out, bool *present,
                   std::string *why) {
    json_t *v = json_object_get(line, name);
    *present = v != nullptr;
    if (!v)
        return !required || fail(why, "member " + quoted_key(name) + " is missing");
    if (!json_is_string(v))
        return fail(why, "member " + quoted_key(name) + " must be a string");
    out->assign(json_string_value(v), json_string_length(v));
    return true;
}

// A member name the file holds and the recording does not know, as a
// message repeats it: quoted, or said to be long rather than repeated whole.
std::string unknown_name(const char *name) {
    return strlen(name) > 64 ? "(a long name)" : std::string("\"") + name + "\"";
}

bool only_members(json_t *line, const char *const *known, size_t count, std::string *why) {
    const char *name;
    json_t *value;
    json_object_foreach(line, name, value) {
        bool found = false;
        for (size_t i = 0; i < count; i++)
            found = found || strcmp(known[i], name) == 0;
        if (!found)
            return fail(why, "unknown member " + unknown_name(name));
    }
    return true;
}

bool parse_left(json_t *line, recorded_line *out, std::string *why) {
    bool present = false;
    std::string ignored;
    const char *const members[] = {key::left, key::sender};
    out->what = recorded_line::kind::left;
    return only_members(line, members, 2, why) && string_member(line, key::left, true, &out->left, &present, why) &&
           string_member(line, key::sender, false, &ignored, &present, why);
}

// The members that hold what a kind sent, quoted, joined by `separator`.
std::string sent_members(const char *separator = ", ") {
    std::string out;
    for (size_t i = 0; i < response_kind_count; i++)
        if (response_kinds[i].member)
            out += (out.empty() ? "" : separator) + quoted_key(response_kinds[i].member);
    return out;
}

// The members of which a call's line holds exactly one: each kind's own,
// "fault" and "unanswered", quoted and joined for a message.
std::string answer_members() {
    return sent_members() + ", " + quoted_key(key::fault) + " and " + quoted_key(key::unanswered);
}

// Whether "fault" beside what a reply or error sent names a fault action:
// *label then points at its name.
bool fault_action_named(const std::string &name, const char **label) {
    for (size_t i = 0; i < fault_action_count; i++)
        if (name == fault_actions[i].name) {
            *label = fault_actions[i].name;
            return true;
        }
    return false;
}

// Exactly one answer: what a kind sent under its member, a "fault" of a kind
// recorded by its label alone, or "unanswered"; beside what a kind sent,
// "fault" names the action that gave it.
bool parse_answer(json_t *line, recorded_line *out, std::string *why) {
    bool has_fault = false, has_unanswered = false;
    std::string fault;
    if (!string_member(line, key::fault, false, &fault, &has_fault, why) ||
        !string_member(line, key::unanswered, false, &out->unanswered, &has_unanswered, why))
        return false;
    const response_kind_row *sent = nullptr;
    unsigned held = has_unanswered;
    for (size_t i = 0; i < response_kind_count; i++)
        if (response_kinds[i].member && json_object_get(line, response_kinds[i].member)) {
            sent = &response_kinds[i];
            held++;
        }
    if (held > 1 || (has_unanswered && has_fault))
        return fail(why, "holds more than one of " + answer_members());
    // Only what the device sent can have come after its caller left.
    if (json_t *gone = json_object_get(line, key::caller_gone)) {
        if (!json_is_true(gone) || !sent || has_fault)
            return fail(why, "member " + quoted_key(key::caller_gone) + " must be true, beside what the device sent (" +
                                 sent_members() + ")");
        out->got.caller_gone = true;
    }
    if (has_unanswered) {
        if (out->unanswered != "caller-gone" && out->unanswered != "ended")
            return fail(why, "member \"unanswered\" must be \"caller-gone\" or \"ended\"");
        return true;
    }
    if (!sent && !has_fault)
        return fail(why, "needs one of " + answer_members());
    if (!sent) {
        // A kind that sent neither reply nor error is replayed as that kind.
        const response_kind_row *row = kind_labelled(fault.c_str());
        if (!row)
            return fail(why, "member \"fault\" without \"reply\" or \"error\" must be " +
                                 label_only_kinds(", ", " or "));
        out->got = response::of(row->kind);
        out->got.fault = row->label;
        return true;
    }
    out->got.kind = sent->kind;
    if (!sent->read(line, &out->got, why))
        return false;
    if (has_fault && !fault_action_named(fault, &out->got.fault))
        return fail(why, "member \"fault\" names no fault action (" + fault_action_forms(", ", " or ") + ")");
    return true;
}

// A request the recording cut ("request_truncated" with "request_length").
// The device answers any request past its limit for the length alone, so the
// kept text, filled to one byte past the limit, stands for it.
bool read_truncation(json_t *line, recorded_line *out, std::string *why) {
    json_t *truncated = json_object_get(line, key::request_truncated);
    json_t *length = json_object_get(line, key::request_length);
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

bool parse_sender(json_t *line, recorded_line *out, std::string *why) {
    json_t *sender = json_object_get(line, key::sender);
    if (!sender)
        return fail(why, "member \"sender\" is missing");
    if (!json_is_string(sender) && !json_is_null(sender))
        return fail(why, "member \"sender\" must be a string or null");
    out->has_sender = json_is_string(sender);
    if (out->has_sender)
        out->sender = json_string_value(sender);
    return string_member(line, key::upstream_sender, false, &out->upstream_sender, &out->has_upstream, why);
}

bool parse_call(json_t *line, recorded_line *out, std::string *why) {
    out->what = recorded_line::kind::call;
    if (!only_members(line, call_line_members, call_line_member_count, why) ||
        !parse_sender(line, out, why))
        return false;
    std::string name, interface, member;
    bool present = false;
    if (!string_member(line, key::operation, true, &name, &present, why))
        return false;
    out->op = find_operation_named(name.c_str());
    if (!out->op)
        return fail(why, "member \"operation\" names no operation (see quendra-call --list)");
    if (!string_member(line, key::interface, true, &interface, &present, why) ||
        !string_member(line, key::member, true, &member, &present, why) ||
        !string_member(line, key::request, true, &out->request, &present, why))
        return false;
    if (interface != out->op->interface)
        return fail(why, "member \"interface\" is not the interface of " + name);
    if (member != out->op->member)
        return fail(why, "member \"member\" is not the method of " + name);
    if (!read_truncation(line, out, why))
        return false;
    if (json_t *ms = json_object_get(line, key::ms)) {
        double v = json_number_value(ms);
        if (!json_is_number(ms) || !(v >= 0 && v <= max_ms))
            return fail(why, "member \"ms\" must be a number of milliseconds from 0 to 86400000");
        out->has_ms = true;
        out->ms = v;
    }
    return parse_answer(line, out, why);
}

} // namespace

std::string quoted_key(const char *name) { return std::string("\"") + name + "\""; }

bool sendable_member(json_t *line, const char *name, std::string *out, bool *present, std::string *why) {
    if (!string_member(line, name, false, out, present, why))
        return false;
    if (*present && tools::find_unsendable(out->data(), out->size()).kind != tools::string_fault::none)
        return fail(why, "member " + quoted_key(name) + " holds a character D-Bus cannot carry");
    return true;
}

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
    if (json_object_get(line.get(), key::left))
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
