// Helpers for the fault tests: a blocking call on a thread of its own, so that
// a test can break the bus while the call waits (CallMonitor, in bus.h, says
// when the daemon has routed it).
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

} // namespace quendra_test
