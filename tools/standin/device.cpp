#include "device.h"

#include <arpa/inet.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#ifndef QUENDRA_VERSION
// This fallback then shows up as the "firmware" member of the device information.
#define QUENDRA_VERSION "0"
#endif

namespace standin {

const Method methods[16] = {
    {"com.zelvo.Quendra", "TakeOwnership", Op::TakeOwnership, true},
    {"com.zelvo.Quendra", "RemoveOwnership", Op::RemoveOwnership, false},
    {"com.zelvo.Quendra", "GetDeviceInfo", Op::GetDeviceInfo, false},
    {"com.zelvo.Quendra", "PatchDeviceInfo", Op::PatchDeviceInfo, true},
    {"com.zelvo.Quendra.Clock", "Set", Op::ClockSet, true},
    {"com.zelvo.Quendra.Netsend", "Set", Op::SendSet, true},
    {"com.zelvo.Quendra.Netsend", "Get", Op::SendGet, false},
    {"com.zelvo.Quendra.Netsend", "Remove", Op::SendRemove, true},
    {"com.zelvo.Quendra.Netsend", "GetStatus", Op::SendGetStatus, false},
    {"com.zelvo.Quendra.Netrecv", "Set", Op::RecvSet, true},
    {"com.zelvo.Quendra.Netrecv", "SetDefaultSourcesPrio", Op::RecvSetDefaultSourcesPrio, true},
    {"com.zelvo.Quendra.Netrecv", "Get", Op::RecvGet, false},
    {"com.zelvo.Quendra.Netrecv", "GetStatus", Op::RecvGetStatus, false},
    {"com.zelvo.Quendra.Netrecv", "GetSinkProperties", Op::RecvGetSinkProperties, false},
    {"com.zelvo.Quendra.Netrecv", "Remove", Op::RecvRemove, true},
    {"com.zelvo.Quendra.Application", "Register", Op::ApplicationRegister, true},
};

const Method *find_method(const char *interface, const char *member) {
    if (!interface || !member)
        return nullptr;
    for (const Method &m : methods)
        if (strcmp(m.interface, interface) == 0 && strcmp(m.member, member) == 0)
            return &m;
    return nullptr;
}

namespace {

// The error texts further down spell these limits out as plain numbers, so a changed limit needs
// its texts changed too.
constexpr size_t max_request = 65536;
// Applies to senders, receivers and applications separately.
constexpr size_t max_items = 64;
// Counted in bytes, not characters: a name of 33 two-byte characters is 66 bytes and is refused.
constexpr size_t max_text = 64;
constexpr size_t max_sources = 8;
constexpr int max_info_depth = 8;
constexpr size_t max_info_size = 16384;

// handle_device_info_patch() refuses these members, and load_state() accepts them only with the
// values the device already has.
const char *const read_only_info[] = {"model", "serial", "firmware"};

// Takes the length from the caller and allows 1 to max_text bytes. Punctuation may stand anywhere,
// so "-" alone is a valid id.
bool is_id(const char *s, size_t length) {
    if (length == 0 || length > max_text)
        return false;
    for (size_t i = 0; i < length; i++) {
        char c = s[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// The buffer is sized for IPv6 and so holds an IPv4 result as well; only the return value of
// inet_pton matters. Host names fail both attempts.
bool is_address(const char *s) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1;
}

Json ok_reply() {
    Json reply(json_object());
    json_object_set_new(reply.get(), "status", json_string("ok"));
    return reply;
}

Json error_reply(const std::string &text) {
    Json reply(json_object());
    json_object_set_new(reply.get(), "error", json_string(text.c_str()));
    return reply;
}

// Reads a request object's members into a copy of the state; the first
// problem is kept as the error and makes every later read a no-op, so the
// caller checks once and commits the copy only when nothing failed.
class Reader {
public:
    explicit Reader(json_t *object, std::string prefix = "") : obj_(object), prefix_(std::move(prefix)) {}

    bool failed() const { return !error_.empty(); }
    const std::string &error() const { return error_; }
    // Later problems are dropped, so the order of the reads decides which error the caller sees.
    void fail(const std::string &text) {
        if (error_.empty())
            error_ = text;
    }

    // Refuses every member not named in `known`.
    void only(std::initializer_list<const char *> known) {
        // With an empty list every member is refused, which is how refuse_members() uses it. The
        // error names the first unknown member met.
        const char *key;
        json_t *value;
        json_object_foreach(obj_, key, value) {
            bool found = false;
            for (const char *k : known)
                found = found || strcmp(k, key) == 0;
            if (!found) {
                fail(unknown(key));
                return;
            }
        }
    }

    // When an optional id is absent, *out stays as it was. An empty string is not a valid id, so a
    // caller that started with an empty *out can take empty to mean absent.
    void id(const char *key, std::string *out, bool required) {
        json_t *v = member(key, required);
        if (!v)
            return;
        if (!json_is_string(v) || !is_id(json_string_value(v), json_string_length(v)))
            return fail(name(key) + " must be 1 to 64 characters from A-Z a-z 0-9 . _ -");
        *out = json_string_value(v);
    }

    // The empty string is allowed and clears the text; an absent member leaves the old one.
    void text(const char *key, std::string *out) {
        json_t *v = member(key, false);
        if (!v)
            return;
        if (!json_is_string(v) || json_string_length(v) > max_text)
            return fail(name(key) + " must be a string of at most 64 bytes");
        *out = json_string_value(v);
    }

    // An empty string clears the address, which makes an enabled link report "no-address".
    void address(const char *key, std::string *out) {
        json_t *v = member(key, false);
        if (!v)
            return;
        if (!json_is_string(v) || json_string_length(v) > max_text ||
            (json_string_length(v) > 0 && !is_address(json_string_value(v))))
            return fail(name(key) + " must be a numeric IPv4 or IPv6 address, or \"\"");
        *out = json_string_value(v);
    }

    // Both ends are included. The range is checked in Jansson's wider integer type before the
    // cast, so a huge value is refused rather than cut down to an int. A real such as 5.0 is not
    // an integer here.
    void integer(const char *key, json_int_t lo, json_int_t hi, int *out) {
        json_t *v = member(key, false);
        if (!v)
            return;
        if (!json_is_integer(v) || json_integer_value(v) < lo || json_integer_value(v) > hi)
            return fail(name(key) + " must be an integer from " + std::to_string(lo) + " to " +
                        std::to_string(hi));
        *out = static_cast<int>(json_integer_value(v));
    }

    // For values with gaps between them, where a range would let too much through: 48000 is taken
    // as a sample rate, 48001 is refused with the whole list in the error.
    void integer_of(const char *key, std::initializer_list<int> values, int *out) {
        json_t *v = member(key, false);
        if (!v)
            return;
        if (json_is_integer(v))
            for (int value : values)
                if (json_integer_value(v) == value) {
                    *out = value;
                    // A match leaves here; a wrong type and a value not listed both fall through
                    // to the same error.
                    return;
                }
        std::string list;
        for (int value : values)
            list += (list.empty() ? "" : ", ") + std::to_string(value);
        fail(name(key) + " must be one of " + list);
    }

    // Integers are accepted as well as reals. The error prints the limits cut to whole numbers, so
    // limits with a fraction would be shown wrongly.
    void number(const char *key, double lo, double hi, double *out) {
        json_t *v = member(key, false);
        if (!v)
            return;
        // Jansson never parses NaN or infinities, so the range check is enough.
        if (!json_is_number(v) || json_number_value(v) < lo || json_number_value(v) > hi)
            return fail(name(key) + " must be a number from " + std::to_string(static_cast<int>(lo)) +
                        " to " + std::to_string(static_cast<int>(hi)));
        *out = json_number_value(v);
    }

    void boolean(const char *key, bool *out) {
        json_t *v = member(key, false);
        if (!v)
            return;
        if (!json_is_boolean(v))
            return fail(name(key) + " must be true or false");
        *out = json_is_true(v);
    }

    // Compares exactly, case included, and stores the listed spelling.
    void choice(const char *key, std::initializer_list<const char *> values, std::string *out) {
        json_t *v = member(key, false);
        if (!v)
            return;
        if (json_is_string(v))
            for (const char *value : values)
                if (strcmp(json_string_value(v), value) == 0) {
                    *out = value;
                    return;
                }
        std::string list;
        for (const char *value : values)
            list += std::string(list.empty() ? "\"" : ", \"") + value + "\"";
        fail(name(key) + " must be one of " + list);
    }

    // The member as an object; null when absent or after a failure.
    json_t *object(const char *key) {
        json_t *v = member(key, false);
        if (v && !json_is_object(v)) {
            fail(name(key) + " must be an object");
            return nullptr;
        }
        return v;
    }

    // Unlike object(), this requires the member, so a null result always goes with a failure.
    json_t *array(const char *key) {
        json_t *v = member(key, true);
        if (v && !json_is_array(v)) {
            fail(name(key) + " must be an array");
            return nullptr;
        }
        return v;
    }

    // Public so that handlers can word their own errors in the same form.
    std::string name(const char *key) const { return "member \"" + prefix_ + key + "\""; }

private:
    // The single place where reads stop after a failure. Null therefore means absent or failed,
    // and the read methods return on it without touching *out. A JSON null is not a null pointer:
    // it comes back as a value and then fails the type check.
    json_t *member(const char *key, bool required) {
        if (failed())
            return nullptr;
        json_t *v = json_object_get(obj_, key);
        if (!v && required)
            fail(name(key) + " is missing");
        return v;
    }

    // Names the member back only when that is short and plain.
    std::string unknown(const char *key) const {
        // Printable ASCII without blanks, quotes or backslashes passes. Bytes from 0x80 up fail
        // whether char is signed (they are negative) or unsigned (they are not below 0x7f).
        size_t length = strlen(key);
        bool plain = length > 0 && length <= max_text;
        for (size_t i = 0; plain && i < length; i++)
            plain = key[i] > ' ' && key[i] < 0x7f && key[i] != '"' && key[i] != '\\';
        return plain ? "unknown member \"" + prefix_ + key + "\"" : "unknown member";
    }

    json_t *obj_;
    std::string prefix_;
    std::string error_;
};

// What senders and receivers differ in.
template <typename R> struct Kind;
template <> struct Kind<Sender> {
    static constexpr const char *one = "sender";
    static constexpr const char *all = "senders";
    static constexpr const char *active = "sending";
};
template <> struct Kind<Receiver> {
    static constexpr const char *one = "receiver";
    static constexpr const char *all = "receivers";
    static constexpr const char *active = "receiving";
};

void read_link(Reader &r, Link &link) {
    r.text("name", &link.name);
    r.address("address", &link.address);
    r.integer("port", 1, 65535, &link.port);
    r.integer("channels", 1, 64, &link.channels);
    r.boolean("enabled", &link.enabled);
}

void read_extra(Reader &r, Sender &) { r.only({"id", "name", "address", "port", "channels", "enabled"}); }

void read_extra(Reader &r, Receiver &rec) {
    r.only({"id", "name", "address", "port", "channels", "enabled", "sink"});
    json_t *sink = r.object("sink");
    if (!sink)
        return;
    Reader s(sink, "sink.");
    s.only({"latency_ms", "gain_db", "muted"});
    s.integer("latency_ms", 0, 1000, &rec.sink.latency_ms);
    s.number("gain_db", -96, 12, &rec.sink.gain_db);
    s.boolean("muted", &rec.sink.muted);
    if (s.failed())
        r.fail(s.error());
}

json_t *sink_json(const Sink &sink) {
    return json_pack("{s:i, s:f, s:b}", "latency_ms", sink.latency_ms, "gain_db", sink.gain_db,
                     "muted", sink.muted);
}

json_t *item_json(const std::string &id, const Link &link) {
    return json_pack("{s:s, s:s, s:s, s:i, s:i, s:b}", "id", id.c_str(), "name", link.name.c_str(),
                     "address", link.address.c_str(), "port", link.port, "channels", link.channels,
                     "enabled", link.enabled);
}

json_t *item_json(const std::string &id, const Receiver &rec) {
    json_t *j = item_json(id, static_cast<const Link &>(rec));
    json_object_set_new(j, "sink", sink_json(rec.sink));
    return j;
}

template <typename R> const char *state(const R &item) {
    if (!item.enabled)
        return "idle";
    return item.address.empty() ? "no-address" : Kind<R>::active;
}

json_t *status_json(const std::string &id, const Sender &s) {
    return json_pack("{s:s, s:s}", "id", id.c_str(), "state", state(s));
}

json_t *status_json(const std::string &id, const Receiver &rec) {
    return json_pack("{s:s, s:s, s:b}", "id", id.c_str(), "state", state(rec), "muted", rec.sink.muted);
}

json_t *sink_item_json(const std::string &id, const Receiver &rec) {
    json_t *j = json_pack("{s:s}", "id", id.c_str());
    json_object_update(j, Json(sink_json(rec.sink)).get());
    return j;
}

template <typename R> Json set_item(std::map<std::string, R> &items, json_t *request) {
    Reader r(request);
    std::string id;
    r.id("id", &id, true);
    if (r.failed())
        return error_reply(r.error());
    auto found = items.find(id);
    bool created = found == items.end();
    R item = created ? R{} : found->second;
    read_extra(r, item);
    read_link(r, item);
    if (r.failed())
        return error_reply(r.error());
    if (created && items.size() >= max_items)
        return error_reply(std::string("too many ") + Kind<R>::all + " (at most 64)");
    items[id] = item;
    Json reply = ok_reply();
    json_object_set_new(reply.get(), "created", json_boolean(created));
    json_object_set_new(reply.get(), Kind<R>::one, item_json(id, item));
    return reply;
}

// One item under `one` when the request names an id, else all under `all`.
template <typename R, typename F>
Json get_items(const std::map<std::string, R> &items, json_t *request, const char *one, const char *all,
               F to_json) {
    Reader r(request);
    r.only({"id"});
    std::string id;
    r.id("id", &id, false);
    if (r.failed())
        return error_reply(r.error());
    Json reply = ok_reply();
    if (!id.empty()) {
        auto found = items.find(id);
        if (found == items.end())
            return error_reply(std::string("no ") + Kind<R>::one + " \"" + id + "\"");
        json_object_set_new(reply.get(), one, to_json(found->first, found->second));
        return reply;
    }
    json_t *list = json_array();
    for (const auto &item : items)
        json_array_append_new(list, to_json(item.first, item.second));
    json_object_set_new(reply.get(), all, list);
    return reply;
}

template <typename R> Json get_links(const std::map<std::string, R> &items, json_t *request) {
    return get_items(items, request, Kind<R>::one, Kind<R>::all,
                     [](const std::string &id, const R &item) { return item_json(id, item); });
}

template <typename R> Json get_status(const std::map<std::string, R> &items, json_t *request) {
    return get_items(items, request, Kind<R>::one, Kind<R>::all,
                     [](const std::string &id, const R &item) { return status_json(id, item); });
}

template <typename R> Json remove_item(std::map<std::string, R> &items, json_t *request) {
    Reader r(request);
    r.only({"id"});
    std::string id;
    r.id("id", &id, true);
    if (r.failed())
        return error_reply(r.error());
    if (items.erase(id) == 0)
        return error_reply(std::string("no ") + Kind<R>::one + " \"" + id + "\"");
    Json reply = ok_reply();
    json_object_set_new(reply.get(), "id", json_string(id.c_str()));
    return reply;
}

// For the methods that take no members: the error reply, or null.
Json refuse_members(json_t *request) {
    Reader r(request);
    r.only({});
    return r.failed() ? error_reply(r.error()) : nullptr;
}

json_t *clock_json(const Clock &clock) {
    return json_pack("{s:s, s:i, s:i}", "source", clock.source.c_str(), "sample_rate", clock.sample_rate,
                     "ptp_domain", clock.ptp_domain);
}

json_t *strings_json(const std::vector<std::string> &list) {
    json_t *j = json_array();
    for (const auto &s : list)
        json_array_append_new(j, json_string(s.c_str()));
    return j;
}

// Nesting depth of a value (a scalar is 0), counted no further than limit + 1
// so that a deep value costs no more than a shallow one.
int depth(json_t *value, int limit) {
    // Anything below the limit counts as one level without being looked into, which is enough for
    // a caller that only asks whether the limit was passed.
    if (limit < 0)
        return 1;
    // Containers count one more than their deepest member: {"a": {"b": 1}} is 2, and an empty
    // object is 1.
    int deepest = 0;
    if (json_is_object(value)) {
        const char *key;
        json_t *member;
        json_object_foreach(value, key, member) {
            int d = depth(member, limit - 1);
            deepest = d > deepest ? d : deepest;
        }
        return 1 + deepest;
    }
    if (json_is_array(value)) {
        size_t i;
        json_t *member;
        json_array_foreach(value, i, member) {
            int d = depth(member, limit - 1);
            deepest = d > deepest ? d : deepest;
        }
        return 1 + deepest;
    }
    return 0;
}

// JSON merge patch: null deletes, an object merges into an object, anything
// else replaces.
void merge(json_t *target, json_t *patch) {
    // Changes target in place and only reads patch, so the caller passes a copy of anything it may
    // still need unchanged.
    const char *key;
    json_t *value;
    json_object_foreach(patch, key, value) {
        // Deleting a member that is not there does nothing, so a null for an unknown name is
        // harmless.
        if (json_is_null(value)) {
            json_object_del(target, key);
        } else if (json_is_object(value)) {
            json_t *inner = json_object_get(target, key);
            // A missing or non-object member becomes an empty object and is merged into, not
            // replaced by a copy, so that nulls inside the patch are left out instead of being
            // stored.
            if (!json_is_object(inner)) {
                inner = json_object();
                // The target takes over the reference, and inner stays usable as a borrowed
                // pointer.
                json_object_set_new(target, key, inner);
            }
            merge(inner, value);
        } else {
            // The copy keeps the target from sharing arrays with the request. An array replaces
            // the old one whole.
            json_object_set_new(target, key, json_deep_copy(value));
        }
    }
}

} // namespace

Device::Device()
    : info_(json_pack("{s:s, s:s, s:s, s:s}", "model", "Quendra stand-in", "serial", "QSI-0001",
                      "firmware", QUENDRA_VERSION, "name", "Quendra stand-in")) {}

std::string Device::answer(const Method &method, const char *caller, const char *request, bool *ok) {
    Json reply;
    size_t length = strlen(request);
    // Ownership comes first: a refused caller learns nothing about its request.
    if (method.changes && !owner_.empty() && (!caller || owner_ != caller)) {
        reply = error_reply("device is owned by " + owner_);
    } else if (length > max_request) {
        reply = error_reply("request is larger than 65536 bytes");
    } else {
        json_error_t err;
        Json parsed(json_loadb(request, length, JSON_DECODE_ANY | JSON_REJECT_DUPLICATES, &err));
        if (!parsed) {
            switch (json_error_code(&err)) {
            case json_error_duplicate_key:
                reply = error_reply("request has a duplicate member");
                break;
            case json_error_stack_overflow:
                reply = error_reply("request nests too deeply");
                break;
            default:
                reply = error_reply("request is not JSON (line " + std::to_string(err.line) +
                                    ", column " + std::to_string(err.column) + ")");
            }
        } else if (!json_is_object(parsed.get())) {
            reply = error_reply("request is not a JSON object");
        } else {
            reply = dispatch(method.op, caller, parsed.get());
        }
    }

    *ok = json_object_get(reply.get(), "error") == nullptr;
    char *text = json_dumps(reply.get(), JSON_REAL_PRECISION(15));
    if (!text) {
        *ok = false;
        return "{\"error\": \"out of memory\"}";
    }
    std::string out(text);
    free(text);
    return out;
}

Json Device::dispatch(Op op, const char *caller, json_t *request) {
    switch (op) {
    case Op::TakeOwnership:
        return take_ownership(caller, request);
    case Op::RemoveOwnership:
        return remove_ownership(caller, request);
    case Op::GetDeviceInfo:
        return get_device_info(request);
    case Op::PatchDeviceInfo:
        return patch_device_info(request);
    case Op::ClockSet:
        return set_clock(request);
    case Op::SendSet:
        return set_item(senders_, request);
    case Op::SendGet:
        return get_links(senders_, request);
    case Op::SendRemove:
        return remove_item(senders_, request);
    case Op::SendGetStatus:
        return get_status(senders_, request);
    case Op::RecvSet:
        return set_item(receivers_, request);
    case Op::RecvSetDefaultSourcesPrio:
        return set_default_sources(request);
    case Op::RecvGet:
        return get_receivers(request);
    case Op::RecvGetStatus:
        return get_status(receivers_, request);
    case Op::RecvGetSinkProperties:
        return get_items(receivers_, request, "sink", "sinks", sink_item_json);
    case Op::RecvRemove:
        return remove_item(receivers_, request);
    case Op::ApplicationRegister:
        return register_application(request);
    }
    return error_reply("unknown method");
}

Json Device::take_ownership(const char *caller, json_t *request) {
    if (Json refused = refuse_members(request))
        return refused;
    if (!caller)
        return error_reply("the caller has no bus name");
    if (owner_.empty()) {
        if (!watch_owner || !watch_owner(caller))
            return error_reply("cannot watch the caller's connection");
        owner_ = caller;
    }
    Json reply = ok_reply();
    json_object_set_new(reply.get(), "owner", json_string(owner_.c_str()));
    return reply;
}

Json Device::remove_ownership(const char *caller, json_t *request) {
    if (Json refused = refuse_members(request))
        return refused;
    if (!owner_.empty()) {
        if (!caller || owner_ != caller)
            return error_reply("device is owned by " + owner_);
        if (unwatch_owner)
            unwatch_owner();
        owner_.clear();
    }
    Json reply = ok_reply();
    json_object_set_new(reply.get(), "owner", json_null());
    return reply;
}

Json Device::get_device_info(json_t *request) {
    if (Json refused = refuse_members(request))
        return refused;
    Json reply = ok_reply();
    json_object_set(reply.get(), "info", info_.get());
    json_object_set_new(reply.get(), "clock", clock_json(clock_));
    json_t *apps = json_array();
    for (const auto &app : applications_)
        json_array_append_new(apps, json_pack("{s:s, s:s}", "name", app.first.c_str(), "version",
                                              app.second.c_str()));
    json_object_set_new(reply.get(), "applications", apps);
    json_object_set_new(reply.get(), "owner", owner_.empty() ? json_null() : json_string(owner_.c_str()));
    return reply;
}

Json Device::patch_device_info(json_t *request) {
    Reader r(request);
    for (const char *key : read_only_info)
        if (json_object_get(request, key))
            r.fail(r.name(key) + " is read-only");
    if (r.failed())
        return error_reply(r.error());
    if (depth(request, max_info_depth) > max_info_depth)
        return error_reply("device information may nest at most 8 levels");
    Json patched(json_deep_copy(info_.get()));
    merge(patched.get(), request);
    if (json_dumpb(patched.get(), nullptr, 0, JSON_COMPACT) > max_info_size)
        return error_reply("device information would take more than 16384 bytes");
    info_ = std::move(patched);
    Json reply = ok_reply();
    json_object_set(reply.get(), "info", info_.get());
    return reply;
}

Json Device::set_clock(json_t *request) {
    Reader r(request);
    r.only({"source", "sample_rate", "ptp_domain"});
    Clock clock = clock_;
    r.choice("source", {"internal", "ptp", "external"}, &clock.source);
    r.integer_of("sample_rate", {44100, 48000, 88200, 96000, 176400, 192000}, &clock.sample_rate);
    r.integer("ptp_domain", 0, 127, &clock.ptp_domain);
    if (r.failed())
        return error_reply(r.error());
    clock_ = clock;
    Json reply = ok_reply();
    json_object_set_new(reply.get(), "clock", clock_json(clock_));
    return reply;
}

Json Device::set_default_sources(json_t *request) {
    Reader r(request);
    r.only({"default_sources"});
    json_t *list = r.array("default_sources");
    if (r.failed())
        return error_reply(r.error());
    const std::string wrong =
        r.name("default_sources") + " must list at most 8 distinct names of 1 to 64 bytes";
    if (json_array_size(list) > max_sources)
        return error_reply(wrong);
    std::vector<std::string> sources;
    size_t i;
    json_t *item;
    json_array_foreach(list, i, item) {
        if (!json_is_string(item) || json_string_length(item) == 0 || json_string_length(item) > max_text)
            return error_reply(wrong);
        std::string s = json_string_value(item);
        for (const auto &earlier : sources)
            if (earlier == s)
                return error_reply(wrong);
        sources.push_back(std::move(s));
    }
    default_sources_ = std::move(sources);
    Json reply = ok_reply();
    json_object_set_new(reply.get(), "default_sources", strings_json(default_sources_));
    return reply;
}

Json Device::register_application(json_t *request) {
    Reader r(request);
    r.only({"name", "version"});
    std::string name;
    r.id("name", &name, true);
    auto found = applications_.find(name);
    std::string version = found != applications_.end() ? found->second : "";
    r.text("version", &version);
    if (r.failed())
        return error_reply(r.error());
    if (found == applications_.end() && applications_.size() >= max_items)
        return error_reply("too many applications (at most 64)");
    applications_[name] = version;
    Json reply = ok_reply();
    json_object_set_new(reply.get(), "application",
                        json_pack("{s:s, s:s}", "name", name.c_str(), "version", version.c_str()));
    return reply;
}

Json Device::get_receivers(json_t *request) {
    Json reply = get_links(receivers_, request);
    if (json_object_get(reply.get(), "receivers"))
        json_object_set_new(reply.get(), "default_sources", strings_json(default_sources_));
    return reply;
}

} // namespace standin
