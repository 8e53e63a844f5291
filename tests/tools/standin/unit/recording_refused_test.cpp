// Recordings the reader refuses, read in-process: each is named with its
// line and the member at fault, and no message repeats a request.
#include "message_body.h"
#include "recording.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

using quendra_test::row_name;

namespace {

// `n` strings of a MiB each, as JSON array elements: with their lengths, past
// a message's 32 MiB when n is 32.
std::string mebibytes(size_t n) {
    const std::string one = "\"" + std::string(1024 * 1024, 'x') + "\"";
    std::string out;
    for (size_t i = 0; i < n; i++)
        out += (i ? "," : "") + one;
    return out;
}

// The request below stands for one that carries a secret: no message repeats it.
const char secret[] = "pa55-w0rd";
#define CALL_HEAD R"({"sender": ":1.7", "operation": "send.set", "interface": "com.zelvo.Quendra.Netsend", "member": "Set", "request": "{\"key\": \"pa55-w0rd\"}")"
const std::string good_line = CALL_HEAD R"(, "reply": "{}"})" "\n";

struct BadRecordingRow {
    const char *name;
    std::string text;
    const char *reason;
};
void PrintTo(const BadRecordingRow &row, std::ostream *os) { *os << row.name; }

const BadRecordingRow bad_recordings[] = {
    {"NotJson", good_line + "{\"key\": pa55-w0rd}\n", "line 2: not JSON (column 10)"},
    {"NotAnObject", good_line + good_line + "[1]\n", "line 3: not a JSON object"},
    {"AnEmptyLine", good_line + "\n" + good_line, "line 2: an empty line"},
    {"ACutLastLine", good_line + std::string(CALL_HEAD).substr(0, 120),
     "line 2: cut short: the line ends inside its JSON object"},
    {"ALineTornInTheMiddle", std::string(CALL_HEAD).substr(0, 120) + good_line, "line 1: not JSON (column 128)"},
    {"ARequestOfTheWrongType",
     R"({"sender": ":1.7", "operation": "send.set", "interface": "com.zelvo.Quendra.Netsend", "member": "Set", "request": {"key": "pa55-w0rd"}, "reply": "{}"})" "\n",
     "line 1: member \"request\" must be a string"},
    {"ASenderOfTheWrongType",
     R"({"sender": 7, "operation": "send.set", "interface": "com.zelvo.Quendra.Netsend", "member": "Set", "request": "{}", "reply": "{}"})" "\n",
     "line 1: member \"sender\" must be a string or null"},
    {"NoSender",
     R"({"operation": "send.set", "interface": "com.zelvo.Quendra.Netsend", "member": "Set", "request": "{}", "reply": "{}"})" "\n",
     "line 1: member \"sender\" is missing"},
    {"AReplyOfTheWrongType", CALL_HEAD R"(, "reply": {}})" "\n", "line 1: member \"reply\" must be a string"},
    {"AnUnknownOperation",
     R"({"sender": ":1.7", "operation": "send.explode", "interface": "com.zelvo.Quendra.Netsend", "member": "Set", "request": "{}", "reply": "{}"})" "\n",
     "line 1: member \"operation\" names no operation (see quendra-call --list)"},
    {"AnotherOperationsInterface",
     R"({"sender": ":1.7", "operation": "send.set", "interface": "com.zelvo.Quendra.Netrecv", "member": "Set", "request": "{}", "reply": "{}"})" "\n",
     "line 1: member \"interface\" is not the interface of send.set"},
    {"AnotherOperationsMember",
     R"({"sender": ":1.7", "operation": "send.set", "interface": "com.zelvo.Quendra.Netsend", "member": "Get", "request": "{}", "reply": "{}"})" "\n",
     "line 1: member \"member\" is not the method of send.set"},
    {"NoAnswer", CALL_HEAD "}\n", "line 1: needs one of \"reply\", \"error\", \"signature\", \"fault\" and \"unanswered\""},
    {"TwoAnswers", CALL_HEAD R"(, "reply": "{}", "error": {"name": "a.b", "message": ""}})" "\n",
     "line 1: holds more than one of \"reply\", \"error\", \"signature\", \"fault\" and \"unanswered\""},
    {"AnErrorOfTheWrongShape", CALL_HEAD R"(, "error": "com.example.Error.Gone"})" "\n",
     "line 1: member \"error\" must be an object of two strings, \"name\" and \"message\""},
    {"AnErrorNameDBusRefuses", CALL_HEAD R"(, "error": {"name": "gone", "message": ""}})" "\n",
     "line 1: member \"error\": \"name\" is not a D-Bus error name"},
    {"AReplyDBusCannotCarry", CALL_HEAD R"(, "reply": "a\ufffeb"})" "\n",
     "line 1: member \"reply\" holds a character D-Bus cannot carry"},
    {"AnUnknownFaultAlone", CALL_HEAD R"(, "fault": "explode"})" "\n",
     "line 1: member \"fault\" without \"reply\" or \"error\" must be \"not-string\", \"no-reply\", \"exit\" or \"restart\""},
    {"AReplyFaultWithoutItsReply", CALL_HEAD R"(, "fault": "reply"})" "\n",
     "line 1: member \"fault\" without \"reply\" or \"error\" must be \"not-string\", \"no-reply\", \"exit\" or \"restart\""},
    {"AnUnknownFaultBesideAReply", CALL_HEAD R"(, "fault": "explode", "reply": "{}"})" "\n",
     "line 1: member \"fault\" names no fault action (delay:MS, error:NAME[:MESSAGE], no-reply, reply:TEXT, "
     "not-string, exit or restart[:MS])"},
    {"AnUnknownUnanswered", CALL_HEAD R"(, "unanswered": "later"})" "\n",
     "line 1: member \"unanswered\" must be \"caller-gone\" or \"ended\""},
    {"NegativeMilliseconds", CALL_HEAD R"(, "reply": "{}", "ms": -1})" "\n",
     "line 1: member \"ms\" must be a number of milliseconds from 0 to 86400000"},
    {"MillisecondsAsText", CALL_HEAD R"(, "reply": "{}", "ms": "5"})" "\n",
     "line 1: member \"ms\" must be a number of milliseconds from 0 to 86400000"},
    {"AnUnknownMember", CALL_HEAD R"(, "reply": "{}", "colour": "red"})" "\n", "line 1: unknown member \"colour\""},
    {"ATruncationWithoutItsLength", CALL_HEAD R"(, "request_truncated": true, "reply": "{}"})" "\n",
     "line 1: member \"request_length\" must be the request's length, past 65536 bytes and past what is kept"},
    {"ATruncationOfAShortRequest", CALL_HEAD R"(, "request_truncated": true, "request_length": 100, "reply": "{}"})" "\n",
     "line 1: member \"request_length\" must be the request's length, past 65536 bytes and past what is kept"},
    {"ALengthWithoutTheTruncation", CALL_HEAD R"(, "request_length": 70000, "reply": "{}"})" "\n",
     "line 1: member \"request_truncated\" must be true, beside \"request_length\""},
    {"ADuplicateMember", CALL_HEAD R"(, "reply": "{}", "reply": "{}"})" "\n", "line 1: a member appears twice"},
    // A reply of another signature than one string.
    {"ASignatureDBusHasNot", CALL_HEAD R"(, "signature": "(", "values": []})" "\n",
     "line 1: member \"signature\" must be a D-Bus signature"},
    {"ASignatureWithoutValues", CALL_HEAD R"(, "signature": "s"})" "\n",
     "line 1: member \"values\" is missing, beside \"signature\""},
    {"ValuesWithoutASignature", CALL_HEAD R"(, "values": []})" "\n",
     "line 1: needs one of \"reply\", \"error\", \"signature\", \"fault\" and \"unanswered\""},
    {"ValuesNotAnArray", CALL_HEAD R"(, "signature": "s", "values": "x"})" "\n",
     "line 1: member \"values\" must be an array, one value for each complete type of the signature"},
    {"FewerValuesThanTypes", CALL_HEAD R"(, "signature": "ss", "values": ["x"]})" "\n",
     "line 1: member \"values\" holds fewer values than the signature has types"},
    {"MoreValuesThanTypes", CALL_HEAD R"(, "signature": "s", "values": ["x", "y"]})" "\n",
     "line 1: member \"values\" holds more values than the signature has types"},
    {"AByteOutOfRange", CALL_HEAD R"(, "signature": "ay", "values": [[1, 256]]})" "\n",
     "line 1: member \"values\" at /0/1: must be an integer from 0 to 255"},
    {"AnUnsignedPastItsRange", CALL_HEAD R"(, "signature": "t", "values": ["18446744073709551616"]})" "\n",
     "line 1: member \"values\" at /0: must be an integer (past 9223372036854775807, a string of its digits)"},
    {"AnUnsignedBelowZero", CALL_HEAD R"(, "signature": "t", "values": [-1]})" "\n",
     "line 1: member \"values\" at /0: must be an integer from 0 to 18446744073709551615"},
    {"AFileDescriptor", CALL_HEAD R"(, "signature": "h", "values": [0]})" "\n",
     "line 1: member \"values\" at /0: is a file descriptor, which a recording cannot hold"},
    {"AnObjectPathThatIsNone", CALL_HEAD R"(, "signature": "o", "values": ["not/a/path"]})" "\n",
     "line 1: member \"values\" at /0: must be an object path"},
    {"AVariantOfTwoTypes", CALL_HEAD R"(, "signature": "v", "values": [["ss", "x"]]})" "\n",
     "line 1: member \"values\" at /0: must be a variant: [SIGNATURE, VALUE], one complete type"},
    {"AVariantsValueOfTheWrongType", CALL_HEAD R"(, "signature": "v", "values": [["s", 1]]})" "\n",
     "line 1: member \"values\" at /0/1: must be a string"},
    {"AStructShortOfAMember", CALL_HEAD R"j(, "signature": "(is)", "values": [[1]]})j" "\n",
     "line 1: member \"values\" at /0: holds fewer members than its signature"},
    {"ADictEntryOfThreeMembers", CALL_HEAD R"(, "signature": "a{si}", "values": [[["a", 1, 2]]]})" "\n",
     "line 1: member \"values\" at /0/0: holds more members than its signature"},
    {"AStringDBusCannotCarry", CALL_HEAD R"(, "signature": "as", "values": [["a\ufffeb"]]})" "\n",
     "line 1: member \"values\" at /0/0: holds a character D-Bus cannot carry"},
    {"NotANumberForADouble", CALL_HEAD R"(, "signature": "d", "values": ["nan"]})" "\n",
     "line 1: member \"values\" at /0: must be a number (as a string, one that 15 digits do not hold), "
     "\"NaN\", \"Infinity\" or \"-Infinity\""},
    {"ADoubleStringPastItsRange", CALL_HEAD R"(, "signature": "d", "values": ["1e999"]})" "\n",
     "line 1: member \"values\" at /0: must be a number (as a string, one that 15 digits do not hold), "
     "\"NaN\", \"Infinity\" or \"-Infinity\""},
    {"ASignatureBesideAReply", CALL_HEAD R"(, "reply": "{}", "signature": "", "values": []})" "\n",
     "line 1: holds more than one of \"reply\", \"error\", \"signature\", \"fault\" and \"unanswered\""},
    // Answered after the caller had gone: only what the device sent.
    {"CallerGoneFalse", CALL_HEAD R"(, "reply": "{}", "caller_gone": false})" "\n",
     "line 1: member \"caller_gone\" must be true, beside what the device sent (\"reply\", \"error\", \"signature\")"},
    {"CallerGoneOfAnUnansweredCall", CALL_HEAD R"(, "unanswered": "caller-gone", "caller_gone": true})" "\n",
     "line 1: member \"caller_gone\" must be true, beside what the device sent (\"reply\", \"error\", \"signature\")"},
    {"CallerGoneOfAFault", CALL_HEAD R"(, "reply": "{}", "fault": "reply", "caller_gone": true})" "\n",
     "line 1: member \"caller_gone\" must be true, beside what the device sent (\"reply\", \"error\", \"signature\")"},
    // What the bus would not carry: a message past 32 MiB (a reply's own,
    // in both programs, is replay_test.cpp's).
    {"AnErrorMessagePastTheBussLimit",
     CALL_HEAD R"(, "error": {"name": "a.B", "message": ")" + std::string(standin::max_answer_body - 4, 'x') + "\"}}\n",
     "line 1: member \"error\" is too large for a message on the bus (32 MiB)"},
    {"ValuesPastTheBussLimit", CALL_HEAD R"(, "signature": "sas", "values": ["", [)" + mebibytes(32) + "]]}\n",
     "line 1: member \"values\" is too large for a message on the bus (32 MiB)"},
    {"AnOwnerLeavingWithoutAName", R"({"left": null})" "\n", "line 1: member \"left\" must be a string"},
};
#undef CALL_HEAD


class BadRecording : public ::testing::TestWithParam<BadRecordingRow> {
protected:
    void SetUp() override {
        char dir[] = "/tmp/recording-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        unlink((dir_ + "/calls.jsonl").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_P(BadRecording, IsRefusedNamingTheLineAndTheMember) {
    const BadRecordingRow &row = GetParam();
    const std::string file = dir_ + "/calls.jsonl";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(row.text.data(), 1, row.text.size(), f), row.text.size());
    ASSERT_EQ(fclose(f), 0);
    std::vector<standin::recorded_line> lines;
    std::string why;
    EXPECT_FALSE(standin::read_recording(file.c_str(), &lines, &why));
    EXPECT_EQ(why, row.reason);
    EXPECT_EQ(why.find(secret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lines, BadRecording, ::testing::ValuesIn(bad_recordings), row_name);

} // namespace
