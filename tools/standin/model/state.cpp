#include "device.h"

#include "dbus_text.h"
#include "device_json.h"
#include "request_reader.h"

#include <string.h>

namespace standin {

namespace {

// The state file's members, as state() writes them and load_state() reads
// them back.
namespace state_key {
constexpr const char *info = "info";
constexpr const char *clock = "clock";
constexpr const char *senders = "senders";
constexpr const char *receivers = "receivers";
constexpr const char *default_sources = "default_sources";
constexpr const char *applications = "applications";
} // namespace state_key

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

// The state's member `key` through `load` (a handler's reply), when it is
// there; an object where `object` says so.
template <typename F> bool load_member(json_t *state, const char *key, bool object, F load, std::string *error) {
    json_t *value = json_object_get(state, key);
    if (!value)
        return true;
    if (object && !json_is_object(value)) {
        *error = std::string(key) + ": must be an object";
        return false;
    }
    return applied(load(value), key, error);
}

// The state's array `key` through load_items(), when it is there.
template <typename F> bool load_list(json_t *state, const char *key, F set, std::string *error) {
    json_t *list = json_object_get(state, key);
    return !list || load_items(list, key, set, error);
}

// Whether every text of the state file can go on the bus; false with *error
// naming the first that cannot as the handlers' refusals are named:
// "senders[1]: member "name" ...".
bool travels_whole(json_t *state, std::string *error) {
    const char *section;
    json_t *value;
    json_object_foreach(state, section, value) {
        std::string why;
        if (json_is_array(value) && strcmp(section, state_key::default_sources) != 0) {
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
    return json_ptr(json_pack("{s:O, s:o, s:o, s:o, s:o, s:o}", state_key::info, info_.get(), state_key::clock,
                              clock_json(clock_), state_key::senders, senders, state_key::receivers, receivers,
                              state_key::default_sources, strings_json(default_sources_),
                              state_key::applications, applications_json(applications_)));
}

bool device::load_state(json_t *state, std::string *error) {
    if (!json_is_object(state)) {
        *error = "the state is not a JSON object";
        return false;
    }
    if (!travels_whole(state, error))
        return false;
    request_reader top(state);
    top.only({state_key::info, state_key::clock, state_key::senders, state_key::receivers,
              state_key::default_sources, state_key::applications});
    if (top.failed()) {
        *error = top.error();
        return false;
    }
    device loaded;
    auto set_new = [](json_ptr reply, bool *repeated) {
        *repeated = json_is_false(json_object_get(reply.get(), "created"));
        return reply;
    };
    const bool loaded_all =
        load_member(state, state_key::info, true, [&](json_t *info) { return loaded.load_info(info); }, error) &&
        load_member(state, state_key::clock, true,
                    [&](json_t *clock) { return loaded.handle_clock_set(nullptr, clock); }, error) &&
        load_list(state, state_key::senders,
                  [&](json_t *item, bool *repeated) { return set_new(loaded.handle_send_set(nullptr, item), repeated); },
                  error) &&
        load_list(state, state_key::receivers,
                  [&](json_t *item, bool *repeated) { return set_new(loaded.handle_recv_set(nullptr, item), repeated); },
                  error) &&
        load_member(state, state_key::default_sources, false,
                    [&](json_t *list) {
                        json_ptr request(json_pack("{s:O}", "default_sources", list));
                        return loaded.handle_recv_set_default_sources_prio(nullptr, request.get());
                    },
                    error) &&
        load_list(state, state_key::applications,
                  [&](json_t *item, bool *repeated) {
                      const char *name = json_string_value(json_object_get(item, "name"));
                      *repeated = name && loaded.applications_.count(name);
                      return loaded.handle_application_register(nullptr, item);
                  },
                  error);
    if (!loaded_all)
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
