#include "device.h"

#include "dbus_string.h"

#include <arpa/inet.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#ifndef QUENDRA_VERSION
#define QUENDRA_VERSION "0"
#endif

namespace standin {

namespace {

constexpr size_t max_request = 65536;
constexpr size_t max_items = 64;
constexpr size_t max_text = 64;
constexpr size_t max_sources = 8;
constexpr int max_info_depth = 8;
constexpr size_t max_info_size = 16384;

const char *const read_only_info[] = {"model", "serial", "firmware"};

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

bool is_address(const char *s) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1;
}

json_ptr ok_reply() {
    json_ptr reply(json_object());
    json_object_set_new(reply.get(), "status", json_string("ok"));
    return reply;
}

json_ptr error_reply(const std::string &text) {
    json_ptr reply(json_object());
    json_object_set_new(reply.get(), "error", json_string(text.c_str()));
    return reply;
}

// Reads a request object's members into a copy of the state; the first
// problem is kept as the error and makes every later read a no-op, so the
// caller checks once and commits the copy only when nothing failed.
class reader {
public:
    explicit reader(json_t *object, std::string prefix = "") : obj_(object), prefix_(std::move(prefix)) {}

    bool failed() const { return !error_.empty(); }
    const std::string &error() const { return error_; }
    void fail(const std::string &text) {
        if (error_.empty())
            error_ = text;
    }

    // Refuses every member not named in `known`.
    void only(std::initializer_list<const char *> known) {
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

    void id(const char *key, std::string *out, bool required) {
        json_t *v = member(key, required);
        if (!v)
            return;
        if (!json_is_string(v) || !is_id(json_string_value(v), json_string_length(v)))
            return fail(name(key) + " must be 1 to 64 characters from A-Z a-z 0-9 . _ -");
        *out = json_string_value(v);
    }

    void text(const char *key, std::string *out) {
        json_t *v = member(key, false);
        if (!v)
            return;
        if (!json_is_string(v) || json_string_length(v) > max_text)
            return fail(name(key) + " must be a string of at most 64 bytes");
        *out = json_string_value(v);
    }

    void address(const char *key, std::string *out) {
        json_t *v = member(key, false);
        if (!v)
            return;
        if (!json_is_string(v) || json_string_length(v) > max_text ||
            (json_string_length(v) > 0 && !is_address(json_string_value(v))))
            return fail(name(key) + " must be a numeric IPv4 or IPv6 address, or \"\"");
        *out = json_string_value(v);
    }

    void integer(const char *key, json_int_t lo, json_int_t hi, int *out) {
        json_t *v = member(key, false);
        if (!v)
            return;
        if (!json_is_integer(v) || json_integer_value(v) < lo || json_integer_value(v) > hi)
            return fail(name(key) + " must be an integer from " + std::to_string(lo) + " to " +
                        std::to_string(hi));
        *out = static_cast<int>(json_integer_value(v));
    }

    void integer_of(const char *key, std::initializer_list<int> values, int *out) {
        json_t *v = member(key, false);
        if (!v)
            return;
        if (json_is_integer(v))
            for (int value : values)
                if (json_integer_value(v) == value) {
                    *out = value;
                    return;
                }
        std::string list;
        for (int value : values)
            list += (list.empty() ? "" : ", ") + std::to_string(value);
        fail(name(key) + " must be one of " + list);
    }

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

    json_t *array(const char *key) {
        json_t *v = member(key, true);
        if (v && !json_is_array(v)) {
            fail(name(key) + " must be an array");
            return nullptr;
        }
        return v;
    }

    std::string name(const char *key) const { return "member \"" + prefix_ + key + "\""; }

private:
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
template <typename R> struct kind;
template <> struct kind<sender> {
    static constexpr const char *one = "sender";
    static constexpr const char *all = "senders";
    static constexpr const char *active = "sending";
};
template <> struct kind<receiver> {
    static constexpr const char *one = "receiver";
    static constexpr const char *all = "receivers";
    static constexpr const char *active = "receiving";
};

void read_link(reader &r, link_config &link) {
    r.text("name", &link.name);
    r.address("address", &link.address);
    r.integer("port", 1, 65535, &link.port);
    r.integer("channels", 1, 64, &link.channels);
    r.boolean("enabled", &link.enabled);
}

void read_extra(reader &r, sender &) { r.only({"id", "name", "address", "port", "channels", "enabled"}); }

void read_extra(reader &r, receiver &rec) {
    r.only({"id", "name", "address", "port", "channels", "enabled", "sink"});
    json_t *sink = r.object("sink");
    if (!sink)
        return;
    reader s(sink, "sink.");
    s.only({"latency_ms", "gain_db", "muted"});
    s.integer("latency_ms", 0, 1000, &rec.sink.latency_ms);
    s.number("gain_db", -96, 12, &rec.sink.gain_db);
    s.boolean("muted", &rec.sink.muted);
    if (s.failed())
        r.fail(s.error());
}

json_t *sink_json(const sink_config &sink) {
    return json_pack("{s:i, s:f, s:b}", "latency_ms", sink.latency_ms, "gain_db", sink.gain_db,
                     "muted", sink.muted);
}

json_t *item_json(const std::string &id, const link_config &link) {
    return json_pack("{s:s, s:s, s:s, s:i, s:i, s:b}", "id", id.c_str(), "name", link.name.c_str(),
                     "address", link.address.c_str(), "port", link.port, "channels", link.channels,
                     "enabled", link.enabled);
}

json_t *item_json(const std::string &id, const receiver &rec) {
    json_t *j = item_json(id, static_cast<const link_config &>(rec));
    json_object_set_new(j, "sink", sink_json(rec.sink));
    return j;
}

template <typename R> const char *link_state(const R &item) {
    if (!item.enabled)
        return "idle";
    return item.address.empty() ? "no-address" : kind<R>::active;
}

json_t *status_json(const std::string &id, const sender &s) {
    return json_pack("{s:s, s:s}", "id", id.c_str(), "state", link_state(s));
}

json_t *status_json(const std::string &id, const receiver &rec) {
    return json_pack("{s:s, s:s, s:b}", "id", id.c_str(), "state", link_state(rec), "muted", rec.sink.muted);
}

json_t *sink_item_json(const std::string &id, const receiver &rec) {
    json_t *j = json_pack("{s:s}", "id", id.c_str());
    json_object_update(j, json_ptr(sink_json(rec.sink)).get());
    return j;
}

template <typename R> json_ptr set_item(std::map<std::string, R> &items, json_t *request) {
    reader r(request);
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
        return error_reply(std::string("too many ") + kind<R>::all + " (at most 64)");
    items[id] = item;
    json_ptr reply = ok_reply();
    json_object_set_new(reply.get(), "created", json_boolean(created));
    json_object_set_new(reply.get(), kind<R>::one, item_json(id, item));
    return reply;
}

// One item under `one` when the request names an id, else all under `all`.
template <typename R, typename F>
json_ptr get_items(const std::map<std::string, R> &items, json_t *request, const char *one, const char *all,
               F to_json) {
    reader r(request);
    r.only({"id"});
    std::string id;
    r.id("id", &id, false);
    if (r.failed())
        return error_reply(r.error());
    json_ptr reply = ok_reply();
    if (!id.empty()) {
        auto found = items.find(id);
        if (found == items.end())
            return error_reply(std::string("no ") + kind<R>::one + " \"" + id + "\"");
        json_object_set_new(reply.get(), one, to_json(found->first, found->second));
        return reply;
    }
    json_t *list = json_array();
    for (const auto &item : items)
        json_array_append_new(list, to_json(item.first, item.second));
    json_object_set_new(reply.get(), all, list);
    return reply;
}

template <typename R> json_ptr get_links(const std::map<std::string, R> &items, json_t *request) {
    return get_items(items, request, kind<R>::one, kind<R>::all,
                     [](const std::string &id, const R &item) { return item_json(id, item); });
}

template <typename R> json_ptr get_status(const std::map<std::string, R> &items, json_t *request) {
    return get_items(items, request, kind<R>::one, kind<R>::all,
                     [](const std::string &id, const R &item) { return status_json(id, item); });
}

template <typename R> json_ptr remove_item(std::map<std::string, R> &items, json_t *request) {
    reader r(request);
    r.only({"id"});
    std::string id;
    r.id("id", &id, true);
    if (r.failed())
        return error_reply(r.error());
    if (items.erase(id) == 0)
        return error_reply(std::string("no ") + kind<R>::one + " \"" + id + "\"");
    json_ptr reply = ok_reply();
    json_object_set_new(reply.get(), "id", json_string(id.c_str()));
    return reply;
}

// For the methods that take no members: the error reply, or null.
// Where `value` holds a string (a member's name included) that sd-bus would
// refuse to send: every string a reply may carry back is checked before the
// device takes it, so that no change is made whose reply cannot go out, and
// no refusal either that would echo such a name. Jansson decodes escapes and
// accepts the noncharacters that sd-bus refuses. False when there is none;
// else *why says which member, `path` naming where `value` is.
bool untravelling(json_t *value, const std::string &path, std::string *why) {
    auto holds = [](const char *text, size_t length, std::string *what) {
        tools::string_fault fault = tools::find_unsendable(text, length);
        if (fault.kind == tools::string_fault::none)
            return false;
        char described[64];
        *what = std::string(" holds a character D-Bus cannot carry (") +
                tools::describe(fault, described, sizeof described) + ")";
        return true;
    };
    std::string what;
    if (json_is_string(value)) {
        if (!holds(json_string_value(value), json_string_length(value), &what))
            return false;
        *why = "member \"" + path + "\"" + what;
        return true;
    }
    if (json_is_array(value)) {
        size_t i;
        json_t *item;
        json_array_foreach(value, i, item)
            if (untravelling(item, path + "[" + std::to_string(i) + "]", why))
                return true;
        return false;
    }
    const char *key;
    json_t *member;
    json_object_foreach(value, key, member) {
        if (holds(key, strlen(key), &what)) {
            *why = (path.empty() ? std::string("a member name") : "a member name in \"" + path + "\"") + what;
            return true;
        }
        if (untravelling(member, path.empty() ? key : path + "." + key, why))
            return true;
    }
    return false;
}

json_ptr refuse_members(json_t *request) {
    reader r(request);
    r.only({});
    return r.failed() ? error_reply(r.error()) : nullptr;
}

json_t *clock_json(const clock_config &clock) {
    return json_pack("{s:s, s:i, s:i}", "source", clock.source.c_str(), "sample_rate", clock.sample_rate,
                     "ptp_domain", clock.ptp_domain);
}

json_t *applications_json(const std::map<std::string, std::string> &applications) {
    json_t *j = json_array();
    for (const auto &app : applications)
        json_array_append_new(j, json_pack("{s:s, s:s}", "name", app.first.c_str(), "version",
                                           app.second.c_str()));
    return j;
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
    if (limit < 0)
        return 1;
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
    const char *key;
    json_t *value;
    json_object_foreach(patch, key, value) {
        if (json_is_null(value)) {
            json_object_del(target, key);
        } else if (json_is_object(value)) {
            json_t *inner = json_object_get(target, key);
            if (!json_is_object(inner)) {
                inner = json_object();
                json_object_set_new(target, key, inner);
            }
            merge(inner, value);
        } else {
            json_object_set_new(target, key, json_deep_copy(value));
        }
    }
}

} // namespace

device::device()
    : info_(json_pack("{s:s, s:s, s:s, s:s}", "model", "Quendra stand-in", "serial", "QSI-0001",
                      "firmware", QUENDRA_VERSION, "name", "Quendra stand-in")) {}

#define STANDIN_ROW(id, name, interface, member, changes_state, forms, call, layer_call)           \
    {name, interface, member, changes_state, &device::handle_##id},
const operation operations[] = {QUENDRA_OPERATIONS(STANDIN_ROW)};
#undef STANDIN_ROW
const size_t operation_count = sizeof operations / sizeof operations[0];

const operation *find_operation(const char *interface, const char *member) {
    if (!interface || !member)
        return nullptr;
    for (const operation &op : operations)
        if (strcmp(op.interface, interface) == 0 && strcmp(op.member, member) == 0)
            return &op;
    return nullptr;
}

const operation *find_operation_named(const char *name) {
    for (const operation &op : operations)
        if (strcmp(op.name, name) == 0)
            return &op;
    return nullptr;
}

std::string device::answer(const operation &op, const char *caller, const char *request, bool *ok) {
    json_ptr reply;
    size_t length = strlen(request);
    // Ownership comes first: a refused caller learns nothing about its request.
    if (op.changes_state && !owner_.empty() && (!caller || owner_ != caller)) {
        reply = error_reply("device is owned by " + owner_);
    } else if (length > max_request) {
        reply = error_reply("request is larger than 65536 bytes");
    } else {
        json_error_t err;
        json_ptr parsed(json_loadb(request, length, JSON_DECODE_ANY | JSON_REJECT_DUPLICATES, &err));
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
        } else if (std::string why; untravelling(parsed.get(), "", &why)) {
            reply = error_reply(why);
        } else {
            reply = (this->*op.handle)(caller, parsed.get());
        }
    }

    *ok = json_object_get(reply.get(), "error") == nullptr;
    tools::malloc_ptr text(json_dumps(reply.get(), JSON_REAL_PRECISION(15)));
    if (!text) {
        *ok = false;
        return "{\"error\": \"out of memory\"}";
    }
    return text.get();
}

json_ptr device::handle_ownership_take(const char *caller, json_t *request) {
    if (json_ptr refused = refuse_members(request))
        return refused;
    if (!caller)
        return error_reply("the caller has no bus name");
    if (owner_.empty()) {
        if (!watch_owner || !watch_owner(caller))
            return error_reply("cannot watch the caller's connection");
        owner_ = caller;
    }
    json_ptr reply = ok_reply();
    json_object_set_new(reply.get(), "owner", json_string(owner_.c_str()));
    return reply;
}

json_ptr device::handle_ownership_remove(const char *caller, json_t *request) {
    if (!owner_.empty() && (!caller || owner_ != caller))
        return error_reply("device is owned by " + owner_);
    if (json_ptr refused = refuse_members(request))
        return refused;
    if (!owner_.empty()) {
        if (unwatch_owner)
            unwatch_owner();
        owner_.clear();
    }
    json_ptr reply = ok_reply();
    json_object_set_new(reply.get(), "owner", json_null());
    return reply;
}

json_ptr device::handle_device_info_get(const char *, json_t *request) {
    if (json_ptr refused = refuse_members(request))
        return refused;
    json_ptr reply = ok_reply();
    json_object_set(reply.get(), "info", info_.get());
    json_object_set_new(reply.get(), "clock", clock_json(clock_));
    json_object_set_new(reply.get(), "applications", applications_json(applications_));
    json_object_set_new(reply.get(), "owner", owner_.empty() ? json_null() : json_string(owner_.c_str()));
    return reply;
}

json_ptr device::handle_device_info_patch(const char *, json_t *request) {
    reader r(request);
    for (const char *key : read_only_info)
        if (json_object_get(request, key))
            r.fail(r.name(key) + " is read-only");
    if (r.failed())
        return error_reply(r.error());
    if (depth(request, max_info_depth) > max_info_depth)
        return error_reply("device information may nest at most 8 levels");
    json_ptr patched(json_deep_copy(info_.get()));
    merge(patched.get(), request);
    if (json_dumpb(patched.get(), nullptr, 0, JSON_COMPACT) > max_info_size)
        return error_reply("device information would take more than 16384 bytes");
    info_ = std::move(patched);
    json_ptr reply = ok_reply();
    json_object_set(reply.get(), "info", info_.get());
    return reply;
}

json_ptr device::handle_clock_set(const char *, json_t *request) {
    reader r(request);
    r.only({"source", "sample_rate", "ptp_domain"});
    clock_config clock = clock_;
    r.choice("source", {"internal", "ptp", "external"}, &clock.source);
    r.integer_of("sample_rate", {44100, 48000, 88200, 96000, 176400, 192000}, &clock.sample_rate);
    r.integer("ptp_domain", 0, 127, &clock.ptp_domain);
    if (r.failed())
        return error_reply(r.error());
    clock_ = clock;
    json_ptr reply = ok_reply();
    json_object_set_new(reply.get(), "clock", clock_json(clock_));
    return reply;
}

json_ptr device::handle_send_set(const char *, json_t *request) { return set_item(senders_, request); }
json_ptr device::handle_send_get(const char *, json_t *request) { return get_links(senders_, request); }
json_ptr device::handle_send_remove(const char *, json_t *request) { return remove_item(senders_, request); }
json_ptr device::handle_send_get_status(const char *, json_t *request) {
    return get_status(senders_, request);
}

json_ptr device::handle_recv_set(const char *, json_t *request) { return set_item(receivers_, request); }
json_ptr device::handle_recv_get(const char *, json_t *request) { return get_receivers(request); }
json_ptr device::handle_recv_remove(const char *, json_t *request) {
    return remove_item(receivers_, request);
}
json_ptr device::handle_recv_get_status(const char *, json_t *request) {
    return get_status(receivers_, request);
}
json_ptr device::handle_recv_get_sink_properties(const char *, json_t *request) {
    return get_items(receivers_, request, "sink", "sinks", sink_item_json);
}

json_ptr device::handle_recv_set_default_sources_prio(const char *, json_t *request) {
    reader r(request);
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
    json_ptr reply = ok_reply();
    json_object_set_new(reply.get(), "default_sources", strings_json(default_sources_));
    return reply;
}

json_ptr device::handle_application_register(const char *, json_t *request) {
    reader r(request);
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
    json_ptr reply = ok_reply();
    json_object_set_new(reply.get(), "application",
                        json_pack("{s:s, s:s}", "name", name.c_str(), "version", version.c_str()));
    return reply;
}

json_ptr device::get_receivers(json_t *request) {
    json_ptr reply = get_links(receivers_, request);
    if (json_object_get(reply.get(), "receivers"))
        json_object_set_new(reply.get(), "default_sources", strings_json(default_sources_));
    return reply;
}

json_ptr device::state() const {
    json_t *senders = json_array();
    for (const auto &s : senders_)
        json_array_append_new(senders, item_json(s.first, s.second));
    json_t *receivers = json_array();
    for (const auto &rec : receivers_)
        json_array_append_new(receivers, item_json(rec.first, rec.second));
    return json_ptr(json_pack("{s:O, s:o, s:o, s:o, s:o, s:o}", "info", info_.get(), "clock",
                              clock_json(clock_), "senders", senders, "receivers", receivers,
                              "default_sources", strings_json(default_sources_), "applications",
                              applications_json(applications_)));
}

namespace {

// The error of a handler's reply, placed at `where`; true when it succeeded.
bool applied(const json_ptr &reply, const std::string &where, std::string *error) {
    json_t *problem = json_object_get(reply.get(), "error");
    if (!problem)
        return true;
    *error = where + ": " + json_string_value(problem);
    return false;
}

// Every item of the array `list` through `set`, refusing an item whose key
// (`key` in the handler's reply under `one`) an earlier item already set.
template <typename F>
bool load_items(json_t *list, const char *where, F set, std::string *error) {
    if (!json_is_array(list)) {
        *error = std::string(where) + ": must be an array";
        return false;
    }
    size_t i;
    json_t *item;
    json_array_foreach(list, i, item) {
        const std::string at = std::string(where) + "[" + std::to_string(i) + "]";
        if (!json_is_object(item)) {
            *error = at + ": must be an object";
            return false;
        }
        bool repeated = false;
        if (!applied(set(item, &repeated), at, error))
            return false;
        if (repeated) {
            *error = at + ": listed twice";
            return false;
        }
    }
    return true;
}

// Whether every text of the state file can go on the bus; false with *error
// naming the first that cannot as the handlers' refusals are named:
// "senders[1]: member "name" ...".
bool travels_whole(json_t *state, std::string *error) {
    const char *section;
    json_t *value;
    json_object_foreach(state, section, value) {
        std::string why;
        if (json_is_array(value) && strcmp(section, "default_sources") != 0) {
            size_t i;
            json_t *item;
            json_array_foreach(value, i, item)
                if (untravelling(item, "", &why)) {
                    *error = std::string(section) + "[" + std::to_string(i) + "]: " + why;
                    return false;
                }
        } else if (untravelling(value, json_is_object(value) ? "" : section, &why)) {
            *error = std::string(section) + ": " + why;
            return false;
        }
    }
    return true;
}

} // namespace

bool device::load_state(json_t *state, std::string *error) {
    if (!json_is_object(state)) {
        *error = "the state is not a JSON object";
        return false;
    }
    if (!travels_whole(state, error))
        return false;
    reader top(state);
    top.only({"info", "clock", "senders", "receivers", "default_sources", "applications"});
    if (top.failed()) {
        *error = top.error();
        return false;
    }
    device loaded;
    if (json_t *info = json_object_get(state, "info")) {
        if (!json_is_object(info)) {
            *error = "info: must be an object";
            return false;
        }
        json_ptr rest(json_copy(info));
        for (const char *key : read_only_info) {
            json_t *given = json_object_get(info, key);
            json_t *have = json_object_get(loaded.info_.get(), key);
            if (given && !json_equal(given, have)) {
                *error = std::string("info: member \"") + key + "\" is read-only and must be \"" +
                         json_string_value(have) + "\" or left out";
                return false;
            }
            json_object_del(rest.get(), key);
        }
        json_ptr base(json_object());
        for (const char *key : read_only_info)
            json_object_set(base.get(), key, json_object_get(loaded.info_.get(), key));
        loaded.info_ = std::move(base);
        if (!applied(loaded.handle_device_info_patch(nullptr, rest.get()), "info", error))
            return false;
    }
    if (json_t *clock = json_object_get(state, "clock")) {
        if (!json_is_object(clock)) {
            *error = "clock: must be an object";
            return false;
        }
        if (!applied(loaded.handle_clock_set(nullptr, clock), "clock", error))
            return false;
    }
    auto set_new = [](json_ptr reply, bool *repeated) {
        *repeated = json_is_false(json_object_get(reply.get(), "created"));
        return reply;
    };
    if (json_t *list = json_object_get(state, "senders"))
        if (!load_items(list, "senders",
                        [&](json_t *item, bool *repeated) {
                            return set_new(loaded.handle_send_set(nullptr, item), repeated);
                        },
                        error))
            return false;
    if (json_t *list = json_object_get(state, "receivers"))
        if (!load_items(list, "receivers",
                        [&](json_t *item, bool *repeated) {
                            return set_new(loaded.handle_recv_set(nullptr, item), repeated);
                        },
                        error))
            return false;
    if (json_t *list = json_object_get(state, "default_sources")) {
        json_ptr request(json_pack("{s:O}", "default_sources", list));
        if (!applied(loaded.handle_recv_set_default_sources_prio(nullptr, request.get()), "default_sources",
                     error))
            return false;
    }
    if (json_t *list = json_object_get(state, "applications"))
        if (!load_items(list, "applications",
                        [&](json_t *item, bool *repeated) {
                            const char *name = json_string_value(json_object_get(item, "name"));
                            *repeated = name && loaded.applications_.count(name);
                            return loaded.handle_application_register(nullptr, item);
                        },
                        error))
            return false;

    senders_ = std::move(loaded.senders_);
    receivers_ = std::move(loaded.receivers_);
    default_sources_ = std::move(loaded.default_sources_);
    clock_ = loaded.clock_;
    applications_ = std::move(loaded.applications_);
    info_ = std::move(loaded.info_);
    return true;
}

} // namespace standin
