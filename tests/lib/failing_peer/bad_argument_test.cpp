// Names that sd-bus takes but the D-Bus rules forbid, and requests that are not
// UTF-8, make dbus-daemon drop the sender's whole connection. The library
// refuses them before anything is sent, blocking or not, and the caller's
// connection goes on working.
#include "fault_support.h"

#include <quendra.h>

#include <errno.h>

using namespace quendra_test;

namespace {

const char *const netsend = "com.zelvo.Quendra.Netsend";

// The step at which the library turns the argument down, which selects the log line expected of
// the blocking call: names fail when the message is created, a request when it is appended. Never
// marks the arguments that must go out.
enum class Refused { AtCreate, AtAppend, Never };

struct ArgumentCase {
    const char *name;
    // Strings rather than pointers, because some rows build their names at run time.
    std::string interface;
    std::string member;
    std::string request;
    Refused refused;
};
void PrintTo(const ArgumentCase &c, std::ostream *os) { *os << c.name; }

// D-Bus names may have at most 255 bytes: 256 letters are one too many, and so is "a." with 254
// letters, 2 + 254 = 256. A member has no dots, an interface has at least two elements, and
// neither a member nor an interface element starts with a digit.
std::vector<ArgumentCase> bad_arguments() {
    // The literal in the Latin-1 row is split after \xFC because a hex escape takes in all hex
    // digits that follow, and the c of "che" is one.
    return {
        {"MemberStartingWithADigit", netsend, "1Set", "{}", Refused::AtCreate},
        {"MemberOfDigitsOnly", netsend, "42", "{}", Refused::AtCreate},
        {"MemberWithADot", netsend, "Get.Status", "{}", Refused::AtCreate},
        {"MemberNotAscii", netsend, "G\xC3\xA9t", "{}", Refused::AtCreate},
        {"MemberOver255Bytes", netsend, std::string(256, 'a'), "{}", Refused::AtCreate},
        {"InterfaceElementStartingWithADigit", "com.zelvo.1Quendra", "Set", "{}", Refused::AtCreate},
        {"InterfaceOfOneElement", "Quendra", "Set", "{}", Refused::AtCreate},
        {"InterfaceEndingInADot", "com.zelvo.", "Set", "{}", Refused::AtCreate},
        {"InterfaceOver255Bytes", "a." + std::string(254, 'b'), "Set", "{}", Refused::AtCreate},
        {"RequestWithATruncatedSequence", netsend, "Set", "{\"name\": \"\xE2\x82\"}", Refused::AtAppend},
        {"RequestWithAStrayContinuationByte", netsend, "Set", "{\"name\": \"\x80\"}", Refused::AtAppend},
        {"RequestWithAnOverlongSlash", netsend, "Set", "{\"path\": \"\xC0\xAF\"}", Refused::AtAppend},
        {"RequestWithASurrogate", netsend, "Set", "{\"name\": \"\xED\xA0\x80\"}", Refused::AtAppend},
        {"RequestBeyondUnicode", netsend, "Set", "{\"name\": \"\xF4\x90\x80\x80\"}", Refused::AtAppend},
        {"RequestOfALatin1Byte", netsend, "Set", "{\"name\": \"K\xFC" "che\"}", Refused::AtAppend},
    };
}

// Valid by the D-Bus rules, if unusual: these must still go out.
std::vector<ArgumentCase> unusual_arguments() {
    // The two 255-byte rows sit right at the limit, the interface as 2 + 253; bad_arguments() has
    // the same names one byte longer, so together they pin the limit from both sides.
    return {
        {"MemberStartingWithAnUnderscoreAndADigit", netsend, "_9Set", "{}", Refused::Never},
        {"MemberOfOneLetter", netsend, "S", "{}", Refused::Never},
        {"MemberOf255Bytes", netsend, std::string(255, 'a'), "{}", Refused::Never},
        {"InterfaceWithDigitsInsideElements", "com.zelvo2.Quendra_3._4", "Set", "{}", Refused::Never},
        {"InterfaceOf255Bytes", "a." + std::string(253, 'b'), "Set", "{}", Refused::Never},
        {"RequestWithFourByteSequences", netsend, "Set", "{\"name\": \"\xF0\x9F\x8E\xB5\xF4\x8F\xBF\xBD\"}",
         Refused::Never},
        {"RequestWithControlCharacters", netsend, "Set", "\x01\x7F\t", Refused::Never},
    };
}

class Argument : public QuendraTest, public ::testing::WithParamInterface<ArgumentCase> {
protected:
    // A good call of each kind on the same connection.
    void expect_connection_works() {
        // Drops the lines of the refused calls, so that expect_no_lines() judges only the two
        // calls made here.
        log.clear();
        char *reply = com_zelvo_Quendra_Send_Get(bus, "{}");
        EXPECT_STREQ(reply, "{\"status\": \"ok\"}");
        g_free(reply);
        ReplyRecorder slot;
        // The blocking Get comes first and this Set second; BadArgument checks the peer's record
        // in that order.
        ASSERT_GE(com_zelvo_Quendra_Recv_Set_async(bus, "{}", record_reply, &slot), 0);
        ASSERT_TRUE(process_until(bus, [&] { return slot.count() > 0; }));
        EXPECT_EQ(slot.last().text, "{\"status\": \"ok\"}");
        expect_no_lines();
    }
};

using BadArgument = Argument;
using UnusualArgument = Argument;

TEST_P(BadArgument, IsRefusedBeforeSendingBlockingOrNotAndTheConnectionKeepsWorking) {
    const ArgumentCase &c = GetParam();
    const char *interface = c.interface.c_str(), *member = c.member.c_str();

    EXPECT_EQ(quendra_template(bus, c.request.c_str(), interface, member), nullptr);
    // The line names the step and the target: for the member 1Set it is "Failed to create dbus
    // method call to com.zelvo.Quendra.Netsend/1Set (-22)", where 22 is EINVAL.
    const std::string step = c.refused == Refused::AtCreate ? "Failed to create dbus method call to "
                                                            : "Failed to setup dbus message to ";
    expect_one_line(G_LOG_LEVEL_WARNING, step + c.interface + "/" + c.member + " (-22)");

    log.clear();
    ReplyRecorder slot;
    // The non-blocking path logs one general line for both steps, so here the reason is found in
    // the return code.
    EXPECT_EQ(template_async(bus, c.request.c_str(), interface, member, record_reply, &slot), -EINVAL);
    expect_one_line(user_level, "Failed to perform sd_bus_call_method_async.");

    expect_connection_works();
    // Checked only after the connection has been processed, when a callback wrongly queued for the
    // refused call would have had its chance to run.
    EXPECT_EQ(slot.count(), 0u);
    auto calls = peer().received();
    // Messages from one connection arrive in order, so a refused call that did go out would stand
    // ahead of these two.
    ASSERT_EQ(calls.size(), 2u) << "a refused call went out";
    EXPECT_EQ(calls[0].member, "Get");
    EXPECT_EQ(calls[1].member, "Set");
}

INSTANTIATE_TEST_SUITE_P(Cases, BadArgument, ::testing::ValuesIn(bad_arguments()), row_name);

TEST_P(UnusualArgument, GoesOutUnchangedBlockingOrNot) {
    const ArgumentCase &c = GetParam();
    char *reply = quendra_template(bus, c.request.c_str(), c.interface.c_str(), c.member.c_str());
    EXPECT_STREQ(reply, "{\"status\": \"ok\"}");
    g_free(reply);
    ReplyRecorder slot;
    ASSERT_GE(template_async(bus, c.request.c_str(), c.interface.c_str(), c.member.c_str(), record_reply, &slot), 0);
    ASSERT_TRUE(process_until(bus, [&] { return slot.count() > 0; }));
    EXPECT_EQ(slot.last().text, "{\"status\": \"ok\"}");
    expect_no_lines();

    auto calls = peer().received();
    ASSERT_EQ(calls.size(), 2u);
    // Holds the blocking and the non-blocking call to the same bytes, control characters included.
    for (const auto &call : calls) {
        EXPECT_EQ(call.interface, c.interface);
        EXPECT_EQ(call.member, c.member);
        EXPECT_EQ(call.argument, c.request);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusualArgument, ::testing::ValuesIn(unusual_arguments()), row_name);

// Every refusal in turn on one connection, then it still works.
TEST_F(QuendraTest, OneConnectionSurvivesEveryRefusalInTurn) {
    // Nothing is processed or cleared between the rows, so trouble left by one refusal would carry
    // over to the next.
    for (const auto &c : bad_arguments()) {
        ReplyRecorder slot;
        EXPECT_EQ(quendra_template(bus, c.request.c_str(), c.interface.c_str(), c.member.c_str()), nullptr)
            << c.name;
        EXPECT_EQ(template_async(bus, c.request.c_str(), c.interface.c_str(), c.member.c_str(), record_reply,
                                 &slot),
                  -EINVAL)
            << c.name;
    }
    // Each row logs one line for the blocking call and one for the other: 15 rows give 30.
    EXPECT_EQ(log.lines().size(), 2 * bad_arguments().size());
    log.clear();
    char *reply = com_zelvo_Quendra_DeviceInfo_Get(bus, "{}");
    EXPECT_STREQ(reply, "{\"status\": \"ok\"}");
    g_free(reply);
    expect_no_lines();
    // Only the closing Get may have reached the peer.
    EXPECT_EQ(peer().received().size(), 1u);
}

} // namespace
