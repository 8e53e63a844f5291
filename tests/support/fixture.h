// The fixture every test binary shares: one private bus and one test peer for
// the whole binary (started by main), a fresh client connection and captured
// GLib log lines for each test; the stand-in in place of the peer; what the
// callbacks of non-blocking calls were given.
#pragma once

#include "bus.h"
#include "peer.h"
#include "process.h"
#include "row_name.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace quendra_test {

// Levels are ints here: a user-defined level (256) lies outside the values of
// the GLogLevelFlags enumeration, and a C++ load of it as one is undefined.
constexpr int user_level = 1 << G_LOG_LEVEL_USER_SHIFT;

struct LogLine {
    bool has_domain = false;
    std::string domain;
    int level;
    std::string message;
};

// Captures every g_log line of every level and domain while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines();
    void clear();

private:
    static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer self);
    GLogFunc previous_;
    gpointer previous_data_ = nullptr;
    std::mutex lock_;
    std::vector<LogLine> lines_;
};

// The binary's bus and peer, set up by the shared main before any test runs.
PrivateBus &test_bus();
TestPeer &test_peer();

// A fresh client connection for each test, and the binary's test peer serving
// (brought back, once the name is free, when an earlier test stopped it).
class QuendraTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Exactly one captured line, at `level`, without a domain, reading `text`.
    void expect_one_line(int level, const std::string &text);
    void expect_no_lines();

    TestPeer &peer() { return test_peer(); }

    BusPtr client;
    sd_bus *bus = nullptr; // client.get()
    LogCapture log;
};

// quendra-standin in place of the test peer: a fresh one for each test, which
// owns the name once SetUp returns. Its stderr is kept in standin_err (and
// shown when the test fails); TearDown expects it to end cleanly on SIGTERM
// unless the test stopped it.
class StandinTest : public QuendraTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Its arguments after "--address ADDRESS": a fixture's options of its own.
    virtual std::vector<std::string> standin_args() const { return {}; }
    // Starts it anew (a running one is stopped first) once nobody owns the
    // name, with standin_args() and then `extra`; false when it does not
    // become ready.
    bool start_standin(const std::vector<std::string> &extra = {});

    ChildProcess standin;
    StderrFile standin_err;
};

// What the callbacks of non-blocking calls were given, in order.
class ReplyRecorder {
public:
    struct Reply {
        bool has_text = false; // false: the callback got null
        std::string text;
        void *user_data = nullptr;
    };

    // Records one callback's arguments.
    void add(const char *reply_json, void *user_data = nullptr);

    size_t count() const { return replies_.size(); }
    const std::vector<Reply> &all() const { return replies_; }
    // The latest reply (an empty one, with a test failure, when there is none).
    const Reply &last() const;
    void clear() { replies_.clear(); }

private:
    std::vector<Reply> replies_;
};

// The callback of a non-blocking call whose user_data is a ReplyRecorder.
void record_reply(const char *reply_json, void *recorder);

// A call that waited for its connection's timeout of `timeout_us`, having
// started at `start`: it took at least that long, and well under sd-bus's
// default timeout of 25 s, so a call that ignored the timeout set fails.
::testing::AssertionResult ended_on_timeout(std::chrono::steady_clock::time_point start,
                                            uint64_t timeout_us);

} // namespace quendra_test
