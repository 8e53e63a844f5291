// Helpers for the fault tests: a blocking call on a thread of its own, so that
// a test can break the bus while the call waits, and a bus monitor that says
// when the daemon has routed a call.
#pragma once

#include "fixture.h"

#include <glib.h>

#include <string>
#include <thread>

namespace quendra_test {

class BlockingCall {
public:
    BlockingCall(sd_bus *bus, const char *interface, const char *member, std::string request);
    ~BlockingCall();
    BlockingCall(const BlockingCall &) = delete;
    BlockingCall &operator=(const BlockingCall &) = delete;

    // Waits for the call to return and hands over its result (g_free it).
    char *result();

private:
    std::thread thread_;
    std::string request_;
    char *result_ = nullptr;
};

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
