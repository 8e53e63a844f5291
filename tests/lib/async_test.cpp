// Non-blocking calls through template_async() and every named non-blocking operation.
#include "expected_operations.h"
#include "fixture.h"

#include <quendra.h>

#include <errno.h>

#include <chrono>
#include <vector>

using namespace quendra_test;

namespace {

// Callbacks may get a null user_data, so they report here.
ReplyRecorder deliveries;

// Every non-blocking call in this file gets this as its callback, so a delivery lands in
// `deliveries` with its reply text and user_data. A test starts a call, drives the connection with
// process_until_delivered() and then reads the recorder.
void record(const char *reply_json, void *user_data) { deliveries.add(reply_json, user_data); }

class AsyncTest : public QuendraTest {
protected:
    // `deliveries` outlives a single test, so it is emptied here; entries left from an earlier
    // test would otherwise count towards process_until_delivered() and the exact counts.
    void SetUp() override {
        QuendraTest::SetUp();
        deliveries.clear();
    }
    // Stops as soon as n or more deliveries are in, so true does not rule out a surplus one; tests
    // that mean "exactly once" compare the count afterwards.
    bool process_until_delivered(size_t n, int timeout_ms = wait_limit_ms) {
        return process_until(bus, [n] { return deliveries.count() >= n; }, timeout_ms);
    }
};

class UserData : public AsyncTest, public ::testing::WithParamInterface<void *> {};

TEST_P(UserData, CallbackRunsOnceWhenTheConnectionIsProcessed) {
    peer().answer("Set", {Answer::Text, "{\"status\": \"ok\", \"id\": \"tx1\"}", ""});
    int r = template_async(bus, "{\"id\": \"tx1\"}", "com.zelvo.Quendra.Netsend", "Set", record,
                           GetParam());
    ASSERT_GE(r, 0);
    // The peer holds the request by now, so a count of zero shows that starting a call runs no
    // callback by itself: delivery waits for the processing below.
    ASSERT_TRUE(peer().wait_for_calls(1));
    EXPECT_EQ(deliveries.count(), 0u) << "callback ran before the connection was processed";

    ASSERT_TRUE(process_until_delivered(1));
    // Nothing more arrives for the same call.
    ASSERT_GE(sd_bus_process(bus, nullptr), 0);
    ASSERT_EQ(deliveries.count(), 1u);
    EXPECT_TRUE(deliveries.last().has_text);
    EXPECT_EQ(deliveries.last().text, "{\"status\": \"ok\", \"id\": \"tx1\"}");
    EXPECT_EQ(deliveries.last().user_data, GetParam());
    expect_no_lines();
}

// Only the address matters, as a recognisable user_data; the value is never read.
int some_object;
INSTANTIATE_TEST_SUITE_P(Pointers, UserData, ::testing::Values(&some_object, nullptr),
                         [](const auto &info) { return info.param ? "Given" : "Null"; });

// The operations with a non-blocking function.
std::vector<ExpectedOperation> non_blocking_operations() {
    std::vector<ExpectedOperation> rows;
    // An operation without a non-blocking form has a null call_async; letting it through would
    // make the test below call a null pointer.
    for (const ExpectedOperation &op : expected_operations)
        if (op.call_async)
            rows.push_back(op);
    return rows;
}

class NamedAsyncOperation : public AsyncTest,
                            public ::testing::WithParamInterface<ExpectedOperation> {};

// The peer echoes the request, so comparing the reply covers both directions. The blocking twin
// runs after the first call has completed, and both recorded calls are held against the same row,
// which makes them equal to each other in the fields checked.
TEST_P(NamedAsyncOperation, SendsTheSameCallAsItsBlockingTwin) {
    const ExpectedOperation &op = GetParam();
    // The bytes C3 BC are one UTF-8 letter; the second escape ends before "h", which is no
    // hexadecimal digit.
    const char *request = "{\"id\": \"x1\", \"name\": \"B\xC3\xBChne\"}";
    peer().answer(op.member, {Answer::Echo, "", ""});

    ASSERT_GE(op.call_async(bus, request, record, &some_object), 0);
    ASSERT_TRUE(process_until_delivered(1));
    EXPECT_EQ(deliveries.last().text, request);
    EXPECT_EQ(deliveries.last().user_data, &some_object);

    char *reply = op.call(bus, request);
    EXPECT_STREQ(reply, request);
    g_free(reply);

    auto calls = peer().received();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto &call : calls) {
        EXPECT_EQ(call.interface, op.interface);
        EXPECT_EQ(call.member, op.member);
        EXPECT_EQ(call.path, "/com/zelvo/Quendra");
        EXPECT_EQ(call.destination, "com.zelvo.Quendra");
        EXPECT_EQ(call.signature, "s");
        EXPECT_EQ(call.argument, request);
    }
    expect_no_lines();
}

INSTANTIATE_TEST_SUITE_P(EveryNonBlockingOne, NamedAsyncOperation,
                         ::testing::ValuesIn(non_blocking_operations()), operation_name);

// A dispatched failure: the callback gets null once, and one level-256 line.
struct FailedAnswer {
    const char *name;
    Answer answer;
    // The peer is stopped before the call, so nobody owns the service name.
    bool peer_absent;
    // Microseconds for the connection's method-call timeout: 200 * 1000 is 0.2 s. With 0 the test
    // leaves the default in place.
    uint64_t timeout_us;
    const char *line;
};
void PrintTo(const FailedAnswer &row, std::ostream *os) { *os << row.name; }

const FailedAnswer failed_answers[] = {
    {"ErrorAnswer", {Answer::Error, "com.zelvo.Quendra.Error.Busy", "the device is busy"}, false, 0,
     "Call failed: the device is busy (com.zelvo.Quendra.Error.Busy)"},
    {"ErrorWithoutMessage", {Answer::ErrorNameOnly, "com.zelvo.Quendra.Error.Busy", ""}, false, 0,
     "Call failed: (none) (com.zelvo.Quendra.Error.Busy)"},
    {"ReplyNotAString", {Answer::NotAString, "", ""}, false, 0, "Failed to read dbus reply"},
    {"Timeout", {Answer::Silent, "", ""}, false, 200 * 1000,
     "Call failed: Method call timed out (org.freedesktop.DBus.Error.NoReply)"},
    {"NoOwnerOfTheName", {}, true, 0,
     "Call failed: The name com.zelvo.Quendra was not provided by any .service files "
     "(org.freedesktop.DBus.Error.ServiceUnknown)"},
};

class AsyncFailure : public AsyncTest, public ::testing::WithParamInterface<FailedAnswer> {};

TEST_P(AsyncFailure, CallbackGetsNullOnceAndOneLineIsLogged) {
    const FailedAnswer &c = GetParam();
    peer().answer("Set", c.answer);
    if (c.peer_absent)
        peer().stop();
    if (c.timeout_us) {
        // The limit must be set before the call starts, since sd-bus fixes a call's deadline when
        // it is sent.
        ASSERT_GE(sd_bus_set_method_call_timeout(bus, c.timeout_us), 0);
    }

    const auto start = std::chrono::steady_clock::now();
    // Starting succeeds in every row, even when the name has no owner: these failures turn up
    // later, as an answer or an expired limit, and reach the caller through the callback.
    ASSERT_GE(com_zelvo_Quendra_Recv_Set_async(bus, "{}", record, &some_object), 0);
    ASSERT_TRUE(process_until_delivered(1));
    if (c.timeout_us) {
        EXPECT_TRUE(ended_on_timeout(start, c.timeout_us));
    }
    // One more round gives a second delivery the chance to show up before the count is checked.
    ASSERT_GE(sd_bus_process(bus, nullptr), 0);
    ASSERT_EQ(deliveries.count(), 1u);
    EXPECT_FALSE(deliveries.last().has_text);
    // user_data comes along even when the reply is null, so a callback can tell which call failed.
    EXPECT_EQ(deliveries.last().user_data, &some_object);
    expect_one_line(user_level, c.line);
}

INSTANTIATE_TEST_SUITE_P(Answers, AsyncFailure, ::testing::ValuesIn(failed_answers), row_name);

// A start that fails: negative code, one level-256 line, no callback ever.
struct FailedStart {
    const char *name;
    bool close_first;
    const char *interface;
    const char *member;
    const char *request;
    // Compared exactly, because the log line is the same whatever the reason; only the code tells
    // the failures apart.
    int code;
};
void PrintTo(const FailedStart &row, std::ostream *os) { *os << row.name; }

const FailedStart failed_starts[] = {
    {"ClosedConnection", true, "com.zelvo.Quendra.Netsend", "Set", "{}", -ENOTCONN},
    {"InvalidMember", false, "com.zelvo.Quendra.Netsend", "Set-Now", "{}", -EINVAL},
    {"MemberStartingWithADigit", false, "com.zelvo.Quendra.Netsend", "1Set", "{}", -EINVAL},
    {"NullMember", false, "com.zelvo.Quendra.Netsend", nullptr, "{}", -EINVAL},
    {"InvalidInterface", false, "com.zelvo.Quendra.", "Set", "{}", -EINVAL},
    {"RequestNotUtf8", false, "com.zelvo.Quendra.Netsend", "Set", "{\"a\": \"\xFF\"}", -EINVAL},
};

class AsyncStartFailure : public AsyncTest, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(AsyncStartFailure, ReturnsTheCodeAndNeverCallsBack) {
    const FailedStart &c = GetParam();
    if (c.close_first)
        sd_bus_close(bus);

    EXPECT_EQ(template_async(bus, c.request, c.interface, c.member, record, &some_object), c.code);
    expect_one_line(user_level, "Failed to perform sd_bus_call_method_async.");

    if (!c.close_first) {
        // The connection is still usable, and no stray callback turns up.
        char *reply = com_zelvo_Quendra_Recv_Get(bus, "{}");
        EXPECT_NE(reply, nullptr);
        g_free(reply);
    }
    // The result is not checked because processing a closed connection may fail; what counts is
    // that no callback runs.
    sd_bus_process(bus, nullptr);
    EXPECT_EQ(deliveries.count(), 0u);
    auto calls = peer().received();
    // 0 calls on the closed connection, otherwise 1: the Get sent above. It has to be an ASSERT,
    // as calls[0] is read next.
    ASSERT_EQ(calls.size(), c.close_first ? 0u : 1u) << "a refused call went out";
    if (!c.close_first) {
        EXPECT_EQ(calls[0].member, "Get");
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, AsyncStartFailure, ::testing::ValuesIn(failed_starts), row_name);

TEST_F(AsyncTest, SeveralPendingCallsEachCompleteOnceWithTheirOwnUserData) {
    constexpr int count = 64;
    peer().answer("Set", {Answer::Echo, "", ""});
    // Left uninitialised on purpose of use: only the 64 distinct addresses serve, one as the
    // user_data of each call.
    int slots[count];
    for (int i = 0; i < count; i++) {
        const std::string request = "{\"id\": " + std::to_string(i) + "}";
        // `request` is destroyed at the end of each turn, before the answers are processed, so the
        // text check below also shows that a started call does not depend on the caller's string.
        ASSERT_GE(com_zelvo_Quendra_Send_Set_async(bus, request.c_str(), record, &slots[i]), 0);
    }
    ASSERT_TRUE(process_until_delivered(count));
    ASSERT_EQ(deliveries.count(), static_cast<size_t>(count));
    std::vector<int> seen(count, 0);
    for (const auto &d : deliveries.all()) {
        // The distance from `slots` gives back the call number: user_data &slots[5] yields 5, and
        // its reply must be {"id": 5}. Answers may come in any order. The range check has to
        // precede the use of seen[i].
        int i = static_cast<int *>(d.user_data) - slots;
        ASSERT_TRUE(i >= 0 && i < count);
        seen[i]++;
        EXPECT_EQ(d.text, "{\"id\": " + std::to_string(i) + "}");
    }
    EXPECT_EQ(seen, std::vector<int>(count, 1));
    expect_no_lines();
}

// A connection the caller closes or frees with calls pending never dispatches
// their answers; the records go with the connection (leak checkers verify it).
class DroppedConnection : public AsyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DroppedConnection, NeverCallsBackAndReleasesTheRecords) {
    const bool close_first = GetParam();
    peer().answer("Set", {Answer::Silent, "", ""});
    for (int i = 0; i < 3; i++)
        ASSERT_GE(com_zelvo_Quendra_Recv_Set_async(bus, "{}", record, nullptr), 0);
    // Once the peer has the three requests they are truly pending, neither refused nor unsent,
    // when the connection goes away.
    ASSERT_TRUE(peer().wait_for_calls(3));
    if (close_first) {
        sd_bus_close(bus);
        // False is the wanted result here; the limit of 200 ms keeps the wait for it short.
        EXPECT_FALSE(process_until_delivered(1, 200));
    }
    client.reset();
    // `bus` is a plain pointer to the connection just let go, so it is cleared to keep later code
    // from using it.
    bus = nullptr;
    EXPECT_EQ(deliveries.count(), 0u);
    expect_no_lines();
}

INSTANTIATE_TEST_SUITE_P(ClosedOrFreed, DroppedConnection, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "ClosedThenFreed" : "Freed"; });

} // namespace
