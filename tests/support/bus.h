// A private dbus-daemon for tests, and connections to it.
#pragma once

#include "private_bus.h"

#include <systemd/sd-bus.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

namespace quendra_test {

// The name the service owns.
constexpr const char *service_name = "com.zelvo.Quendra";

// How long a test waits for something that is bound to happen before it
// fails: long enough for a sanitized or emulated build on a busy machine, as
// only a failing test waits it out.
constexpr int wait_limit_ms = 20000;

struct BusCloser {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

// Opens a connection to the bus at `address` (a monitor if asked); the
// negative code, with nothing left open, when that fails.
int open_connection(const std::string &address, sd_bus **ret, bool monitor = false);

// Opens a client connection to `address`, ready for calls once it returns;
// null (with a gtest failure) when it cannot.
BusPtr connect_to(const std::string &address);

// dbus-daemon on a unix socket in a fresh folder under /tmp: the stand-in's
// private bus (tools/private_bus/private_bus.h), with the one bus configuration.
// The daemon dies with the process that started it, also when that one
// crashes.
class PrivateBus {
public:
    // The configuration's max_message_size.
    static constexpr long max_message_size = 32L * 1024 * 1024;

    PrivateBus() = default;
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    ~PrivateBus() { stop(); }

    // Returns false (and prints why) when the daemon could not be started.
    // `policy_rules` end the default policy: a bus that denies what a
    // device's may (<deny own="com.zelvo.Quendra"/>).
    bool start(const std::string &policy_rules = "");
    void stop();
    // Ends the daemon at once, as a crash would; start() brings up a new one.
    void kill_daemon();

    // Before start(): the machine's stock configuration of a bus of `type`
    // ("session") in place of the project's, for a bus of another policy.
    void use_stock_configuration(const char *type) { bus_.use_stock_configuration(type); }

    const std::string &address() const { return bus_.address(); }
    pid_t pid() const { return bus_.pid(); }

private:
    standin::private_bus bus_;
};

// The unique name of `bus` on its bus ("" when it has none).
std::string unique_name(sd_bus *bus);

// Processes `bus` until `done` holds or `timeout_ms` passes.
bool process_until(sd_bus *bus, const std::function<bool()> &done, int timeout_ms = wait_limit_ms);

// Processes `bus` until nobody owns `name` (a well-known or a unique name);
// false when somebody still does after `timeout_ms`.
bool wait_until_unowned(sd_bus *bus, const std::string &name, int timeout_ms = wait_limit_ms);
// Likewise until somebody owns `name`.
bool wait_until_owned(sd_bus *bus, const std::string &name, int timeout_ms = wait_limit_ms);

// Returns once the owner of `name` has dispatched every message `bus` sent it
// before: sd-bus answers a peer's ping in turn with the calls ahead of it.
// False when the ping fails.
bool wait_until_dispatched(sd_bus *bus, const char *name = service_name);

// Sees every method call of `member` that the daemon at `address` routes.
// A copy reaches a monitor only after the daemon has queued the call for its
// recipient and recorded that a reply is expected.
class CallMonitor {
public:
    CallMonitor() = default;
    ~CallMonitor();
    CallMonitor(const CallMonitor &) = delete;
    CallMonitor &operator=(const CallMonitor &) = delete;

    bool start(const std::string &address, const std::string &member);
    // Calls seen so far; they are counted while the test processes bus().
    unsigned seen() const { return seen_; }
    sd_bus *bus() const { return bus_; }

private:
    static int on_message(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);
    sd_bus *bus_ = nullptr;
    unsigned seen_ = 0;
};

} // namespace quendra_test
