#include "device.h"

#include "dbus_text.h"
#include "device_json.h"
#include "merge_patch.h"
#include "request_reader.h"

#include <string.h>

#include <utility>

#ifndef QUENDRA_VERSION
#define QUENDRA_VERSION "0"
#endif

namespace standin {

namespace {

constexpr size_t max_request = 65536;
constexpr size_t max_items = 64;
constexpr size_t max_sources = 8;
constexpr int max_info_depth = 8;
constexpr size_t max_info_size = 16384;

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

void read_link(request_reader &r, link_config &link) {
    r.text("name", &link.name);
    r.address("address", &link.address);
    r.integer("port", 1, 65535, &link.port);
    r.integer("channels", 1, 64, &link.channels);
    r.boolean("enabled", &link.enabled);
}

// The members of a sender's or a receiver's request: its id, then read_link's.
constexpr std::initializer_list<const char *> link_members = {"id", "name", "address", "port", "channels", "enabled"};

void read_extra(request_reader &r, sender &) { r.only(link_members); }

void read_extra(request_reader &r, receiver &rec) {
    r.only(link_members, {"sink"});
    json_t *sink = r.object("sink");
    if (!sink)
        return;
    request_reader s(sink, "sink.");
    s.only({"latency_ms", "gain_db", "muted"});
    s.integer("latency_ms", 0, 1000, &rec.sink.latency_ms);
    s.number("gain_db", -96, 12, &rec.sink.gain_db);
    s.boolean("muted", &rec.sink.muted);
    if (s.failed())
        r.fail(s.error());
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
    request_reader r(request);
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

// A request whose one member is "id" (which may be left out unless
// `required`): true with the id in *ret_id (or ""), else false with the
// refusal in *ret_refusal.
bool read_id_only(json_t *request, bool required, std::string *ret_id, json_ptr *ret_refusal) {
    request_reader r(request);
    r.only({"id"});
    r.id("id", ret_id, required);
    if (r.failed())
        *ret_refusal = error_reply(r.error());
    return !r.failed();
}

// One item under `one` when the request names an id, else all under `all`.
template <typename R, typename F>
json_ptr get_items(const std::map<std::string, R> &items, json_t *request, const char *one, const char *all,
               F to_json) {
    std::string id;
    json_ptr refusal;
    if (!read_id_only(request, false, &id, &refusal))
        return refusal;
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
    std::string id;
    json_ptr refusal;
    if (!read_id_only(request, true, &id, &refusal))
        return refusal;
    if (items.erase(id) == 0)
        return error_reply(std::string("no ") + kind<R>::one + " \"" + id + "\"");
    json_ptr reply = ok_reply();
    json_object_set_new(reply.get(), "id", json_string(id.c_str()));
    return reply;
}

} // namespace

device::device()
    : info_(json_pack("{s:s, s:s, s:s, s:s}", "model", "Quendra stand-in", "serial", "QSI-0001",
                      "firmware", QUENDRA_VERSION, "name", "Quendra stand-in")) {}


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
    request_reader r(request);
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

json_ptr device::load_info(json_t *info) {
    if (depth(info, max_info_depth) > max_info_depth)
        return error_reply("device information may nest at most 8 levels");
    json_ptr loaded(json_deep_copy(info));
    for (const char *key : read_only_info)
        if (!json_object_get(info, key))
            json_object_set(loaded.get(), key, json_object_get(info_.get(), key));
    if (json_dumpb(loaded.get(), nullptr, 0, JSON_COMPACT) > max_info_size)
        return error_reply("device information would take more than 16384 bytes");
    info_ = std::move(loaded);
    return ok_reply();
}

json_ptr device::handle_clock_set(const char *, json_t *request) {
    request_reader r(request);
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
    request_reader r(request);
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
    request_reader r(request);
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

} // namespace standin
