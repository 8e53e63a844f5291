#include "fault_support.h"

#include <quendra.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace quendra_test {

BlockingCall::BlockingCall(sd_bus *bus, const char *interface, const char *member,
                           std::string request)
    : request_(std::move(request)) {
    thread_ = std::thread([this, bus, interface, member] {
        result_ = quendra_template(bus, request_.c_str(), interface, member);
    });
}

BlockingCall::~BlockingCall() { g_free(result()); }

char *BlockingCall::result() {
    if (thread_.joinable())
        thread_.join();
    char *r = result_;
    result_ = nullptr;
    return r;
}

CallMonitor::~CallMonitor() { sd_bus_flush_close_unref(bus_); }

bool CallMonitor::start(const std::string &address, const std::string &member) {
    int r = open_connection(address, &bus_, true);
    if (r >= 0)
        r = sd_bus_add_filter(bus_, nullptr, on_message, this);
    if (r < 0) {
        ADD_FAILURE() << "monitor: " << strerror(-r);
        return false;
    }
    const std::string rule = "type='method_call',member='" + member + "'";
    sd_bus_message *m = nullptr;
    r = sd_bus_message_new_method_call(bus_, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    if (r >= 0)
        r = sd_bus_message_append(m, "asu", 1, rule.c_str(), 0u);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (r >= 0)
        r = sd_bus_call(bus_, m, 0, &error, nullptr);
    sd_bus_message_unref(m);
    if (r < 0)
        ADD_FAILURE() << "BecomeMonitor: " << (error.message ? error.message : strerror(-r));
    sd_bus_error_free(&error);
    return r >= 0;
}

int CallMonitor::on_message(sd_bus_message *m, void *userdata, sd_bus_error *) {
    if (sd_bus_message_is_method_call(m, nullptr, nullptr))
        static_cast<CallMonitor *>(userdata)->seen_++;
    return 0;
}

} // namespace quendra_test
