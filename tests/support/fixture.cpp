#include "fixture.h"

#include <stdio.h>
#include <stdlib.h>

namespace quendra_test {

// The lock and the list are constructed before this body runs, so the handler can store a line as
// soon as it is installed.
LogCapture::LogCapture() { previous_ = g_log_set_default_handler(handler, this); }

LogCapture::~LogCapture() { g_log_set_default_handler(previous_, previous_data_); }

void LogCapture::handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                         gpointer self) {
    auto *capture = static_cast<LogCapture *>(self);
    LogLine line;
    line.has_domain = domain != nullptr;
    line.domain = domain ? domain : "";
    // Drops GLib's fatal and recursion flags: a warning (16) marked fatal (2) arrives as 18 and is
    // still stored as 16.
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
    client = connect_to(test_bus().address());
    ASSERT_TRUE(client);
    bus = client.get();
    if (!test_peer().running()) {
        // A service an earlier test started may still be leaving the bus.
        ASSERT_TRUE(wait_until_unowned(bus, service_name)) << "the previous owner never left";
        ASSERT_TRUE(test_peer().start(test_bus().address()));
    }
    test_peer().reset();
}

void QuendraTest::TearDown() {
    client.reset();
    bus = nullptr;
}

// A failed size assertion leaves only this helper, before lines[0] is touched; the calling test
// goes on with its next statement.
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

void StandinTest::SetUp() {
    QuendraTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // looked for here.
    if (HasFatalFailure())
        return;
    // Frees the name for the child; the next QuendraTest::SetUp finds the peer not running and
    // starts it again.
    peer().stop();
    ASSERT_TRUE(start_standin()) << standin_err.text();
}

void StandinTest::TearDown() {
    // The child is ended before its stderr is read below, so the text includes what it writes
    // while shutting down.
    if (standin.pid() > 0) {
        EXPECT_EQ(standin.stop(), 0) << "the stand-in did not end cleanly on SIGTERM";
    }
    if (HasFailure())
        fprintf(stderr, "quendra-standin wrote on stderr:\n%s", standin_err.text().c_str());
    QuendraTest::TearDown();
}

bool StandinTest::start_standin(const std::vector<std::string> &extra) {
#ifdef QUENDRA_STANDIN_PROGRAM
    standin.stop();
    if (!wait_until_unowned(bus, service_name)) {
        ADD_FAILURE() << "the previous owner never left";
        return false;
    }
    std::vector<std::string> argv = {QUENDRA_STANDIN_PROGRAM, "--address", test_bus().address()};
    for (const auto &list : {standin_args(), extra})
        argv.insert(argv.end(), list.begin(), list.end());
    // The child inherits fd 2, pointed at the file only while it starts.
    standin_err.redirect();
    bool started = standin.start(argv);
    standin_err.restore();
    return started;
#else
    (void)extra;
    ADD_FAILURE() << "built without quendra-standin";
    return false;
#endif
}

void record_reply(const char *reply_json, void *recorder) {
    // The recorder is stored as the reply's user_data too, so a test can check which pointer the
    // callback was handed.
    static_cast<ReplyRecorder *>(recorder)->add(reply_json, recorder);
}

void ReplyRecorder::add(const char *reply_json, void *user_data) {
    replies_.push_back({reply_json != nullptr, reply_json ? reply_json : "", user_data});
}

// The reference points into the vector: a later add() or clear() can leave it dangling.
const ReplyRecorder::Reply &ReplyRecorder::last() const {
    static const Reply none;
    if (replies_.empty()) {
        ADD_FAILURE() << "no reply was recorded";
        return none;
    }
    return replies_.back();
}

::testing::AssertionResult ended_on_timeout(std::chrono::steady_clock::time_point start,
                                            uint64_t timeout_us) {
    // Truncates to whole microseconds, so a wait of 99999.9 us counts as 99999 and fails a timeout
    // of 100000.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    const auto ceiling = std::chrono::seconds(10);
    if (elapsed >= std::chrono::microseconds(timeout_us) && elapsed < ceiling)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "took " << elapsed.count() << " us; the timeout was "
                                         << timeout_us << " us, the bound " << ceiling.count() << " s";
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
        // Comes last because it needs the bus address and starts a thread, and setenv is not safe
        // beside a thread that reads the environment.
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
