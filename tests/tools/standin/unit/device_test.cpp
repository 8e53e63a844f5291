// The device model called directly: ownership and the watch of its owner,
// the requests each handler refuses and the state files it refuses, each
// leaving the device as it was.
#include "device.h"
#include "row_name.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

using quendra_test::row_name;

namespace {

// A device whose watches of an owner are counted, as the service would
// start and end them.
class Model : public ::testing::Test {
protected:
    Model() {
        dev.watch_owner = [this](const std::string &caller) {
            watched.push_back(caller);
            return watch_works;
        };
        dev.unwatch_owner = [this] { unwatched++; };
    }

    // The reply to `request` of the operation named `op`, as `caller` called.
    std::string answer(const char *op, const std::string &request, const char *caller = ":1.1") {
        const standin::operation *row = standin::find_operation_named(op);
        EXPECT_NE(row, nullptr) << op;
        if (!row)
            return "";
        bool ok = false;
        std::string reply = dev.answer(*row, caller, request.c_str(), &ok);
        EXPECT_EQ(ok, error_of(reply) == "<ok>") << reply;
        return reply;
    }

    // The reply's "error", or "<ok>".
    static std::string error_of(const std::string &reply) {
        standin::json_ptr parsed(json_loads(reply.c_str(), 0, nullptr));
        const char *error = json_string_value(json_object_get(parsed.get(), "error"));
        return error ? error : "<ok>";
    }

    // The whole device and its owner, as text to compare.
    std::string snapshot() const {
        tools::malloc_ptr text(json_dumps(dev.state().get(), JSON_SORT_KEYS));
        return std::string(text.get()) + " owned by " + dev.owner();
    }

    standin::device dev;
    std::vector<std::string> watched; // each caller a watch was started for
    int unwatched = 0;
    bool watch_works = true;
};

struct Step {
    const char *caller;
    const char *op; // null: the owner's connection leaves the bus
};

struct Ownership {
    const char *name;
    std::vector<Step> steps;
    const char *owner; // after the steps
    std::vector<std::string> watched;
    int unwatched;
};
void PrintTo(const Ownership &row, std::ostream *os) { *os << row.name; }

const char take[] = "ownership.take";
const char give_up[] = "ownership.remove";

const Ownership ownerships[] = {
    {"TakeTakeAgainAndRemove", {{":1.1", take}, {":1.1", take}, {":1.1", give_up}}, "", {":1.1"}, 1},
    {"TakeTwice", {{":1.1", take}, {":1.1", take}}, ":1.1", {":1.1"}, 0},
    {"TakeRemoveAndTakeAgain", {{":1.1", take}, {":1.1", give_up}, {":1.1", take}}, ":1.1", {":1.1", ":1.1"}, 1},
    {"TakeByAnotherWhileOwned", {{":1.1", take}, {":1.2", take}}, ":1.1", {":1.1"}, 0},
    {"RemoveByAnotherWhileOwned", {{":1.1", take}, {":1.2", give_up}}, ":1.1", {":1.1"}, 0},
    {"RemoveWhileNobodyOwns", {{":1.1", give_up}}, "", {}, 0},
    // The service's watch ended with the connection: nothing to end here.
    {"TakeAfterTheOwnerLeft", {{":1.1", take}, {":1.1", nullptr}, {":1.2", take}}, ":1.2", {":1.1", ":1.2"}, 0},
};

class OwnershipWatch : public Model, public ::testing::WithParamInterface<Ownership> {};

TEST_P(OwnershipWatch, WatchesEachNewOwnerOnceAndEndsTheWatchWhenGivenUp) {
    for (const Step &step : GetParam().steps)
        if (step.op)
            answer(step.op, "{}", step.caller);
        else
            dev.owner_left();
    EXPECT_EQ(dev.owner(), GetParam().owner);
    EXPECT_EQ(watched, GetParam().watched);
    EXPECT_EQ(unwatched, GetParam().unwatched);
}

INSTANTIATE_TEST_SUITE_P(Steps, OwnershipWatch, ::testing::ValuesIn(ownerships), row_name);

TEST_F(Model, OwnershipIsRefusedWhenTheCallerCannotBeWatched) {
    watch_works = false;
    EXPECT_EQ(error_of(answer(take, "{}")), "cannot watch the caller's connection");
    EXPECT_EQ(dev.owner(), "");
    EXPECT_EQ(error_of(answer(take, "{}", nullptr)), "the caller has no bus name");
    EXPECT_EQ(watched, std::vector<std::string>{":1.1"});
}

struct Bad {
    const char *name;
    const char *op;
    std::string request;
    std::string error; // "..." at its end: the error starts so
};
void PrintTo(const Bad &row, std::ostream *os) { *os << row.name; }

std::string nested(const std::string &open, const std::string &close, int levels, const std::string &core) {
    std::string text;
    for (int i = 0; i < levels; i++)
        text += open;
    text += core;
    for (int i = 0; i < levels; i++)
        text += close;
    return text;
}

const std::string id_error = "must be 1 to 64 characters from A-Z a-z 0-9 . _ -";
const std::string long_text(65, 'x');
const char *const sources_error = R"(member "default_sources" must list at most 8 distinct names of 1 to 64 bytes)";

const Bad bads[] = {
    {"NotJson", "send.set", "nope", "request is not JSON ..."},
    {"Empty", "recv.set", "", "request is not JSON ..."},
    {"TrailingText", "device-info.patch", R"({"name": "Changed"} tail)", "request is not JSON ..."},
    {"Truncated", "send.set", R"({"id": "tx-1", "name": "Cha)", "request is not JSON ..."},
    {"NulInText", "send.set", R"({"id": "tx-1", "name": "a\u0000b"})", "request is not JSON ..."},
    {"Array", "send.set", "[1, 2]", "request is not a JSON object"},
    {"Number", "clock.set", "42", "request is not a JSON object"},
    {"Null", take, "null", "request is not a JSON object"},
    {"Text", "application.register", R"("mixer")", "request is not a JSON object"},
    {"DuplicateMember", "send.set", R"({"id": "tx-1", "name": "A", "name": "B"})", "request has a duplicate member"},
    {"MissingId", "send.set", R"({"name": "Changed"})", R"(member "id" is missing)"},
    {"IdNotText", "send.remove", R"({"id": 1})", R"(member "id" )" + id_error},
    {"IdWithSpace", "recv.set", R"({"id": "rx 2"})", R"(member "id" )" + id_error},
    {"IdEmpty", "recv.get", R"({"id": ""})", R"(member "id" )" + id_error},
    {"IdTooLong", "send.set", R"({"id": ")" + long_text + "\"}", R"(member "id" )" + id_error},
    {"IdInArray", "send.get", R"({"id": ["tx-1"]})", R"(member "id" )" + id_error},
    // A valid member before the bad one must not be applied either.
    {"PortAsText", "send.set", R"({"id": "tx-1", "name": "Changed", "port": "5004"})",
     R"(member "port" must be an integer from 1 to 65535)"},
    {"PortZero", "send.set", R"({"id": "tx-1", "port": 0})", R"(member "port" must be an integer from 1 to 65535)"},
    {"PortReal", "recv.set", R"({"id": "rx-1", "port": 5004.0})",
     R"(member "port" must be an integer from 1 to 65535)"},
    {"PortHuge", "send.set", R"({"id": "tx-1", "port": 4294972300})",
     R"(member "port" must be an integer from 1 to 65535)"},
    {"ChannelsTooMany", "recv.set", R"({"id": "rx-1", "enabled": false, "channels": 65})",
     R"(member "channels" must be an integer from 1 to 64)"},
    {"EnabledAsText", "send.set", R"({"id": "tx-1", "enabled": "yes"})", R"(member "enabled" must be true or false)"},
    {"AddressNotNumeric", "recv.set", R"({"id": "rx-1", "address": "example.org"})",
     R"(member "address" must be a numeric IPv4 or IPv6 address, or "")"},
    {"NameTooLong", "send.set", R"({"id": "tx-1", "name": ")" + long_text + "\"}",
     R"(member "name" must be a string of at most 64 bytes)"},
    {"UnknownMember", "send.set", R"({"id": "tx-1", "name": "Changed", "colour": "red"})",
     R"(unknown member "colour")"},
    {"LongUnknownMember", "send.set", R"({"id": "tx-1", ")" + std::string(200, 'k') + "\": 1}", "unknown member"},
    {"NewSenderWithBadMember", "send.set", R"({"id": "tx-2", "channels": 0})",
     R"(member "channels" must be an integer from 1 to 64)"},
    {"SinkNotObject", "recv.set", R"({"id": "rx-1", "sink": 5})", R"(member "sink" must be an object)"},
    {"SinkLatency", "recv.set", R"({"id": "rx-1", "name": "Changed", "sink": {"muted": true, "latency_ms": 1001}})",
     R"(member "sink.latency_ms" must be an integer from 0 to 1000)"},
    {"SinkGainAsText", "recv.set", R"({"id": "rx-1", "sink": {"gain_db": "loud"}})",
     R"(member "sink.gain_db" must be a number from -96 to 12)"},
    {"SinkGainTooHigh", "recv.set", R"({"id": "rx-1", "sink": {"gain_db": 12.5}})",
     R"(member "sink.gain_db" must be a number from -96 to 12)"},
    {"SinkUnknownMember", "recv.set", R"({"id": "rx-1", "sink": {"volume": 3}})", R"(unknown member "sink.volume")"},
    {"NewReceiverWithBadSink", "recv.set", R"({"id": "rx-2", "sink": {"muted": 1}})",
     R"(member "sink.muted" must be true or false)"},
    {"ClockSource", "clock.set", R"({"source": "gps"})",
     R"(member "source" must be one of "internal", "ptp", "external")"},
    {"ClockRate", "clock.set", R"({"source": "internal", "sample_rate": 12345})",
     R"(member "sample_rate" must be one of 44100, 48000, 88200, 96000, 176400, 192000)"},
    {"ClockDomain", "clock.set", R"({"source": "external", "ptp_domain": 128})",
     R"(member "ptp_domain" must be an integer from 0 to 127)"},
    {"ClockUnknownMember", "clock.set", R"({"rate": 48000})", R"(unknown member "rate")"},
    {"SourcesMissing", "recv.set-default-sources-prio", "{}", R"(member "default_sources" is missing)"},
    {"SourcesNotArray", "recv.set-default-sources-prio", R"({"default_sources": "primary"})",
     R"(member "default_sources" must be an array)"},
    {"SourcesRepeated", "recv.set-default-sources-prio", R"({"default_sources": ["a", "a"]})", sources_error},
    {"SourcesTooMany", "recv.set-default-sources-prio",
     R"({"default_sources": ["1", "2", "3", "4", "5", "6", "7", "8", "9"]})", sources_error},
    {"SourcesNotText", "recv.set-default-sources-prio", R"({"default_sources": ["a", 1]})", sources_error},
    {"SourceEmpty", "recv.set-default-sources-prio", R"({"default_sources": [""]})", sources_error},
    {"ApplicationWithoutName", "application.register", R"({"version": "2"})", R"(member "name" is missing)"},
    {"ApplicationVersionNumber", "application.register", R"({"name": "mixer", "version": 2})",
     R"(member "version" must be a string of at most 64 bytes)"},
    {"InfoReadOnly", "device-info.patch", R"({"name": "Changed", "serial": "X"})", R"(member "serial" is read-only)"},
    {"InfoReadOnlyDeleted", "device-info.patch", R"({"model": null})", R"(member "model" is read-only)"},
    {"InfoTooDeep", "device-info.patch", R"({"name": "Changed", "deep": )" + nested("{\"a\": ", "}", 8, "1") + "}",
     "device information may nest at most 8 levels"},
    {"InfoTooLarge", "device-info.patch", R"({"name": "Changed", "blob": ")" + std::string(17000, 'b') + "\"}",
     "device information would take more than 16384 bytes"},
    {"OwnerNamedInRequest", take, R"({"owner": ":1.1"})", R"(unknown member "owner")"},
    {"ReadWithUnknownMember", "device-info.get", R"({"x": 1})", R"(unknown member "x")"},
    {"ReadUnknownId", "recv.get", R"({"id": "rx-9"})", R"(no receiver "rx-9")"},
    {"RemoveUnknownId", "send.remove", R"({"id": "tx-9"})", R"(no sender "tx-9")"},
    {"Huge", "send.set", R"({"id": "tx-1", "name": ")" + std::string(1 << 20, 'h') + "\"}",
     "request is larger than 65536 bytes"},
    // Text that D-Bus cannot carry back is refused before the device takes it.
    {"NameWithAnEscapedNoncharacter", "send.set", R"({"id": "tx-1", "name": "a\ufffeb"})",
     R"(member "name" holds a character D-Bus cannot carry (the Unicode noncharacter U+FFFE))"},
    {"NewSenderWithANoncharacter", "send.set", R"({"id": "tx-9", "name": "\uFDEF"})",
     R"(member "name" holds a character D-Bus cannot carry (the Unicode noncharacter U+FDEF))"},
    {"UnknownMemberNamedWithANoncharacter", "clock.set", R"({"rate\uffff": 1})",
     R"(a member name holds a character D-Bus cannot carry (the Unicode noncharacter U+FFFF))"},
    {"DeviceInformationWithANoncharacterDeepIn", "device-info.patch", R"({"room": {"walls": ["ok", "\uDBFF\uDFFE"]}})",
     R"(member "room.walls[1]" holds a character D-Bus cannot carry (the Unicode noncharacter U+10FFFE))"},
    {"ApplicationVersionWithANoncharacter", "application.register", R"({"name": "mixer", "version": "1\ufdd0"})",
     R"(member "version" holds a character D-Bus cannot carry (the Unicode noncharacter U+FDD0))"},
    {"UnitSeparatorInARequest", "send.set", "{\"id\": \"tx\x1f\"}", "request is not JSON (line 1, column 10)"},
    {"NestedPastTheParser", "device-info.patch", R"({"deep": )" + nested("[", "]", 5000, "") + "}",
     "request nests too deeply"},
    {"NestedAndHuge", "recv.set", nested("[", "]", 600000, ""), "request is larger than 65536 bytes"},
};

// The documented maxima, each accepted (one past each is a row of bads[]).
struct Largest {
    const char *name;
    const char *op;
    std::string request;
};
void PrintTo(const Largest &row, std::ostream *os) { *os << row.name; }

const Largest largest[] = {
    {"IdOf64Characters", "send.set", R"({"id": ")" + std::string(64, 'x') + "\"}"},
    {"NameOf64Bytes", "send.set", R"({"id": "tx-1", "name": ")" + std::string(64, 'n') + "\"}"},
    {"InformationNested8Levels", "device-info.patch",
     R"({"name": "Changed", "deep": )" + nested("{\"a\": ", "}", 7, "1") + "}"},
    {"IntegerGain", "recv.set", R"({"id": "rx-1", "sink": {"gain_db": 12}})"},
    {"LowestIntegerGain", "recv.set", R"({"id": "rx-1", "sink": {"gain_db": -96}})"},
    {"Channels64", "recv.set", R"({"id": "rx-1", "channels": 64})"},
};

// A device with some state in every area, so that a change shows.
class Populated : public Model {
protected:
    void SetUp() override {
        const std::pair<const char *, const char *> steps[] = {
            {"send.set", R"({"id": "tx-1", "name": "Stage", "address": "239.69.1.1", "enabled": true})"},
            {"recv.set", R"({"id": "rx-1", "address": "239.69.1.1", "sink": {"latency_ms": 5}})"},
            {"recv.set-default-sources-prio", R"({"default_sources": ["primary"]})"},
            {"clock.set", R"({"source": "ptp"})"},
            {"application.register", R"({"name": "mixer", "version": "1.0"})"},
            {"device-info.patch", R"({"name": "Studio"})"},
        };
        for (const auto &step : steps)
            ASSERT_EQ(error_of(answer(step.first, step.second)), "<ok>") << step.second;
    }
};

class Maximum : public Populated, public ::testing::WithParamInterface<Largest> {};

TEST_P(Maximum, IsAccepted) { EXPECT_EQ(error_of(answer(GetParam().op, GetParam().request)), "<ok>"); }

INSTANTIATE_TEST_SUITE_P(Requests, Maximum, ::testing::ValuesIn(largest), row_name);

class Malformed : public Populated, public ::testing::WithParamInterface<Bad> {};

TEST_P(Malformed, IsAnsweredWithAnErrorAndChangesNothing) {
    const Bad &bad = GetParam();
    const std::string before = snapshot();
    std::string error = error_of(answer(bad.op, bad.request));
    const std::string dots = "...";
    if (bad.error.size() > dots.size() && bad.error.compare(bad.error.size() - 3, 3, dots) == 0)
        EXPECT_EQ(error.substr(0, bad.error.size() - 3), bad.error.substr(0, bad.error.size() - 3)) << error;
    else
        EXPECT_EQ(error, bad.error);
    EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Requests, Malformed, ::testing::ValuesIn(bads), row_name);

// Each handler's answer to a request it takes: a row for every operation
// (a new one's row is checked for below).
struct Taken {
    const char *op;
    const char *request;
    const char *holds; // a part of the reply
};
void PrintTo(const Taken &row, std::ostream *os) { *os << row.op; }

const Taken taken[] = {
    {"clock.set", R"({"source": "internal", "sample_rate": 96000})", R"("sample_rate": 96000)"},
    {"send.set", R"({"id": "tx-2", "name": "Booth"})", R"("created": true)"},
    {"send.get", R"({"id": "tx-1"})", R"("name": "Stage")"},
    {"send.remove", R"({"id": "tx-1"})", R"("status": "ok")"},
    {"send.get-status", R"({"id": "tx-1"})", R"("id": "tx-1")"},
    {"recv.set", R"({"id": "rx-2", "sink": {"muted": true}})", R"("muted": true)"},
    {"recv.set-default-sources-prio", R"({"default_sources": ["backup", "primary"]})", R"("backup")"},
    {"recv.get", R"({"id": "rx-1"})", R"("latency_ms": 5)"},
    {"recv.get-status", "{}", R"("rx-1")"},
    {"recv.get-sink-properties", R"({"id": "rx-1"})", R"("latency_ms": 5)"},
    {"recv.remove", R"({"id": "rx-1"})", R"("status": "ok")"},
    {"application.register", R"({"name": "recorder", "version": "2.0"})", R"("status": "ok")"},
    {"ownership.take", "{}", R"("owner": ":1.1")"},
    {"ownership.remove", "{}", R"("status": "ok")"},
    {"device-info.get", "{}", R"("name": "Studio")"},
    {"device-info.patch", R"({"room": "3"})", R"("status": "ok")"},
};

class Taking : public Populated, public ::testing::WithParamInterface<Taken> {};

TEST_P(Taking, AnswersWithSuccess) {
    const std::string reply = answer(GetParam().op, GetParam().request);
    EXPECT_EQ(error_of(reply), "<ok>") << reply;
    EXPECT_NE(reply.find(GetParam().holds), std::string::npos) << reply;
}

INSTANTIATE_TEST_SUITE_P(Handlers, Taking, ::testing::ValuesIn(taken),
                         [](const ::testing::TestParamInfo<Taken> &info) {
                             std::string name;
                             for (const char *c = info.param.op; *c; c++)
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST(Handlers, EveryOperationHasARowOfTaken) {
    for (size_t i = 0; i < standin::operation_count; i++) {
        bool found = false;
        for (const Taken &row : taken)
            found = found || strcmp(row.op, standin::operations[i].name) == 0;
        EXPECT_TRUE(found) << "tests/tools/standin/unit/device_test.cpp: taken[] has no row for "
                           << standin::operations[i].name << ", whose handler is then tested nowhere in-process";
    }
}

struct BadState {
    const char *name;
    std::string text;
    const char *reason;
};
void PrintTo(const BadState &row, std::ostream *os) { *os << row.name; }

const BadState bad_states[] = {
    {"NotAnObject", "[]", "the state is not a JSON object"},
    {"Ownership", R"({"owner": ":1.7"})", R"(unknown member "owner")"},
    {"InfoNotAnObject", R"({"info": "Studio"})", "info: must be an object"},
    // The read-only members left out keep the stand-in's values, which count
    // towards the bound: 16376 bytes as given.
    {"InfoTooLarge", R"({"info": {"serial": "X-1", "blob": ")" + std::string(16350, 'b') + "\"}}",
     "info: device information would take more than 16384 bytes"},
    {"InfoTooDeep", R"({"info": {"a": {"b": {"c": {"d": {"e": {"f": {"g": {"h": {"i": 1}}}}}}}}}})",
     "info: device information may nest at most 8 levels"},
    {"ClockRate", R"({"clock": {"sample_rate": 1}})",
     "clock: member \"sample_rate\" must be one of 44100, 48000, 88200, 96000, 176400, 192000"},
    {"SendersNotAnArray", R"({"senders": {"id": "tx-1"}})", "senders: must be an array"},
    {"SenderNotAnObject", R"({"senders": ["tx-1"]})", "senders[0]: must be an object"},
    {"SenderTwice", R"({"senders": [{"id": "tx-1"}, {"id": "tx-1"}]})", "senders[1]: listed twice"},
    {"ReceiverWithoutId", R"({"receivers": [{"name": "Desk"}]})", R"(receivers[0]: member "id" is missing)"},
    {"ReceiverSink", R"({"receivers": [{"id": "rx-1", "sink": {"gain_db": 13}}]})",
     R"(receivers[0]: member "sink.gain_db" must be a number from -96 to 12)"},
    {"SourcesRepeated", R"({"default_sources": ["a", "a"]})",
     R"(default_sources: member "default_sources" must list at most 8 distinct names of 1 to 64 bytes)"},
    {"ApplicationTwice", R"({"applications": [{"name": "mixer"}, {"name": "mixer", "version": "2"}]})",
     "applications[1]: listed twice"},
    {"ApplicationMember", R"({"applications": [{"name": "mixer", "vendor": "x"}]})",
     R"(applications[0]: unknown member "vendor")"},
    // What D-Bus cannot carry would break every reply that lists it.
    {"SenderNameWithANoncharacter", R"({"senders": [{"id": "tx-1"}, {"id": "tx-2", "name": "a\ufffeb"}]})",
     R"(senders[1]: member "name" holds a character D-Bus cannot carry (the Unicode noncharacter U+FFFE))"},
    {"InfoWithARawNoncharacter", "{\"info\": {\"room\": {\"walls\": [\"ok\", \"\xef\xb7\x90\"]}}}",
     R"(info: member "room.walls[1]" holds a character D-Bus cannot carry (the Unicode noncharacter U+FDD0))"},
    {"SourceWithANoncharacter", R"({"default_sources": ["a", "\uD83F\uDFFF"]})",
     R"(default_sources: member "default_sources[1]" holds a character D-Bus cannot carry (the Unicode )"
     R"(noncharacter U+1FFFF))"},

};

class BadStateFile : public Model, public ::testing::WithParamInterface<BadState> {};

TEST_P(BadStateFile, IsRefusedAtStartNamingTheMemberAndTheReason) {
    ASSERT_EQ(error_of(answer("send.set", R"({"id": "tx-0", "name": "Kept"})")), "<ok>");
    const std::string before = snapshot();
    json_error_t error;
    tools::json_ptr state(json_loads(GetParam().text.c_str(), JSON_DECODE_ANY | JSON_REJECT_DUPLICATES, &error));
    ASSERT_TRUE(state) << error.text;
    std::string why;
    EXPECT_FALSE(dev.load_state(state.get(), &why));
    EXPECT_EQ(why, GetParam().reason);
    EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Files, BadStateFile, ::testing::ValuesIn(bad_states), row_name);

} // namespace
