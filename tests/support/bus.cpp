#include "bus.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

namespace quendra_test {

int open_connection(const std::string &address, sd_bus **ret, bool monitor) {
    // r carries the first error and skips the steps after it. The bus client and monitor options
    // go before sd_bus_start, as sd-bus refuses them on a started connection.
    sd_bus *bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0 && monitor)
        r = sd_bus_set_monitor(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    // *ret is not touched on failure; sd_bus_unref accepts the null left when sd_bus_new itself
    // failed.
    if (r < 0) {
        sd_bus_unref(bus);
        return r;
    }
    *ret = bus;
    return 0;
}

BusPtr connect_to(const std::string &address) {
    sd_bus *bus = nullptr;
    int r = open_connection(address, &bus);
    // Waits until the bus has greeted the connection, so that calls are sent
    // at once instead of being queued until the first processing.
    const char *unique = nullptr;
    if (r >= 0)
        r = sd_bus_get_unique_name(bus, &unique);
    if (r < 0) {
        ADD_FAILURE() << "cannot connect to " << address << ": " << strerror(-r);
        sd_bus_unref(bus);
        return nullptr;
    }
    return BusPtr(bus);
}

bool PrivateBus::start(const std::string &policy_rules) {
    std::string why;
    if (bus_.start("/tmp", "quendra-test", &why, policy_rules))
        return true;
    fprintf(stderr, "%s\n", why.c_str());
    stop();
    return false;
}

void PrivateBus::kill_daemon() { bus_.kill_now(); }

void PrivateBus::stop() { bus_.stop(); }

std::string unique_name(sd_bus *bus) {
    const char *name = nullptr;
    sd_bus_get_unique_name(bus, &name);
    return name ? name : "";
}

bool process_until(sd_bus *bus, const std::function<bool()> &done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        int r = sd_bus_process(bus, nullptr);
        // The connection has failed, but the last callbacks may already have met the condition.
        if (r < 0)
            return done();
        // Something was handled, so the condition is tested again at once; the deadline is looked
        // at only when nothing is left to process.
        if (r > 0)
            continue;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Waits 50 ms at most, so the deadline is noticed even on a silent bus.
        sd_bus_wait(bus, 50 * 1000);
    }
    return true;
}

namespace {

// Processes `bus` until `name` has an owner (`owned`) or has none.
bool wait_for_owner(sd_bus *bus, const std::string &name, bool owned, int timeout_ms) {
    struct Watch {
        std::string name;
        bool owned;
        bool seen = false;
    } watch{name, owned};
    auto on_change = [](sd_bus_message *m, void *userdata, sd_bus_error *) {
        auto *w = static_cast<Watch *>(userdata);
        const char *changed = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &changed, &old_owner, &new_owner) >= 0 && w->name == changed &&
            !*new_owner != w->owned)
            w->seen = true;
        return 0;
    };
    sd_bus_slot *slot = nullptr;
    const std::string rule = "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                             name + "'";
    // The match is in place before the question, so the answer cannot be stale.
    if (sd_bus_add_match(bus, &slot, rule.c_str(), on_change, &watch) < 0)
        return false;
    sd_bus_message *reply = nullptr;
    int has_owner = !owned;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0)
        sd_bus_message_read(reply, "b", &has_owner);
    sd_bus_message_unref(reply);
    bool seen = !has_owner != owned || process_until(bus, [&] { return watch.seen; }, timeout_ms);
    sd_bus_slot_unref(slot);
    return seen;
}

} // namespace

bool wait_until_unowned(sd_bus *bus, const std::string &name, int timeout_ms) {
    return wait_for_owner(bus, name, false, timeout_ms);
}

bool wait_until_owned(sd_bus *bus, const std::string &name, int timeout_ms) {
    return wait_for_owner(bus, name, true, timeout_ms);
}

bool wait_until_dispatched(sd_bus *bus, const char *name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus, name, "/", "org.freedesktop.DBus.Peer", "Ping", &error, nullptr, "");
    if (r < 0)
        ADD_FAILURE() << "Ping: " << (error.message ? error.message : strerror(-r));
    sd_bus_error_free(&error);
    return r >= 0;
}

CallMonitor::~CallMonitor() { sd_bus_flush_close_unref(bus_); }

bool CallMonitor::start(const std::string &address, const std::string &member) {
    int r = open_connection(address, &bus_, true);
    // In place before BecomeMonitor, so that no copied call arrives uncounted.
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
    // An array of one match rule, then flags 0; the rule limits the copies to calls of the wanted
    // member.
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
    // Null interface and member accept any method call, as the rule has already picked the member;
    // signals and replies are not counted.
    if (sd_bus_message_is_method_call(m, nullptr, nullptr))
        static_cast<CallMonitor *>(userdata)->seen_++;
    return 0;
}

} // namespace quendra_test
