// What the forwarding tests share: a call's answer as the caller got it,
// reply or D-Bus error, and members of a JSON text.
#pragma once

#include "expected_operations.h"
#include "fixture.h"

#include <jansson.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <string>
#include <vector>

namespace quendra_test {

using Clock = std::chrono::steady_clock;

// What a caller got: a reply string or a D-Bus error.
struct CallResult {
    bool is_error = false;
    std::string text; // the reply, or the error's message
    std::string name; // the error's name
};

inline CallResult call_raw(sd_bus *bus, const char *interface, const char *member, const std::string &request) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    CallResult a;
    if (sd_bus_call_method(bus, service_name, "/com/zelvo/Quendra", interface, member, &error, &reply, "s",
                           request.c_str()) < 0) {
        a.is_error = true;
        a.name = error.name ? error.name : "";
        a.text = error.message ? error.message : "";
    } else {
        const char *text = nullptr;
        if (sd_bus_message_read(reply, "s", &text) >= 0)
            a.text = text;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return a;
}

inline CallResult call_raw(sd_bus *bus, const ExpectedOperation &op, const std::string &request) {
    return call_raw(bus, op.interface, op.member, request);
}

// One member of a JSON text's top level, as text ("" when absent or not a string).
inline std::string string_member(const std::string &json, const char *name) {
    json_t *doc = json_loads(json.c_str(), 0, nullptr);
    const char *value = json_string_value(json_object_get(doc, name));
    std::string text = value ? value : "";
    json_decref(doc);
    return text;
}

// The owner the device reports (device-info.get's "owner"), "" for none.
inline std::string owner_of(sd_bus *bus) {
    return string_member(call_raw(bus, "com.zelvo.Quendra", "GetDeviceInfo", "{}").text, "owner");
}

inline long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The reply handler of a non-blocking call whose userdata is a
// std::vector<std::string>: the reply string, or the error's name.
inline int on_reply(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *got = static_cast<std::vector<std::string> *>(userdata);
    const char *text = nullptr;
    got->push_back(sd_bus_message_is_method_error(m, nullptr) ? sd_bus_message_get_error(m)->name
                   : sd_bus_message_read(m, "s", &text) >= 0 ? text
                                                               : "?");
    return 0;
}

} // namespace quendra_test
