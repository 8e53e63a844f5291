// What the stand-in's tests share: a blocking call's reply as text, the
// device's whole state as text, the service's explanation of a reply, and
// JSON compared as values.
#pragma once

#include <quendra.h>

#include <gtest/gtest.h>
#include <jansson.h>
#include <systemd/sd-bus.h>

#include <string>

namespace quendra_test {

using blocking_fn = char *(*)(sd_bus *, const char *);

// The reply of `fn`, "<no reply>" (with a test failure) when there is none.
inline std::string call(sd_bus *bus, blocking_fn fn, const std::string &request) {
    char *reply = fn(bus, request.c_str());
    if (!reply) {
        ADD_FAILURE() << "the call failed";
        return "<no reply>";
    }
    std::string text = reply;
    g_free(reply);
    return text;
}

// Everything the device holds, as its readers report it.
inline std::string snapshot(sd_bus *bus) {
    return call(bus, com_zelvo_Quendra_Send_Get, "{}") + call(bus, com_zelvo_Quendra_Recv_Get, "{}") +
           call(bus, com_zelvo_Quendra_DeviceInfo_Get, "{}");
}

// The service's explanation, or "<ok>" when the reply reports success.
inline std::string error_of(const std::string &reply) {
    char *error = nullptr;
    if (quendra_dbus_check_call_successful(reply.c_str(), &error))
        return "<ok>";
    std::string text = error ? error : "<no explanation>";
    g_free(error);
    return text;
}

inline void replace_all(std::string &text, const std::string &mark, const std::string &by) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
        text.replace(at, mark.size(), by);
}

// Compares as JSON values, so member order and spacing do not matter.
inline ::testing::AssertionResult same_json(const std::string &actual, const std::string &expected) {
    json_error_t error;
    json_t *a = json_loads(actual.c_str(), 0, &error);
    json_t *e = json_loads(expected.c_str(), 0, &error);
    bool equal = a && e && json_equal(a, e);
    json_decref(a);
    json_decref(e);
    if (!e)
        return ::testing::AssertionFailure() << "the expected text is not JSON: " << expected;
    if (equal)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "actual   " << actual << "\nexpected " << expected;
}

} // namespace quendra_test
