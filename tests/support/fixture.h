// The fixture every test binary shares: one private bus and one test peer for
// the whole binary (started by main), a fresh client connection and captured
// GLib log lines for each test.
#pragma once

#include "private_bus.h"
#include "test_peer.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <functional>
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

class QuendraTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Exactly one captured line, at `level`, without a domain, reading `text`.
    void expect_one_line(int level, const std::string &text);
    void expect_no_lines();

    TestPeer &peer() { return test_peer(); }
    // Processes `bus` until `done` holds or `timeout_ms` passes.
    bool process_until(sd_bus *bus, const std::function<bool()> &done, int timeout_ms = 5000);

    BusPtr client;
    sd_bus *bus = nullptr; // client.get()
    LogCapture log;
};

} // namespace quendra_test
