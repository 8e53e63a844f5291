#include "device.h"

#include "dbus_text.h"
#include "device_json.h"
#include "request_reader.h"

#include <string.h>

namespace standin {

namespace {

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

bool device::load_state(json_t *state, std::string *error) {
    if (!json_is_object(state)) {
        *error = "the state is not a JSON object";
        return false;
    }
    if (!travels_whole(state, error))
        return false;
    request_reader top(state);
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
        if (!applied(loaded.load_info(info), "info", error))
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
