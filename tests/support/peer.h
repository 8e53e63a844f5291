// A programmable stand-in for the service: owns "com.zelvo.Quendra" on its own
// connection and thread, records every method call it receives on any path,
// and answers each member as it was told.
#pragma once

#include "bus.h"

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quendra_test {

struct Received {
    std::string interface; // empty when the call carried none
    bool has_interface = false;
    std::string member;
    std::string path;
    std::string destination;
    std::string sender; // the caller's unique name
    std::string signature;
    std::string argument; // the first string argument, when there is one
};

struct Answer {
    enum Kind {
        Text,          // "s": text
        Echo,          // "s": the request's own text
        NotAString,    // "u": 42
        Empty,         // "": no argument at all
        TextThenMore,  // "sus": text, 7, "more"
        Error,         // D-Bus error: text is the name, message the message
        ErrorNameOnly, // D-Bus error with a name and no message
        Silent,        // never answers
    };
    Kind kind = Text;
    std::string text = "{\"status\": \"ok\"}";
    std::string message;
};

class TestPeer {
public:
    TestPeer() = default;
    TestPeer(const TestPeer &) = delete;
    TestPeer &operator=(const TestPeer &) = delete;
    ~TestPeer() { stop(); }

    // Connects, owns the name (returns once the bus confirmed it) and serves
    // on a thread of its own; false when any of that failed.
    bool start(const std::string &address);
    void stop();
    bool running() const { return thread_.joinable(); }

    // Unset members answer the default Answer (a Text of {"status": "ok"}).
    void answer(const std::string &member, Answer a);
    // Forgets answers and received calls.
    void reset();

    std::vector<Received> received();
    // Waits (bounded) until at least `n` calls have been received.
    bool wait_for_calls(size_t n, int timeout_ms = wait_limit_ms);

private:
    static int on_call(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);
    void run();

    sd_bus *bus_ = nullptr;
    int stop_fd_ = -1;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, Answer> answers_;
    std::vector<Received> received_;
};

} // namespace quendra_test
