// A private dbus-daemon for tests, and connections to it.
#pragma once

#include <systemd/sd-bus.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace quendra_test {

struct BusCloser {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

// Opens a client connection to `address`; null (with a gtest failure) when it cannot.
BusPtr connect_to(const std::string &address);

// dbus-daemon on a unix socket in a fresh temporary folder, configured by
// tests/private-bus.conf.in. The daemon dies with the process that started
// it, also when that one crashes.
class PrivateBus {
public:
    static constexpr long max_message_size = 32L * 1024 * 1024;

    PrivateBus() = default;
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    ~PrivateBus() { stop(); }

    // Returns false (and prints why) when the daemon could not be started.
    bool start();
    void stop();
    // Ends the daemon at once, as a crash would; start() brings up a new one.
    void kill_daemon();

    const std::string &address() const { return address_; }
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// Runs `argv` with stdout and stderr captured, returning its exit status
// (or -1 when it could not run or ended by a signal).
int run_command(const char *const argv[], std::string *out, std::string *err = nullptr);

} // namespace quendra_test
