// Which recorded call answers a call under --replay, in-process: a table of
// recordings, a way of matching and the calls made, and the line each call
// takes (or none).
#include "recording.h"
#include "replay_index.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quendra_test::row_name;
using standin::match_mode;

namespace {

// A recording line of send.set with `request`, cut when `length` is given.
std::string line(const std::string &request, size_t length = 0) {
    std::string out = R"({"sender": ":1.7", "operation": "send.set", "interface": "com.zelvo.Quendra.Netsend", )"
                      R"("member": "Set", "request": ")" + request + "\"";
    if (length)
        out += R"(, "request_truncated": true, "request_length": )" + std::to_string(length);
    return out + R"(, "reply": "{}"})";
}

struct Matching {
    const char *name;
    std::vector<std::string> recorded; // send.set lines
    match_mode mode;
    std::vector<std::string> calls; // requests of send.set, in order
    std::vector<unsigned long> taken; // the line each call takes, 0 for none
};
void PrintTo(const Matching &row, std::ostream *os) { *os << row.name; }

const std::string big(70000, 'x');
// A request of many JSON values, which the index must never parse.
const std::string many_objects = [] {
    std::string s = "[";
    for (int i = 0; i < 30000; i++)
        s += i ? ",{}" : "{}";
    return s + "]";
}();

const Matching matchings[] = {
    {"JsonInAnyOrderAndSpacing", {line(R"({\"a\": 1, \"b\": 2})")}, match_mode::json, {R"({"b":2,"a":1})"}, {1}},
    {"JsonOfAnotherValue", {line(R"({\"a\": 1})")}, match_mode::json, {R"({"a": 1.0})"}, {0}},
    {"NotJsonMatchesItsBytes", {line("not json")}, match_mode::json, {"not json", "not  json"}, {1, 0}},
    {"TextIsTheSameBytes", {line(R"({\"a\": 1})")}, match_mode::text, {R"({"a":1})", R"({"a": 1})"}, {0, 1}},
    {"OperationTakesAnyRequestInOrder", {line("{}"), line("x")}, match_mode::operation, {"y", "z", "w"}, {1, 2, 0}},
    {"EachEntryOnceInFileOrder", {line("{}"), line("{}")}, match_mode::json, {"{}", "{}", "{}"}, {1, 2, 0}},
    {"ACutRequestMatchesItsLength", {line("xxxx", 70000)}, match_mode::json, {big, big}, {1, 0}},
    {"ACutRequestMatchesNoOtherLength", {line("xxxx", 70000)}, match_mode::json, {big + "x"}, {0}},
    {"ACutRequestMatchesItsLengthAsText", {line("xxxx", 70000)}, match_mode::text, {big}, {1}},
    // A real request that reads as a cut one's key is no cut request.
    {"AShortTextLikeACutKeyIsNoCutRequest", {line("xxxx", 70000)}, match_mode::text, {"c70000", "cut 70000"}, {0, 0}},
    {"ACutRequestNeverMeetsARealOne", {line("c70000"), line("xxxx", 70000)}, match_mode::text, {big, "c70000"},
     {2, 1}},
    // Past the limit, only the length counts: the request is not read.
    {"JsonPastTheLimitMatchesByLength", {line("[{},", many_objects.size())}, match_mode::json, {many_objects}, {1}},
    {"AWholeRequestPastTheLimitMatchesByLength", {line(big)}, match_mode::json, {std::string(70000, 'y')}, {1}},
};

class ReplayIndex : public ::testing::TestWithParam<Matching> {};

TEST_P(ReplayIndex, GivesEachCallTheFirstUnusedMatchingLine) {
    const Matching &row = GetParam();
    std::vector<standin::recorded_line> lines(row.recorded.size());
    for (size_t i = 0; i < row.recorded.size(); i++) {
        std::string why;
        ASSERT_TRUE(standin::parse_recorded_line(row.recorded[i].data(), row.recorded[i].size(), &lines[i], &why))
            << why;
        lines[i].line = i + 1;
    }
    standin::replay_index index(lines, row.mode);
    const standin::operation &op = *standin::find_operation_named("send.set");
    ASSERT_EQ(row.calls.size(), row.taken.size());
    for (size_t i = 0; i < row.calls.size(); i++) {
        SCOPED_TRACE(i);
        const standin::recorded_line *taken = index.take(op, row.calls[i]);
        EXPECT_EQ(taken ? taken->line : 0, row.taken[i]);
    }
    // Another operation's calls never take these lines.
    EXPECT_EQ(index.take(*standin::find_operation_named("send.get"), "{}"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Matching, ReplayIndex, ::testing::ValuesIn(matchings), row_name);

// What a call that matches nothing is told: the unused entries nearest to
// where the replay is, outward from the entry used last, in file order; and
// at the end, the entries never used.
TEST(ReplayIndexNearby, NamesTheUnusedEntriesNearestTheLastOneUsed) {
    std::vector<standin::recorded_line> lines(7);
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string text = line("{\\\"n\\\": " + std::to_string(i + 1) + "}");
        std::string why;
        ASSERT_TRUE(standin::parse_recorded_line(text.data(), text.size(), &lines[i], &why)) << why;
        lines[i].line = i + 1;
    }
    standin::replay_index index(lines, match_mode::json);
    const standin::operation &op = *standin::find_operation_named("send.set");
    ASSERT_NE(index.take(op, R"({"n": 5})"), nullptr);
    ASSERT_NE(index.take(op, R"({"n": 4})"), nullptr);
    standin::replay_index::nearby near = index.nearest(op, 3);
    EXPECT_EQ(near.total, 7u);
    EXPECT_EQ(near.unused, 5u);
    EXPECT_EQ(near.lines, (std::vector<unsigned long>{2, 3, 6}));
    EXPECT_EQ(index.nearest(*standin::find_operation_named("send.get"), 3).total, 0u);
    std::vector<unsigned long> first;
    EXPECT_EQ(index.unused(&first, 2), 5u);
    EXPECT_EQ(first, (std::vector<unsigned long>{1, 2}));
}

} // namespace
