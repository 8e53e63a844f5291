// Blocking calls through template() and every named operation.
#include "expected_operations.h"
#include "fixture.h"

#include <quendra.h>

#include <errno.h>

#include <chrono>

using namespace quendra_test;

namespace {

// Makes blocking calls to a test peer and checks three things: what reached the peer, what the
// caller got back and what was logged. A test first programs the peer's answer, then calls, frees
// the reply with g_free() and compares the records; the tables supply operations, request texts
// and failures. This helper demands exactly one recorded call, so it has to run before a test
// makes a second one. Its ASSERT leaves only the helper, not the test that called it.
void expect_one_call(TestPeer &peer, const char *interface, const char *member,
                     const std::string &argument) {
    auto calls = peer.received();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].has_interface, interface != nullptr);
    EXPECT_EQ(calls[0].interface, interface ? interface : "");
    EXPECT_EQ(calls[0].member, member);
    EXPECT_EQ(calls[0].path, "/com/zelvo/Quendra");
    EXPECT_EQ(calls[0].destination, "com.zelvo.Quendra");
    EXPECT_EQ(calls[0].signature, "s");
    EXPECT_EQ(calls[0].argument, argument);
}

class NamedOperation : public QuendraTest,
                       public ::testing::WithParamInterface<ExpectedOperation> {};

TEST_P(NamedOperation, ReachesItsMemberAndReturnsAPrivateCopyOfTheReply) {
    const ExpectedOperation &op = GetParam();
    // The reply carries the member's name, so an answer given for another member would not match.
    const std::string reply = std::string("{\"status\": \"ok\", \"member\": \"") + op.member + "\"}";
    peer().answer(op.member, {Answer::Text, reply, ""});
    const char *request = "{\"id\": \"rx-1\", \"label\": \"Küche\"}";

    char *first = op.call(bus, request);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, reply.c_str());
    expect_one_call(peer(), op.interface, op.member, request);

    // The first reply is still held during this call, so different pointers mean separate copies;
    // had it been freed, the allocator could hand out the same address again. Reading the second
    // after freeing the first shows that they share no storage.
    char *second = op.call(bus, request);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    g_free(first);
    EXPECT_STREQ(second, reply.c_str());
    g_free(second);
    expect_no_lines();
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, NamedOperation, ::testing::ValuesIn(expected_operations),
                         operation_name);

struct RequestCase {
    const char *name;
    // Passed on through c_str(), so a row's text must not contain a NUL byte, or the comparison
    // with the received argument would fail.
    std::string text;
};
void PrintTo(const RequestCase &row, std::ostream *os) { *os << row.name; }

class RequestText : public QuendraTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestText, IsSentUnchangedAsTheOneStringArgument) {
    const std::string &text = GetParam().text;
    // No answer is programmed: the peer's default one is enough, as only the outgoing text is
    // under test.
    char *reply = quendra_template(bus, text.c_str(), "com.zelvo.Quendra.Netrecv", "Set");
    ASSERT_NE(reply, nullptr);
    g_free(reply);
    expect_one_call(peer(), "com.zelvo.Quendra.Netrecv", "Set", text);
    expect_no_lines();
}

// The multibyte row has sequences of two, three and four bytes. The large one is 1 << 20 =
// 1,048,576 bytes long.
INSTANTIATE_TEST_SUITE_P(
    Texts, RequestText,
    ::testing::Values(RequestCase{"Empty", ""},
                      RequestCase{"MultibyteUtf8", "{\"name\": \"Wohnzimmer \xC3\xA4 \xE2\x98\x95 \xF0\x9F\x8E\xB5\"}"},
                      RequestCase{"NotJson", "this is not json, and the library must not care"},
                      RequestCase{"Large", std::string(1 << 20, 'x')}),
    row_name);

// D-Bus lets a method call omit its interface. The helper checks has_interface as well as the
// text, so an interface sent as an empty string would not pass for a missing one.
TEST_F(QuendraTest, NullInterfaceSendsACallWithoutInterface) {
    char *reply = quendra_template(bus, "{}", nullptr, "GetStatus");
    ASSERT_NE(reply, nullptr);
    g_free(reply);
    expect_one_call(peer(), nullptr, "GetStatus", "{}");
}

TEST_F(QuendraTest, ArgumentsAfterTheReplyStringAreIgnored) {
    peer().answer("Get", {Answer::TextThenMore, "{\"status\": \"ok\"}", ""});
    char *reply = com_zelvo_Quendra_Recv_Get(bus, "{}");
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "{\"status\": \"ok\"}");
    g_free(reply);
    expect_no_lines();
}

// Each failure: null, exactly one warning line with this text, nothing else.
struct FailureCase {
    const char *name;
    Answer answer;        // what the peer answers `member`
    bool peer_absent;     // nobody owns the service name
    uint64_t timeout_us;  // connection's method-call timeout, 0: default
    const char *interface;
    const char *member;
    const char *request;
    // The complete message, including the blank that ends the "Error: name : message " form. A
    // null interface, member or error message appears in it as "(none)".
    const char *line;
    blocking_fn named = nullptr; // called in place of template(), for its own interface and member
    bool closed = false;         // the connection is closed first
};
void PrintTo(const FailureCase &row, std::ostream *os) { *os << row.name; }

const FailureCase failures[] = {
    {"NoOwnerOfTheName", {}, true, 0, "com.zelvo.Quendra.Netsend", "GetStatus", "{}",
     "Failed to call dbus method com.zelvo.Quendra.Netsend/GetStatus (-113). Error: "
     "org.freedesktop.DBus.Error.ServiceUnknown : The name com.zelvo.Quendra was not provided by any "
     ".service files "},
    {"ErrorAnswer", {Answer::Error, "com.zelvo.Quendra.Error.Busy", "the device is busy"}, false, 0,
     "com.zelvo.Quendra.Netrecv", "Set", "{}",
     "Failed to call dbus method com.zelvo.Quendra.Netrecv/Set (-5). Error: "
     "com.zelvo.Quendra.Error.Busy : the device is busy "},
    {"ErrorWithoutMessage", {Answer::ErrorNameOnly, "com.zelvo.Quendra.Error.Busy", ""}, false, 0,
     "com.zelvo.Quendra.Netrecv", "Set", "{}",
     "Failed to call dbus method com.zelvo.Quendra.Netrecv/Set (-5). Error: "
     "com.zelvo.Quendra.Error.Busy : (none) "},
    {"ErrorAnswerWithoutInterface", {Answer::Error, "org.freedesktop.DBus.Error.AccessDenied", "no"},
     false, 0, nullptr, "Set", "{}",
     "Failed to call dbus method (none)/Set (-13). Error: org.freedesktop.DBus.Error.AccessDenied : no "},
    {"Timeout", {Answer::Silent, "", ""}, false, 200 * 1000, "com.zelvo.Quendra", "GetDeviceInfo", "{}",
     "Failed to call dbus method com.zelvo.Quendra/GetDeviceInfo (-110). Error: "
     "org.freedesktop.DBus.Error.Timeout : Connection timed out "},
    {"ReplyNotAString", {Answer::NotAString, "", ""}, false, 0, "com.zelvo.Quendra.Netsend", "Get", "{}",
     "Failed to read dbus reply from com.zelvo.Quendra.Netsend/Get (-6)"},
    {"ReplyWithoutAnArgument", {Answer::Empty, "", ""}, false, 0, "com.zelvo.Quendra.Netsend", "Get", "{}",
     "Failed to read dbus reply from com.zelvo.Quendra.Netsend/Get (-6)"},
    {"InvalidMember", {}, false, 0, "com.zelvo.Quendra.Netsend", "Get-Status", "{}",
     "Failed to create dbus method call to com.zelvo.Quendra.Netsend/Get-Status (-22)"},
    {"MemberStartingWithADigit", {}, false, 0, "com.zelvo.Quendra.Netsend", "1Get", "{}",
     "Failed to create dbus method call to com.zelvo.Quendra.Netsend/1Get (-22)"},
    {"NullMember", {}, false, 0, "com.zelvo.Quendra.Netsend", nullptr, "{}",
     "Failed to create dbus method call to com.zelvo.Quendra.Netsend/(none) (-22)"},
    {"InvalidInterface", {}, false, 0, "com.zelvo..Netsend", "Get", "{}",
     "Failed to create dbus method call to com.zelvo..Netsend/Get (-22)"},
    {"RequestNotUtf8", {}, false, 0, "com.zelvo.Quendra.Netsend", "Set", "{\"name\": \"\xC3\x28\"}",
     "Failed to setup dbus message to com.zelvo.Quendra.Netsend/Set (-22)"},
    {"NamedOperationNamesItsRow", {Answer::NotAString, "", ""}, false, 0, "com.zelvo.Quendra.Netsend",
     "GetStatus", "{}", "Failed to read dbus reply from com.zelvo.Quendra.Netsend/GetStatus (-6)",
     com_zelvo_Quendra_Send_Get_Status},
    {"ClosedConnection", {}, false, 0, "com.zelvo.Quendra.Clock", "Set", "{}",
     "Failed to call dbus method com.zelvo.Quendra.Clock/Set (-107). Error: "
     "System.Error.ENOTCONN : Transport endpoint is not connected ",
     com_zelvo_Quendra_Clock_Set, true},
};

class BlockingFailure : public QuendraTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BlockingFailure, ReturnsNullAndLogsOneWarning) {
    const FailureCase &c = GetParam();
    // The row with a null member has no name under which an answer could be programmed.
    if (c.member)
        peer().answer(c.member, c.answer);
    if (c.peer_absent)
        peer().stop();
    // Set before the call so that it applies to it; it also stays in force for the follow-up call
    // at the end, which must then be answered within 200 ms.
    if (c.timeout_us) {
        ASSERT_GE(sd_bus_set_method_call_timeout(bus, c.timeout_us), 0);
    }
    if (c.closed)
        sd_bus_close(bus);

    const auto start = std::chrono::steady_clock::now();
    // A named function brings its own interface and member, so the row's two fields have to agree
    // with it: `member` programs the peer, and the expected line spells out both.
    char *reply = c.named ? c.named(bus, c.request) : quendra_template(bus, c.request, c.interface, c.member);
    if (c.timeout_us) {
        // Shows that the call ended because of the limit and not through some quicker failure that
        // also returns null.
        EXPECT_TRUE(ended_on_timeout(start, c.timeout_us));
    }
    EXPECT_EQ(reply, nullptr);
    // Does nothing for the expected null; it releases the reply if the check above failed.
    g_free(reply);
    expect_one_line(G_LOG_LEVEL_WARNING, c.line);
    // A closed connection cannot be used again, so the follow-up call is left out.
    if (c.closed)
        return;

    // The connection survives every other one of these failures.
    if (c.peer_absent) {
        // The service name needs an owner again before the follow-up call can succeed.
        ASSERT_TRUE(peer().start(test_bus().address()));
    }
    // One row has programmed GetStatus to answer with something that is no string; the default
    // answer put back here is the {"status": "ok"} expected below.
    peer().answer("GetStatus", {});
    // The warning already checked is still in the capture and would make expect_no_lines() fail.
    log.clear();
    reply = com_zelvo_Quendra_Recv_Get_Status(bus, "{}");
    EXPECT_STREQ(reply, "{\"status\": \"ok\"}");
    g_free(reply);
    expect_no_lines();
}

INSTANTIATE_TEST_SUITE_P(Paths, BlockingFailure, ::testing::ValuesIn(failures), row_name);

} // namespace
