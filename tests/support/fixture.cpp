#include "fixture.h"

#include <stdlib.h>
#include <time.h>

namespace quendra_test {

LogCapture::LogCapture() { previous_ = g_log_set_default_handler(handler, this); }

LogCapture::~LogCapture() { g_log_set_default_handler(previous_, previous_data_); }

void LogCapture::handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                         gpointer self) {
    auto *capture = static_cast<LogCapture *>(self);
    LogLine line;
    line.has_domain = domain != nullptr;
    line.domain = domain ? domain : "";
    line.level = level & G_LOG_LEVEL_MASK;
    line.message = message ? message : "";
    std::lock_guard<std::mutex> guard(capture->lock_);
    capture->lines_.push_back(std::move(line));
}

std::vector<LogLine> LogCapture::lines() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
}

PrivateBus &test_bus() {
    static PrivateBus bus;
    return bus;
}

TestPeer &test_peer() {
    static TestPeer peer;
    return peer;
}

void QuendraTest::SetUp() {
    if (!test_peer().running()) {
        ASSERT_TRUE(test_peer().start(test_bus().address()));
    }
    test_peer().reset();
    client = connect_to(test_bus().address());
    ASSERT_TRUE(client);
    bus = client.get();
}

void QuendraTest::TearDown() {
    client.reset();
    bus = nullptr;
}

void QuendraTest::expect_one_line(int level, const std::string &text) {
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << "first line: " << (lines.empty() ? "" : lines[0].message);
    EXPECT_FALSE(lines[0].has_domain) << lines[0].domain;
    EXPECT_EQ(lines[0].level, level);
    EXPECT_EQ(lines[0].message, text);
}

void QuendraTest::expect_no_lines() {
    for (const auto &line : log.lines())
        ADD_FAILURE() << "unexpected log line: " << line.message;
}

bool QuendraTest::process_until(sd_bus *b, const std::function<bool()> &done, int timeout_ms) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!done()) {
        int r = sd_bus_process(b, nullptr);
        if (r < 0)
            return done();
        if (r > 0)
            continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed_ms >= timeout_ms)
            return false;
        sd_bus_wait(b, 50 * 1000);
    }
    return true;
}

} // namespace quendra_test

namespace {

class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(quendra_test::test_bus().start());
        // Anything that would reach for a standard bus finds the private one.
        setenv("DBUS_SESSION_BUS_ADDRESS", quendra_test::test_bus().address().c_str(), 1);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", quendra_test::test_bus().address().c_str(), 1);
        ASSERT_TRUE(quendra_test::test_peer().start(quendra_test::test_bus().address()));
    }
    void TearDown() override {
        quendra_test::test_peer().stop();
        quendra_test::test_bus().stop();
    }
};

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new BusEnvironment);
    return RUN_ALL_TESTS();
}
