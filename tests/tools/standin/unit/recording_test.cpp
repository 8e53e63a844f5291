// Recording lines written and read back in-process: every kind of response
// comes back as it was sent, lines of the first release's form are read,
// and every line the reader refuses is named with its member.
#include "message_body.h"
#include "operation_rows.h"
#include "recording.h"
#include "response.h"
#include "row_name.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

using quendra_test::row_name;
using standin::recorded_line;
using standin::response;
using standin::response_kind;

namespace {

standin::json_ptr json(const char *text) {
    return standin::json_ptr(json_loads(text, JSON_DECODE_ANY, nullptr));
}

standin::call a_call(const char *op = "send.set", std::string request = "{}") {
    return standin::call{standin::find_operation_named(op), ":1.7", std::move(request), 0};
}

// The text of the line the recording writes for `r`.
std::string line_text(const response &r, const standin::call &c = a_call()) {
    standin::json_ptr line = standin::recording_line(c, r, 1500);
    EXPECT_TRUE(line);
    char *text = line ? json_dumps(line.get(), JSON_COMPACT) : nullptr;
    std::string out = text ? text : "";
    free(text);
    return out;
}

bool parse(const std::string &text, recorded_line *out, std::string *why) {
    return standin::parse_recorded_line(text.data(), text.size(), out, why);
}

response faulted(response r, const char *action) {
    r.fault = action;
    return r;
}

response gone(response r) {
    r.caller_gone = true;
    return r;
}

struct Written {
    const char *name;
    response sent;
    const char *members; // what the line holds past its head, as JSON text
};
void PrintTo(const Written &row, std::ostream *os) { *os << row.name; }

const Written written[] = {
    {"AReply", response::reply("{\"status\": \"ok\"}"), R"({"reply": "{\"status\": \"ok\"}"})"},
    {"AnError", response::error("com.example.Error.Busy", "busy"),
     R"({"error": {"name": "com.example.Error.Busy", "message": "busy"}})"},
    {"AReplyOfTwoStrings", response::message("ss", json(R"(["a", "b"])")),
     R"({"signature": "ss", "values": ["a", "b"]})"},
    {"AReplyOfAnInt", response::message("i", json("[-7]")), R"({"signature": "i", "values": [-7]})"},
    {"AnEmptyReply", response::message("", json("[]")), R"({"signature": "", "values": []})"},
    {"AReplyOfEveryType",
     response::message("ybnqiuxtdsogva{sv}(ai)",
                       json(R"j([255, true, -32768, 65535, -2147483648, 4294967295, -9223372036854775808,
                                "18446744073709551615", "NaN", "text", "/com/x", "a{sv}", ["as", ["x"]],
                                [["k", ["d", 1.5]]], [[1, 2]]])j")),
     R"j({"signature": "ybnqiuxtdsogva{sv}(ai)", "values": [255, true, -32768, 65535, -2147483648, 4294967295,
         -9223372036854775808, "18446744073709551615", "NaN", "text", "/com/x", "a{sv}", ["as", ["x"]],
         [["k", ["d", 1.5]]], [[1, 2]]]})j"},
    {"AReplyAfterTheCallerLeft", gone(response::reply("{}")), R"({"reply": "{}", "caller_gone": true})"},
    {"AnErrorAfterTheCallerLeft", gone(response::error("a.B", "m")),
     R"({"error": {"name": "a.B", "message": "m"}, "caller_gone": true})"},
    {"AFaultsReply", faulted(response::reply("x"), "reply"), R"({"reply": "x", "fault": "reply"})"},
    {"AFaultsError", faulted(response::error("a.B", "a.B"), "error"),
     R"({"error": {"name": "a.B", "message": "a.B"}, "fault": "error"})"},
    {"NotAString", faulted(response::of(response_kind::not_string), "not-string"), R"({"fault": "not-string"})"},
    {"NoReply", faulted(response::of(response_kind::no_reply), "no-reply"), R"({"fault": "no-reply"})"},
    {"Exit", faulted(response::of(response_kind::exit), "exit"), R"({"fault": "exit"})"},
};

class WrittenLine : public ::testing::TestWithParam<Written> {};

TEST_P(WrittenLine, HoldsWhatWasSentAndIsReadBackAsTheSameResponse) {
    const Written &row = GetParam();
    const std::string text = line_text(row.sent);
    standin::json_ptr line = json(text.c_str()), members = json(row.members);
    ASSERT_TRUE(line && members) << text;
    const char *member;
    json_t *value;
    json_object_foreach(members.get(), member, value) {
        EXPECT_TRUE(json_equal(json_object_get(line.get(), member), value)) << member << " in " << text;
    }
    EXPECT_EQ(json_object_size(line.get()), 6 + json_object_size(members.get())) << text;

    recorded_line read;
    std::string why;
    ASSERT_TRUE(parse(text, &read, &why)) << why;
    const response &got = read.got;
    EXPECT_EQ(got.kind, row.sent.kind);
    EXPECT_EQ(got.text, row.sent.text);
    EXPECT_EQ(got.name, row.sent.name);
    EXPECT_EQ(got.signature, row.sent.signature);
    EXPECT_TRUE(json_equal(got.values.get(), row.sent.values.get()) || (!got.values.get() && !row.sent.values.get()));
    EXPECT_STREQ(got.fault ? got.fault : "", row.sent.fault ? row.sent.fault : "");
    EXPECT_EQ(got.caller_gone, row.sent.caller_gone);
    EXPECT_TRUE(read.answered());
    EXPECT_EQ(read.ms, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WrittenLine, ::testing::ValuesIn(written), row_name);

TEST(ResponseKinds, EachRowIsTheKindOfItsPlaceAndEachLabelIsItsOwn) {
    for (size_t i = 0; i < standin::response_kind_count; i++) {
        const standin::response_kind_row &row = standin::response_kinds[i];
        SCOPED_TRACE(row.label);
        EXPECT_EQ(static_cast<size_t>(row.kind), i);
        EXPECT_EQ(&standin::kind_row(row.kind), &row);
        for (size_t j = 0; j < i; j++)
            EXPECT_STRNE(standin::response_kinds[j].label, row.label);
        // A kind recorded by a member of its own writes and reads it; one
        // recorded by its label alone is found by it.
        EXPECT_EQ(row.member != nullptr, row.write != nullptr);
        EXPECT_EQ(row.member != nullptr, row.read != nullptr);
        if (!row.member) {
            EXPECT_EQ(standin::kind_labelled(row.label), &row);
        }
    }
}

// Lines as the stand-in's first release writes them, which users keep.
#define HEAD R"({"sender":":1.7","operation":"send.set","interface":"com.zelvo.Quendra.Netsend","member":"Set","request":"{}","ms":0.0)"
struct Kept {
    const char *name;
    const char *line;
    response_kind kind;
    const char *fault; // "" for none
    const char *unanswered;
};
void PrintTo(const Kept &row, std::ostream *os) { *os << row.name; }

const Kept kept[] = {
    {"AReply", HEAD R"(,"reply":"{}"})", response_kind::reply, "", ""},
    {"AnError", HEAD R"(,"error":{"name":"a.B","message":"m"}})", response_kind::error, "", ""},
    {"AFaultsError", HEAD R"(,"error":{"name":"a.B","message":"m"},"fault":"error"})", response_kind::error, "error", ""},
    {"AForwardedReply", HEAD R"(,"upstream_sender":":1.40","reply":"{}"})", response_kind::reply, "", ""},
    {"NotAString", HEAD R"(,"fault":"not-string"})", response_kind::not_string, "not-string", ""},
    {"NoReply", HEAD R"(,"fault":"no-reply"})", response_kind::no_reply, "no-reply", ""},
    {"Exit", HEAD R"(,"fault":"exit"})", response_kind::exit, "exit", ""},
    {"CallerGone", HEAD R"(,"unanswered":"caller-gone"})", response_kind::no_reply, "", "caller-gone"},
    {"Ended", HEAD R"(,"unanswered":"ended"})", response_kind::no_reply, "", "ended"},
    {"ACutRequest",
     R"({"sender":null,"operation":"send.set","interface":"com.zelvo.Quendra.Netsend","member":"Set","request":"{","ms":0.5,"request_truncated":true,"request_length":70000,"reply":"{}"})",
     response_kind::reply, "", ""},
};
#undef HEAD

class KeptLine : public ::testing::TestWithParam<Kept> {};

TEST_P(KeptLine, OfTheFirstReleaseIsRead) {
    const Kept &row = GetParam();
    recorded_line read;
    std::string why;
    ASSERT_TRUE(parse(row.line, &read, &why)) << why;
    EXPECT_EQ(read.what, recorded_line::kind::call);
    EXPECT_EQ(read.got.kind, row.kind);
    EXPECT_STREQ(read.got.fault ? read.got.fault : "", row.fault);
    EXPECT_EQ(read.unanswered, row.unanswered);
    EXPECT_FALSE(read.got.caller_gone);
}

INSTANTIATE_TEST_SUITE_P(Lines, KeptLine, ::testing::ValuesIn(kept), row_name);

TEST(KeptLine, OfAnOwnerLeavingIsRead) {
    recorded_line read;
    std::string why;
    ASSERT_TRUE(parse(R"({"left":":1.9"})", &read, &why)) << why;
    EXPECT_EQ(read.what, recorded_line::kind::left);
    EXPECT_EQ(read.left, ":1.9");
}

} // namespace
