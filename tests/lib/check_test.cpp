// quendra_dbus_check_call_successful over every path of the reply convention.
#include "fixture.h"

#include <quendra.h>

using namespace quendra_test;

namespace {

// Feeds reply texts to quendra_dbus_check_call_successful and checks its result, what becomes of
// the caller's error pointer, and the log. No bus or peer is involved. A row states which of three
// things happens to the pointer: it keeps its value, is set to null, or is set to a new string
// that the caller frees. The table drives one test that makes the call with and without an error
// pointer; separate tests cover a null reply and an input that must stay unmodified.
enum class Out { Untouched, Null, Text };

struct CheckCase {
    const char *name;
    std::string reply;
    gboolean expected;
    Out out;
    // Read only when `out` is Text; other rows leave it empty.
    std::string out_text = "";
};
// gtest would print a row byte by byte, padding included.
void PrintTo(const CheckCase &row, std::ostream *os) { *os << row.name; }

// Arrays inside one another, as in nested(2), which is "[[]]". The result is well-formed, so in
// the rows using it only the depth can be the reason for refusal.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// 1 << 20 = 1,048,576 characters. It has to stand above `cases`, which copies it: objects in one
// file are initialised in the order of their definitions.
const std::string long_error(1 << 20, 'e');

// Only success and a text that does not parse leave the pointer alone. Any other reply sets it: to
// a copy of the deciding member if that is a string, else to null. A top-level array counts as
// parsed and gives null, while a bare string, number or null counts as not parsed.
const CheckCase cases[] = {
    // Success leaves error_out alone.
    {"StatusOk", R"({"status": "ok"})", TRUE, Out::Untouched},
    {"StatusOkWithData", R"({"status": "ok", "receivers": [{"id": "rx1"}], "error_count": 0})", TRUE,
     Out::Untouched},
    {"StatusOkFollowedByWhiteSpace", "{\"status\": \"ok\"} \n\t\r ", TRUE, Out::Untouched},
    // "error" decides, whatever its type and whatever "status" says.
    {"ErrorText", R"({"error": "no such receiver"})", FALSE, Out::Text, "no such receiver"},
    {"ErrorBeatsStatusOk", R"({"status": "ok", "error": "not the owner"})", FALSE, Out::Text,
     "not the owner"},
    {"ErrorEmptyText", R"({"error": ""})", FALSE, Out::Text, ""},
    {"ErrorUnicodeText", R"({"error": "Ger\u00e4t belegt \u2615"})", FALSE, Out::Text,
     "Ger\xC3\xA4t belegt \xE2\x98\x95"},
    {"ErrorNull", R"({"status": "ok", "error": null})", FALSE, Out::Null},
    {"ErrorNumber", R"({"error": 5})", FALSE, Out::Null},
    {"ErrorObject", R"({"error": {"code": 5}})", FALSE, Out::Null},
    {"ErrorVeryLong", "{\"error\": \"" + long_error + "\"}", FALSE, Out::Text, long_error},
    // "status" is compared with "ok" byte for byte.
    {"StatusOtherText", R"({"status": "failed"})", FALSE, Out::Text, "failed"},
    {"StatusUpperCase", R"({"status": "OK"})", FALSE, Out::Text, "OK"},
    {"StatusTrailingBlank", R"({"status": "ok "})", FALSE, Out::Text, "ok "},
    {"StatusEmpty", R"({"status": ""})", FALSE, Out::Text, ""},
    {"StatusTrue", R"({"status": true})", FALSE, Out::Null},
    {"StatusNull", R"({"status": null})", FALSE, Out::Null},
    // Neither member, at the top level.
    {"EmptyObject", "{}", FALSE, Out::Null},
    {"OnlyOtherMembers", R"({"result": "ok"})", FALSE, Out::Null},
    {"StatusOnlyNested", R"({"data": {"status": "ok"}})", FALSE, Out::Null},
    {"TopLevelArray", R"(["status", "ok"])", FALSE, Out::Null},
    // Texts that do not parse leave error_out alone.
    {"EmptyText", "", FALSE, Out::Untouched},
    {"WhiteSpaceOnly", "  \n", FALSE, Out::Untouched},
    {"NotJson", "status: ok", FALSE, Out::Untouched},
    {"TopLevelString", R"("ok")", FALSE, Out::Untouched},
    {"TopLevelNumber", "42", FALSE, Out::Untouched},
    {"TopLevelNull", "null", FALSE, Out::Untouched},
    {"ObjectFollowedByText", R"({"status": "ok"} trailing)", FALSE, Out::Untouched},
    {"TwoObjects", R"({"status": "ok"}{"status": "ok"})", FALSE, Out::Untouched},
    {"Truncated", R"({"status": "o)", FALSE, Out::Untouched},
    {"InvalidUtf8", "{\"status\": \"ok\", \"name\": \"\xC3\x28\"}", FALSE, Out::Untouched},
    {"EscapedNul", R"({"error": "a\u0000b"})", FALSE, Out::Untouched},
    {"NestingBeyondDepthLimit", "{\"status\": \"ok\", \"deep\": " + nested(4096) + "}", FALSE,
     Out::Untouched},
    {"BareNestingBeyondDepthLimit", nested(100000), FALSE, Out::Untouched},
};

class ReplyCheck : public ::testing::TestWithParam<CheckCase> {
protected:
    // Captures from before the test body until its end, so the lines of both calls are seen.
    LogCapture log;
};

TEST_P(ReplyCheck, GivesTheResultAndExplanationOfItsPath) {
    const CheckCase &c = GetParam();
    char sentinel_text[] = "untouched";
    // The address of a local array is a value the function cannot produce, so comparing pointers
    // tells "left alone" from "set to an equal text".
    char *error = sentinel_text;

    EXPECT_EQ(quendra_dbus_check_call_successful(c.reply.c_str(), &error), c.expected);
    switch (c.out) {
    case Out::Untouched:
        EXPECT_EQ(error, sentinel_text);
        break;
    case Out::Null:
        EXPECT_EQ(error, nullptr);
        break;
    case Out::Text:
        ASSERT_NE(error, nullptr);
        // Has to stop the test: g_free() on the local array would be invalid.
        ASSERT_NE(error, sentinel_text);
        EXPECT_EQ(std::string(error), c.out_text);
        g_free(error); // the copy outlived the parsed document and is the caller's
        break;
    }

    // The explanation is optional; without it the result must be the same.
    EXPECT_EQ(quendra_dbus_check_call_successful(c.reply.c_str(), nullptr), c.expected);
    // Even texts that do not parse are refused silently; among the inputs tested here, only a null
    // reply logs.
    for (const auto &line : log.lines())
        ADD_FAILURE() << "unexpected log line: " << line.message;
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplyCheck, ::testing::ValuesIn(cases), row_name);

TEST(ReplyCheckNull, LogsOneWarningAndLeavesTheExplanationAlone) {
    LogCapture log;
    char sentinel_text[] = "untouched";
    char *error = sentinel_text;
    EXPECT_FALSE(quendra_dbus_check_call_successful(nullptr, &error));
    EXPECT_EQ(error, sentinel_text);
    EXPECT_FALSE(quendra_dbus_check_call_successful(nullptr, nullptr));

    auto lines = log.lines();
    // Two calls were made above, with and without an error pointer, and each logs its own line.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto &line : lines) {
        EXPECT_FALSE(line.has_domain);
        EXPECT_EQ(line.level, G_LOG_LEVEL_WARNING);
        EXPECT_EQ(line.message, "quendra call was sent with invalid arguments");
    }
}

TEST(ReplyCheckInput, IsNotModified) {
    // A writable array and not a literal, so that a stray write would show up in the comparison
    // instead of hitting read-only memory.
    char reply[] = R"({"status": "failed", "error": "busy"})";
    const std::string before = reply;
    char *error = nullptr;
    EXPECT_FALSE(quendra_dbus_check_call_successful(reply, &error));
    EXPECT_EQ(before, reply);
    g_free(error);
}

} // namespace
