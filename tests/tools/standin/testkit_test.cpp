// quendra-standin as a test kit, seen through the library: faults on demand,
// the recording of the calls, and the device's state in and out.
#include "calls.h"
#include "fixture.h"
#include "kit.h"

#include <quendra.h>

#include <dirent.h>
#include <jansson.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quendra_test;

namespace {

// A recording line without its "ms", which must lie from `low` to `high`
// milliseconds (a failure, and the line as it was, when not).
std::string without_ms(const std::string &text, double low, double high) {
    // Text that is not JSON needs no check of its own: json_loads() gives null, looking up "ms" in
    // null gives null, and null is not a number, so the line below reports it.
    json_t *line = json_loads(text.c_str(), 0, nullptr);
    json_t *ms = json_object_get(line, "ms");
    // Both ends are allowed: with 0 and 1000, an "ms" of 0 or of 1000 passes and 1000.5 does not.
    // The type is tested first, so a string "5" fails as well.
    if (!json_is_number(ms) || json_number_value(ms) < low || json_number_value(ms) > high) {
        ADD_FAILURE() << "\"ms\" not from " << low << " to " << high << ": " << text;
        json_decref(line);
        return text;
    }
    // The elapsed time differs from run to run. With it gone, the rest can be compared with a line
    // built beforehand.
    json_object_del(line, "ms");
    char *dumped = json_dumps(line, JSON_COMPACT);
    // json_dumps() hands over a malloc'd buffer, so the text is copied before the buffer is freed.
    std::string out = dumped;
    free(dumped);
    json_decref(line);
    return out;
}

// What a blocking call is expected to give: "<ok>" for a reply reporting
// success, "!TEXT" for null with one warning containing TEXT, else exactly
// that reply.
struct Expect {
    // Called with the request below. The reply belongs to the caller, who releases it with
    // g_free().
    blocking_fn fn;
    const char *request;
    std::string outcome;
};

// Runs one row's call and judges it by the first character or the whole of `outcome`. Its ASSERT
// leaves this function only, so a loop calling it goes on to the next step after a failure.
void expect_outcome(sd_bus *bus, LogCapture &log, const Expect &e, size_t step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // The '!' branch counts log lines, so those of the earlier steps must be gone before the call.
    log.clear();
    char *reply = e.fn(bus, e.request);
    std::string text = reply ? reply : "";
    g_free(reply);
    // An empty `outcome` is allowed: index 0 of an empty std::string is the terminating NUL, so
    // such a row falls through to the exact comparison at the end.
    if (e.outcome[0] == '!') {
        EXPECT_EQ(reply, nullptr) << text;
        std::vector<LogLine> lines = log.lines();
        // Stops here unless there is exactly one line, since the next check indexes the first. A
        // second warning for one failed call counts as a failure too.
        ASSERT_EQ(lines.size(), 1u);
        // A substring is enough, so a row may give the error name alone, as
        // "!com.example.Error.All" does for two different operations, or spell out the message.
        EXPECT_NE(lines[0].message.find(e.outcome.substr(1)), std::string::npos) << lines[0].message;
    } else if (e.outcome == "<ok>") {
        EXPECT_EQ(error_of(text), "<ok>") << text;
    } else {
        EXPECT_EQ(text, e.outcome);
    }
}

struct Faulted {
    const char *name;
    std::vector<std::string> args;
    std::vector<Expect> calls;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages,
// instead of the bytes of the struct.
void PrintTo(const Faulted &row, std::ostream *os) { *os << row.name; }

// A rule naming the operation beats "*" wherever it stands. Of two rules for the same operation,
// the later one wins for the calls it covers: send.get=error, then send.get@2-2=reply, gives
// error, reply, error. A faulted call changes nothing on the device: in RangeOfCalls, send.set@2-3
// fails tx-2 and tx-3, and the list then holds tx-1 and tx-4. Error names sd-bus does not know are
// reported as -5 (EIO), while AccessDenied has its own number, -13 (EACCES).
const Faulted faulted[] = {
    {"ErrorWithAMessageHoldingColons",
     {"--fault", "send.set=error:com.example.Error.Busy:busy: try later"},
     {{com_zelvo_Quendra_Send_Set, "{}",
       "!Failed to call dbus method com.zelvo.Quendra.Netsend/Set (-5). Error: com.example.Error.Busy : busy: "
       "try later "}}},
    {"ErrorWithoutAMessageSendsItsName",
     {"--fault", "send.set=error:com.example.Error.Busy"},
     {{com_zelvo_Quendra_Send_Set, "{}",
       "!Failed to call dbus method com.zelvo.Quendra.Netsend/Set (-5). Error: com.example.Error.Busy : "
       "com.example.Error.Busy "}}},
    {"ErrorOfAWellKnownName",
     {"--fault", "clock.set=error:org.freedesktop.DBus.Error.AccessDenied:not you"},
     {{com_zelvo_Quendra_Clock_Set, "{}",
       "!Failed to call dbus method com.zelvo.Quendra.Clock/Set (-13). Error: "
       "org.freedesktop.DBus.Error.AccessDenied : not you "}}},
    {"NotAString",
     {"--fault", "recv.get=not-string"},
     {{com_zelvo_Quendra_Recv_Get, "{}", "!Failed to read dbus reply from com.zelvo.Quendra.Netrecv/Get (-6)"}}},
    {"ReplyTextSentAsItIs",
     {"--fault", "device-info.get=reply:not json at all"},
     {{com_zelvo_Quendra_DeviceInfo_Get, "{}", "not json at all"}}},
    {"EmptyReplyText", {"--fault", "device-info.get=reply:"}, {{com_zelvo_Quendra_DeviceInfo_Get, "{}", ""}}},
    {"EveryOperation",
     {"--fault", "*=error:com.example.Error.All"},
     {{com_zelvo_Quendra_Send_Get, "{}", "!com.example.Error.All"},
      {com_zelvo_Quendra_Application_Register, "{}", "!com.example.Error.All"}}},
    {"NamedOperationOverEveryGivenBefore",
     {"--fault", "*=error:com.example.Error.All", "--fault", R"(send.get=reply:{"status": "ok", "faked": 1})"},
     {{com_zelvo_Quendra_Send_Get, "{}", R"({"status": "ok", "faked": 1})"},
      {com_zelvo_Quendra_Recv_Get, "{}", "!com.example.Error.All"}}},
    {"NamedOperationOverEveryGivenAfter",
     {"--fault", R"(send.get=reply:{"status": "ok", "faked": 1})", "--fault", "*=error:com.example.Error.All"},
     {{com_zelvo_Quendra_Send_Get, "{}", R"({"status": "ok", "faked": 1})"},
      {com_zelvo_Quendra_Recv_Get, "{}", "!com.example.Error.All"}}},
    // @N counts the calls of that operation only.
    {"FromTheNthCallOn",
     {"--fault", "send.set@3=error:com.example.Error.Third"},
     {{com_zelvo_Quendra_Send_Set, R"({"id": "tx-1"})", "<ok>"},
      {com_zelvo_Quendra_Send_Get, "{}", "<ok>"},
      {com_zelvo_Quendra_Recv_Set, R"({"id": "rx-1"})", "<ok>"},
      {com_zelvo_Quendra_Send_Set, R"({"id": "tx-2"})", "<ok>"},
      {com_zelvo_Quendra_Send_Set, R"({"id": "tx-3"})", "!com.example.Error.Third"},
      {com_zelvo_Quendra_Send_Set, R"({"id": "tx-4"})", "!com.example.Error.Third"},
      {com_zelvo_Quendra_Send_Get, "{}",
       R"({"status": "ok", "senders": [{"id": "tx-1", "name": "", "address": "", "port": 5004, "channels": 2, "enabled": false}, {"id": "tx-2", "name": "", "address": "", "port": 5004, "channels": 2, "enabled": false}]})"}}},
    {"EveryFromTheNthCallCountsEachOperation",
     {"--fault", "*@2=error:com.example.Error.Second"},
     {{com_zelvo_Quendra_Send_Get, "{}", "<ok>"},
      {com_zelvo_Quendra_Recv_Get, "{}", "<ok>"},
      {com_zelvo_Quendra_Send_Get, "{}", "!com.example.Error.Second"},
      {com_zelvo_Quendra_Clock_Set, "{}", "<ok>"},
      {com_zelvo_Quendra_Recv_Get, "{}", "!com.example.Error.Second"}}},
    // @N-M: calls N to M of that operation, and no other.
    {"OneCallOnly",
     {"--fault", "send.set@2-2=error:com.example.Error.Second"},
     {{com_zelvo_Quendra_Send_Set, R"({"id": "tx-1"})", "<ok>"},
      {com_zelvo_Quendra_Send_Get, "{}", "<ok>"},
      {com_zelvo_Quendra_Send_Set, R"({"id": "tx-2"})", "!com.example.Error.Second"},
      {com_zelvo_Quendra_Send_Set, R"({"id": "tx-3"})", "<ok>"},
      {com_zelvo_Quendra_Send_Set, R"({"id": "tx-4"})", "<ok>"}}},
    {"RangeOfCalls",
     {"--fault", "send.set@2-3=error:com.example.Error.Range"},
     {{com_zelvo_Quendra_Send_Set, R"({"id": "tx-1"})", "<ok>"},
      {com_zelvo_Quendra_Send_Set, R"({"id": "tx-2"})", "!com.example.Error.Range"},
      {com_zelvo_Quendra_Recv_Set, R"({"id": "rx-1"})", "<ok>"},
      {com_zelvo_Quendra_Send_Set, R"({"id": "tx-3"})", "!com.example.Error.Range"},
      {com_zelvo_Quendra_Send_Set, R"({"id": "tx-4"})", "<ok>"},
      {com_zelvo_Quendra_Send_Get, "{}",
       R"({"status": "ok", "senders": [{"id": "tx-1", "name": "", "address": "", "port": 5004, "channels": 2, "enabled": false}, {"id": "tx-4", "name": "", "address": "", "port": 5004, "channels": 2, "enabled": false}]})"}}},
    {"OneCallOfEachOperation",
     {"--fault", "*@2-2=error:com.example.Error.Second"},
     {{com_zelvo_Quendra_Send_Get, "{}", "<ok>"},
      {com_zelvo_Quendra_Recv_Get, "{}", "<ok>"},
      {com_zelvo_Quendra_Send_Get, "{}", "!com.example.Error.Second"},
      {com_zelvo_Quendra_Recv_Get, "{}", "!com.example.Error.Second"},
      {com_zelvo_Quendra_Send_Get, "{}", "<ok>"},
      {com_zelvo_Quendra_Recv_Get, "{}", "<ok>"}}},
    {"EarlierRuleAgainAfterALaterRange",
     {"--fault", "send.get=error:com.example.Error.Always", "--fault", R"(send.get@2-2=reply:{"status": "ok"})"},
     {{com_zelvo_Quendra_Send_Get, "{}", "!com.example.Error.Always"},
      {com_zelvo_Quendra_Send_Get, "{}", R"({"status": "ok"})"},
      {com_zelvo_Quendra_Send_Get, "{}", "!com.example.Error.Always"}}},
    {"LaterRuleWinsFromItsN",
     {"--fault", "send.get=error:com.example.Error.First", "--fault", R"(send.get@3=reply:{"status": "ok"})"},
     {{com_zelvo_Quendra_Send_Get, "{}", "!com.example.Error.First"},
      {com_zelvo_Quendra_Send_Get, "{}", "!com.example.Error.First"},
      {com_zelvo_Quendra_Send_Get, "{}", R"({"status": "ok"})"},
      {com_zelvo_Quendra_Send_Get, "{}", R"({"status": "ok"})"}}},
    {"LaterRuleFromTheFirstCallHidesAnEarlierOne",
     {"--fault", "send.get@2=error:com.example.Error.Early", "--fault", "send.get=error:com.example.Error.Late"},
     {{com_zelvo_Quendra_Send_Get, "{}", "!com.example.Error.Late"},
      {com_zelvo_Quendra_Send_Get, "{}", "!com.example.Error.Late"}}},
};

// Kit is already a test fixture, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class FaultedCalls : public Kit, public ::testing::WithParamInterface<Faulted> {};

TEST_P(FaultedCalls, AreSeenAsTheLibraryReportsThem) {
    ASSERT_TRUE(restart(GetParam().args));
    for (size_t i = 0; i < GetParam().calls.size(); i++)
        expect_outcome(bus, log, GetParam().calls[i], i + 1);
}

// row_name supplies the last part of each test's name. GoogleTest requires these to be unique and
// made of letters, digits and underscores, which a new row must respect.
INSTANTIATE_TEST_SUITE_P(Rules, FaultedCalls, ::testing::ValuesIn(faulted), row_name);

// Getting a reply and judging it are separate steps: the blocking call hands over whatever string
// came, and the check then refuses a status other than "ok", a top level that is not an object,
// text that is not JSON, and empty text.
TEST_F(Kit, AReplyTextBreakingTheConventionFailsTheCheck) {
    const char *const texts[] = {R"({"status": "maybe"})", "[]", "not json", ""};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(restart({"--fault", std::string("recv.get-status=reply:") + text}));
        char *reply = com_zelvo_Quendra_Recv_Get_Status(bus, "{}");
        // An empty reply is an empty string, not null. Null is kept for calls that failed.
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(reply, text);
        // The second argument would receive the explanation; null is passed as it is not wanted
        // here.
        EXPECT_FALSE(quendra_dbus_check_call_successful(reply, nullptr));
        g_free(reply);
    }
}

TEST_F(Kit, NoReplyLeavesItToTheCallersTimeout) {
    ASSERT_TRUE(restart({"--fault", "recv.set=no-reply"}));
    const uint64_t timeout_us = 300 * 1000;
    // Must come before the call, because sd-bus settles a call's deadline when it sends it. With
    // the default the test would wait far longer.
    ASSERT_GE(sd_bus_set_method_call_timeout(bus, timeout_us), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(com_zelvo_Quendra_Recv_Set(bus, "{}"), nullptr);
    EXPECT_TRUE(ended_on_timeout(start, timeout_us));
    // -110 is ETIMEDOUT. The error is made by sd-bus on the client's side, as no message ever came
    // back.
    expect_one_line(G_LOG_LEVEL_WARNING, "Failed to call dbus method com.zelvo.Quendra.Netrecv/Set (-110). "
                                         "Error: org.freedesktop.DBus.Error.Timeout : Connection timed out ");
    // Only that operation is silent.
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Recv_Get, "{}")), "<ok>");
}

// The blocking form reports these faults by returning null and logging. The non-blocking form has
// already returned by then, so the callback itself must run, once, with null.
TEST_F(Kit, ANonBlockingCallbackGetsNullForAFault) {
    const char *const rules[] = {"send.set=error:com.example.Error.Busy", "send.set=not-string"};
    for (const char *rule : rules) {
        SCOPED_TRACE(rule);
        ASSERT_TRUE(restart({"--fault", rule}));
        // A new recorder for each rule, so the count of 1 below cannot include the callback of the
        // rule before.
        ReplyRecorder replies;
        ASSERT_GE(com_zelvo_Quendra_Send_Set_async(bus, R"({"id": "tx-1"})", record_reply, &replies), 0);
        // sd-bus runs callbacks only while the connection is processed, so the test has to drive
        // it until the reply is in.
        ASSERT_TRUE(process_until(bus, [&] { return replies.count() > 0; }));
        EXPECT_EQ(replies.count(), 1u);
        // has_text tells a null reply from an empty one, which the recorded text alone could not.
        EXPECT_FALSE(replies.last().has_text) << replies.last().text;
    }
}

TEST_F(Kit, ADelayHoldsUpNoOtherCaller) {
    const int delay_ms = 2000;
    ASSERT_TRUE(restart({"--fault", "send.set=delay:" + std::to_string(delay_ms)}));
    BusPtr other = connect_to(test_bus().address());
    ASSERT_TRUE(other);
    ReplyRecorder slow;
    // Taken before the request leaves, so the time measured can be longer than the delay but not
    // shorter, and the lower limit further down holds on a slow machine.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_GE(com_zelvo_Quendra_Send_Set_async(bus, R"({"id": "tx-1"})", record_reply, &slow), 0);
    ASSERT_GE(sd_bus_flush(bus), 0);

    // Another client's calls are answered while the first waits.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(error_of(call(other.get(), com_zelvo_Quendra_Recv_Get, "{}")), "<ok>");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(delay_ms / 2));

    ASSERT_TRUE(process_until(bus, [&] { return slow.count() > 0; }, 10000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(delay_ms));
    // A delay changes when the answer comes, not what it is: the device still carries out the
    // request.
    EXPECT_EQ(error_of(slow.last().text), "<ok>") << slow.last().text;
}

// What delayed calls may hold is bounded (16 MiB of requests): a call past
// it is answered at once, and the verbose log says why; a caller's delayed
// calls are dropped when it leaves, which frees their part of the bound.
TEST_F(Kit, DelayedCallsHoldABoundedAmountAndLetItGoWithTheirCaller) {
    const std::string recording = path("calls");
    // The delay of 60 s is longer than the waits below, so a reply that arrives during them was
    // not delayed.
    ASSERT_TRUE(restart({"--verbose", "--fault", "send.set=delay:60000", "--record", recording}));
    // 1 << 20 is 1048576 bytes, so 16 such requests come to 16777216 bytes, exactly the bound, and
    // one more passes it.
    const std::string mib(1 << 20, 'x');
    // Returns nothing because ASSERT needs a void function. A failure inside ends the filling, not
    // the test.
    auto fill = [&](sd_bus *on, ReplyRecorder &replies, int calls) {
        for (int i = 0; i < calls; i++)
            ASSERT_GE(com_zelvo_Quendra_Send_Set_async(on, mib.c_str(), record_reply, &replies), 0);
        ASSERT_GE(sd_bus_flush(on), 0);
    };
    // A client of its own, so that it can leave later while the fixture's connection stays usable.
    BusPtr first = connect_to(test_bus().address());
    ASSERT_TRUE(first);
    ReplyRecorder held;
    fill(first.get(), held, 17);
    // The 17th is past the bound: the device's answer (too large), at once.
    ASSERT_TRUE(process_until(first.get(), [&] { return held.count() > 0; }, 10000));
    // The text is not JSON either, but the size is what the answer speaks of. That shows the
    // request reached the device's ordinary handling instead of being refused by the delay.
    EXPECT_EQ(held.last().text, R"({"error": "request is larger than 65536 bytes"})");
    EXPECT_NE(standin_err.text().find("com.zelvo.Quendra.Netsend.Set from :"), std::string::npos);
    // Of the two limits it is the bytes that are used up: 16 of 4096 calls, but 16777216 of
    // 16777216 bytes.
    EXPECT_NE(standin_err.text().find(": not delayed: the delayed calls hold 16 calls and 16777216 bytes of requests, "
                                      "and may hold 4096 and 16777216\n"),
              std::string::npos)
        << standin_err.text();

    // Once the first caller has left, its calls take nothing: another's are delayed.
    first.reset();
    BusPtr second = connect_to(test_bus().address());
    ASSERT_TRUE(second);
    auto dropped = [&] {
        std::ifstream in(recording);
        std::stringstream text;
        text << in.rdbuf();
        size_t n = 0;
        for (const std::string &line : lines_of(text.str()))
            n += line.find(R"("unanswered":"caller-gone")") != std::string::npos;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms);
    while (dropped() < 16 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // 16 and not 17: the 17th call had its answer and was no longer held. Sending more before all
    // 16 are dropped would meet a bound still partly used.
    ASSERT_EQ(dropped(), 16u) << "the stand-in did not drop the calls of the caller that left";
    ReplyRecorder later;
    // Exactly the whole bound again. If even one of the first client's requests still counted, one
    // of these would be answered at once.
    fill(second.get(), later, 16);
    // Here running out of time is the expected result: 1.5 s without a reply means that all 16 are
    // being delayed.
    EXPECT_FALSE(process_until(second.get(), [&] { return later.count() > 0; }, 1500));
    EXPECT_EQ(later.count(), 0u);
    // Another operation is still answered while the bound is full.
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Get, "{}")), "<ok>");
}

TEST_F(Kit, ExitEndsTheStandInWithoutAnAnswer) {
    const std::string dump = path("state.json");
    ASSERT_TRUE(restart({"--fault", "clock.set=exit", "--dump-state", dump}));
    // Gives the device something to hold, so the dump checked at the end cannot pass by being
    // merely present.
    ASSERT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Set, R"({"id": "tx-1"})")), "<ok>");

    EXPECT_EQ(com_zelvo_Quendra_Clock_Set(bus, "{}"), nullptr);
    std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("Failed to call dbus method com.zelvo.Quendra.Clock/Set"), std::string::npos);
    // When a service drops off the bus with a call outstanding, the bus daemon answers the caller
    // with NoReply, so the call ends without waiting for a timeout.
    EXPECT_NE(lines[0].message.find("org.freedesktop.DBus.Error.NoReply"), std::string::npos) << lines[0].message;
    EXPECT_EQ(standin.stop(0), 3); // signal 0: only waits for it to end

    // The process having ended does not mean that the bus has released its name. A call made too
    // early could get another error than ServiceUnknown.
    ASSERT_TRUE(wait_until_unowned(bus, service_name));
    // The failed clock.set left its line in the log, and the next check accepts one line in all.
    log.clear();
    EXPECT_EQ(com_zelvo_Quendra_Send_Get(bus, "{}"), nullptr);
    // -113 is EHOSTUNREACH, to which sd-bus maps ServiceUnknown.
    expect_one_line(G_LOG_LEVEL_WARNING,
                    "Failed to call dbus method com.zelvo.Quendra.Netsend/Get (-113). Error: "
                    "org.freedesktop.DBus.Error.ServiceUnknown : The name com.zelvo.Quendra was not provided "
                    "by any .service files ");
    // What the device held when it went is in the dump.
    EXPECT_NE(read_file(dump).find("\"tx-1\""), std::string::npos) << read_file(dump);
}

// A restart outside --run: the stand-in leaves the bus, stays off for the
// pause and comes back on the same bus as the device starts: the --state it
// was given, no owner, nothing a delay held.
TEST_F(Kit, RestartLeavesWithoutAnAnswerAndComesBackAsTheDeviceStarts) {
    const std::string state = path("in.json"), dump = path("out.json"), record = path("calls.jsonl");
    write_file(state, R"({"senders": [{"id": "tx-1"}]})");
    ASSERT_TRUE(restart({"--state", state, "--dump-state", dump, "--record", record, "--fault",
                         "clock.set@1-1=restart:2000", "--fault", "send.set@2-2=delay:60000"}));
    const std::string fresh = snapshot(bus);
    ASSERT_EQ(error_of(call(bus, com_zelvo_Quendra_Take_Ownership, "{}")), "<ok>");
    ASSERT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Set, R"({"id": "tx-2"})")), "<ok>");
    // Held by its delay when the restart comes: it never takes effect. One
    // connection: the bus keeps the order of its calls.
    ReplyRecorder late;
    ASSERT_GE(com_zelvo_Quendra_Send_Set_async(bus, R"({"id": "tx-late"})", record_reply, &late), 0);

    log.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(com_zelvo_Quendra_Clock_Set(bus, "{}"), nullptr);
    std::vector<LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("org.freedesktop.DBus.Error.NoReply"), std::string::npos) << lines[0].message;
    // In the pause nobody owns the name.
    log.clear();
    EXPECT_EQ(com_zelvo_Quendra_Send_Get(bus, "{}"), nullptr);
    lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
        << lines[0].message;

    ASSERT_TRUE(wait_until_owned(bus, service_name));
    const auto back_after = std::chrono::steady_clock::now() - start;
    EXPECT_GE(back_after, std::chrono::milliseconds(2000));
    EXPECT_LT(back_after, std::chrono::milliseconds(wait_limit_ms));
    EXPECT_EQ(late.count(), 1u); // its answer was the disconnection
    EXPECT_EQ(snapshot(bus), fresh);
    // The ownership went with the old service: another caller takes it.
    BusPtr other = connect_to(test_bus().address());
    ASSERT_TRUE(other);
    EXPECT_EQ(error_of(call(other.get(), com_zelvo_Quendra_Take_Ownership, "{}")), "<ok>");
    EXPECT_EQ(error_of(call(other.get(), com_zelvo_Quendra_Clock_Set, "{}")), "<ok>"); // @1-1 only
    ASSERT_EQ(error_of(call(other.get(), com_zelvo_Quendra_Send_Set, R"({"id": "tx-3"})")), "<ok>");
    EXPECT_EQ(standin.stop(), 0);

    // The dump holds the state after the restart.
    const std::string dumped = read_file(dump);
    EXPECT_NE(dumped.find("\"tx-1\""), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("\"tx-3\""), std::string::npos) << dumped;
    EXPECT_EQ(dumped.find("\"tx-2\""), std::string::npos) << dumped;
    EXPECT_EQ(dumped.find("tx-late"), std::string::npos) << dumped;
    const std::string calls = read_file(record);
    EXPECT_NE(calls.find(R"("fault":"restart")"), std::string::npos) << calls;
    EXPECT_NE(calls.find(R"("unanswered":"ended")"), std::string::npos) << calls;
}

TEST_F(Kit, AStandInEndedInARestartsPauseDumpsTheDeviceAsItStarts) {
    const std::string dump = path("out.json");
    ASSERT_TRUE(restart({"--dump-state", dump, "--fault", "clock.set=restart:30000"}));
    ASSERT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Set, R"({"id": "tx-2"})")), "<ok>");
    EXPECT_EQ(com_zelvo_Quendra_Clock_Set(bus, "{}"), nullptr);
    ASSERT_TRUE(wait_until_unowned(bus, service_name));
    EXPECT_EQ(standin.stop(), 0);
    const std::string dumped = read_file(dump);
    EXPECT_NE(dumped.find("\"senders\": []"), std::string::npos) << dumped;
}

TEST_F(Kit, TheRecordingHoldsEachCallBeforeItsAnswerArrives) {
    const std::string file = path("calls.jsonl");
    // One rule for each kind of outcome. send.set has none, so its line shows an ordinary reply,
    // without a "fault" member.
    ASSERT_TRUE(restart({"--record", file, "--fault", "send.remove=error:com.example.Error.Gone:no such: thing",
                         "--fault", "recv.get=not-string", "--fault", "recv.remove=no-reply", "--fault",
                         R"(clock.set=reply:{"status": "fine"})"}));
    // recv.remove is never answered; this limits the wait for it to 200 ms.
    ASSERT_GE(sd_bus_set_method_call_timeout(bus, 200 * 1000), 0);
    // The recording names callers by their unique bus name, which is new for each connection and
    // so has to be asked for.
    const std::string me = unique_name(bus);
    // Builds the members that each expected line has in common. The caller owns the object, adds
    // the outcome to it and passes it to text_of().
    auto head = [&](const char *operation, const char *interface, const char *member, const std::string &request) {
        json_t *line = json_pack("{s:s, s:s, s:s, s:s, s:s}", "sender", me.c_str(), "operation", operation,
                                 "interface", interface, "member", member, "request", request.c_str());
        return line;
    };
    // Takes over the caller's reference and releases it, so `line` must not be used again until it
    // is assigned anew.
    auto text_of = [](json_t *line) {
        char *text = json_dumps(line, JSON_COMPACT);
        std::string out = text;
        free(text);
        json_decref(line);
        return out;
    };

    std::vector<std::string> expected;
    // Kept in a variable because the same bytes serve twice: sent to the device and expected back
    // in the line's "request", as a string and not as parsed JSON.
    const std::string set_request = R"({"id": "tx-1", "name": "pa55-w0rd"})";
    char *reply = com_zelvo_Quendra_Send_Set(bus, set_request.c_str());
    ASSERT_NE(reply, nullptr);
    json_t *line = head("send.set", "com.zelvo.Quendra.Netsend", "Set", set_request);
    // json_object_set_new() takes over the reference to the new string, so there is nothing to
    // release here.
    json_object_set_new(line, "reply", json_string(reply));
    g_free(reply);
    expected.push_back(text_of(line));
    // Read straight after the call returns, with no waiting: a line written only after the answer
    // could still be missing now.
    EXPECT_EQ(lines_of(read_file(file)).size(), 1u) << "written before the reply was sent";

    EXPECT_EQ(com_zelvo_Quendra_Send_Remove(bus, R"({"id": "tx-1"})"), nullptr);
    line = head("send.remove", "com.zelvo.Quendra.Netsend", "Remove", R"({"id": "tx-1"})");
    json_object_set_new(line, "error",
                        json_pack("{s:s, s:s}", "name", "com.example.Error.Gone", "message", "no such: thing"));
    json_object_set_new(line, "fault", json_string("error")); // a fault's error, not the device's
    expected.push_back(text_of(line));

    // The line for a reply that is no string has "fault" but neither "reply" nor "error", since
    // there is no text to record. The same goes for the silent recv.remove below.
    EXPECT_EQ(com_zelvo_Quendra_Recv_Get(bus, "{}"), nullptr);
    line = head("recv.get", "com.zelvo.Quendra.Netrecv", "Get", "{}");
    json_object_set_new(line, "fault", json_string("not-string"));
    expected.push_back(text_of(line));

    EXPECT_EQ(com_zelvo_Quendra_Recv_Remove(bus, "{\"id\": \"rx-1\"}"), nullptr);
    line = head("recv.remove", "com.zelvo.Quendra.Netrecv", "Remove", "{\"id\": \"rx-1\"}");
    json_object_set_new(line, "fault", json_string("no-reply"));
    expected.push_back(text_of(line));

    // The fault answers even a request that is not JSON, and the line keeps that request as it was
    // sent.
    EXPECT_EQ(call(bus, com_zelvo_Quendra_Clock_Set, "not json"), R"({"status": "fine"})");
    line = head("clock.set", "com.zelvo.Quendra.Clock", "Set", "not json");
    json_object_set_new(line, "reply", json_string(R"({"status": "fine"})"));
    json_object_set_new(line, "fault", json_string("reply"));
    expected.push_back(text_of(line));

    // Neither introspection nor a call of no operation is recorded.
    sd_bus_message *m = nullptr;
    // Made before the file is read for the last time, so a line wrongly written for it, or for the
    // unknown member below, would upset the count.
    EXPECT_GE(sd_bus_call_method(bus, service_name, "/com/zelvo/Quendra", "org.freedesktop.DBus.Introspectable",
                                 "Introspect", nullptr, &m, ""),
              0);
    sd_bus_message_unref(m);
    char *none = quendra_template(bus, "{}", "com.zelvo.Quendra.Netsend", "Explode");
    EXPECT_EQ(none, nullptr);
    g_free(none);

    const std::vector<std::string> lines = lines_of(read_file(file));
    // Five operations were called, so five lines are due. Equal sizes are also what lets the loop
    // index both lists.
    ASSERT_EQ(lines.size(), expected.size()) << read_file(file);
    // Compared as JSON, so the order of members and the spacing do not matter, but the order of
    // the lines does.
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(same_json(without_ms(lines[i], 0, 1000), expected[i])) << "line " << i + 1;
    // Requests and replies are recorded in full, so the file is readable and writable by its owner
    // alone.
    EXPECT_EQ(file_mode(file), 0600);
}

TEST_F(Kit, ARecordingThatLosesALineEndsTheStandInUnanswered) {
    ASSERT_TRUE(restart({"--record", "/dev/full"}));
    EXPECT_EQ(com_zelvo_Quendra_Send_Get(bus, "{}"), nullptr);
    EXPECT_EQ(standin.stop(0), 1);
    EXPECT_NE(standin_err.text().find("quendra-standin: cannot write the recording /dev/full: No space left on device\n"),
              std::string::npos)
        << standin_err.text();
}

// Gives every part of the device something to hold.
const std::pair<blocking_fn, const char *> populate[] = {
    {com_zelvo_Quendra_Send_Set, R"({"id": "tx-1", "name": "Stage", "address": "239.69.1.1", "enabled": true})"},
    {com_zelvo_Quendra_Send_Set, R"({"id": "tx-0", "port": 6000, "channels": 8})"},
    {com_zelvo_Quendra_Recv_Set, R"({"id": "rx-1", "address": "ff02::1", "sink": {"latency_ms": 5, "gain_db": -6.5, "muted": true}})"},
    {com_zelvo_Quendra_Recv_SetDefaultSourcesPrio, R"({"default_sources": ["primary", "backup"]})"},
    {com_zelvo_Quendra_Clock_Set, R"({"source": "ptp", "sample_rate": 96000, "ptp_domain": 7})"},
    {com_zelvo_Quendra_Application_Register, R"({"name": "mixer", "version": "1.0"})"},
    {com_zelvo_Quendra_Application_Register, R"({"name": "meter"})"},
    {com_zelvo_Quendra_DeviceInfo_Patch, R"({"name": null, "location": {"room": "3", "rack": [1, 2.5]}})"},
};

TEST_F(Kit, ADumpedStateLoadsBackToTheSameDevice) {
    const std::string first = path("first.json"), second = path("second.json");
    ASSERT_TRUE(restart({"--dump-state", first}));
    for (const auto &step : populate)
        ASSERT_EQ(error_of(call(bus, step.first, step.second)), "<ok>") << step.second;
    // Puts an owner into the first snapshot, so that the comparison also shows that the owner is
    // not carried over.
    ASSERT_EQ(error_of(call(bus, com_zelvo_Quendra_Take_Ownership, "{}")), "<ok>");
    const std::string before = snapshot(bus);
    // The dump is read only after this has waited for the end, when the file is complete. SIGINT
    // here and SIGTERM below both count as an orderly end with status 0.
    EXPECT_EQ(standin.stop(SIGINT), 0);
    EXPECT_EQ(file_mode(first), 0600);

    ASSERT_TRUE(start_standin({"--state", first, "--dump-state", second}));
    std::string after = snapshot(bus);
    // Ownership is not state: it belonged to a connection.
    replace_all(after, R"("owner": null)", R"("owner": ")" + unique_name(bus) + "\"");
    EXPECT_EQ(after, before);
    EXPECT_EQ(standin.stop(SIGTERM), 0);
    // Byte for byte, not merely as JSON: loading and dumping must also keep order and number
    // formats, such as -6.5 and [1, 2.5].
    EXPECT_EQ(read_file(second), read_file(first));
    EXPECT_EQ(file_mode(second), 0600);
}

// The file gives one member of the clock and three of a sender. The replies must show those
// values, with the defaults for the others, such as a sample rate of 48000.
TEST_F(Kit, AStateFileSetsWhatItNamesAndLeavesTheRestAsNew) {
    const std::string state = path("state.json");
    // "model" is accepted although the file cannot change it, because it states the value the
    // device already has; a read-only member with another value is refused, as the table of bad
    // files shows.
    write_file(state, R"({"info": {"model": "Quendra stand-in", "name": "Studio"},
                          "clock": {"source": "external"},
                          "senders": [{"id": "tx-1", "address": "10.0.0.1", "enabled": true}]})");
    ASSERT_TRUE(restart({"--state", state}));
    EXPECT_TRUE(same_json(call(bus, com_zelvo_Quendra_DeviceInfo_Get, "{}"),
                          R"({"status": "ok", "info": {"model": "Quendra stand-in", "serial": "QSI-0001", "firmware": ")" QUENDRA_VERSION R"(", "name": "Studio"},
                              "clock": {"source": "external", "sample_rate": 48000, "ptp_domain": 0},
                              "applications": [], "owner": null})"));
    // An enabled sender that has an address reports "sending", so the loaded values take effect
    // and are not merely listed.
    EXPECT_TRUE(same_json(call(bus, com_zelvo_Quendra_Send_Get_Status, "{}"),
                          R"({"status": "ok", "senders": [{"id": "tx-1", "state": "sending"}]})"));
    // Sections the file leaves out give empty lists, not missing members.
    EXPECT_TRUE(same_json(call(bus, com_zelvo_Quendra_Recv_Get, "{}"),
                          R"({"status": "ok", "receivers": [], "default_sources": []})"));
}

// A real device's identity, as its device-info.get gives it: callers still
// cannot change it, and it is dumped as it was given.
TEST_F(Kit, AStateFileGivesTheDeviceAnIdentityThatCallersCannotChange) {
    const std::string state = path("state.json"), dump = path("dump.json");
    const char info[] = R"({"model": "Zelvo X1", "serial": "ZX-0042", "firmware": "4.2.1", "name": "Hall",
                            "hardware": {"revision": null}})";
    write_file(state, std::string(R"({"info": )") + info + "}");
    ASSERT_TRUE(restart({"--state", state, "--dump-state", dump}));
    // An empty patch answers with the information as it is.
    const std::string expected = std::string(R"({"status": "ok", "info": )") + info + "}";
    EXPECT_TRUE(same_json(call(bus, com_zelvo_Quendra_DeviceInfo_Patch, "{}"), expected));
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_DeviceInfo_Patch, R"({"serial": "QSI-0001"})")),
              R"(member "serial" is read-only)");
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_DeviceInfo_Patch, R"({"firmware": null})")),
              R"(member "firmware" is read-only)");
    EXPECT_TRUE(same_json(call(bus, com_zelvo_Quendra_DeviceInfo_Patch, "{}"), expected));
    EXPECT_EQ(standin.stop(SIGTERM), 0);
    json_t *dumped = json_load_file(dump.c_str(), 0, nullptr);
    char *text = json_dumps(json_object_get(dumped, "info"), 0);
    EXPECT_TRUE(same_json(text ? text : "", info)) << (text ? text : "");
    free(text);
    json_decref(dumped);
}

struct BadState {
    const char *name;
    std::string text;
    const char *reason; // after "--state FILE: "
};
void PrintTo(const BadState &row, std::ostream *os) { *os << row.name; }

const BadState bad_states[] = {
    // The file as the stand-in reads it; what each member may hold is tested
    // in-process (unit/device_test.cpp), one row here shows it end to end.
    {"NotJson", "{", "not JSON (line 1, column 1): "},
    {"DuplicateMember", R"({"clock": {}, "clock": {}})", "not JSON (line 1, column "},
    {"SenderPort", R"({"senders": [{"id": "tx-1"}, {"id": "tx-2", "port": 0}]})",
     R"(senders[1]: member "port" must be an integer from 1 to 65535)"},
};

class BadStateFile : public Kit, public ::testing::WithParamInterface<BadState> {};

TEST_P(BadStateFile, IsRefusedAtStartNamingTheMemberAndTheReason) {
    const std::string state = path("state.json");
    write_file(state, GetParam().text);
    std::string out, err;
    // Runs the program to its end, so one that accepted the file and went on serving would not
    // pass. 64 is the status for a usage error.
    EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--address", test_bus().address(), "--state", state}, &out, &err),
              64);
    const std::string expected = "quendra-standin: --state " + state + ": " + GetParam().reason;
    // Compares just the beginning, as `reason` may be cut short. A shorter message is no problem:
    // substr() then gives all of it.
    EXPECT_EQ(err.substr(0, expected.size()), expected) << err;
    // One line break means one message: the first fault found is reported, with no usage text or
    // later faults after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(Files, BadStateFile, ::testing::ValuesIn(bad_states), row_name);

// Uses a bus of its own instead of the fixture's, because the test kills the daemon and other
// tests share the one from test_bus().
TEST(KitBus, LosingTheBusStillDumpsTheState) {
    // A writable array, as mkdtemp() replaces the X's in place; `dir` holds the real path
    // afterwards.
    char dir[] = "/tmp/quendra-kit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string dump = std::string(dir) + "/state.json";
    PrivateBus own;
    ASSERT_TRUE(own.start());
    ChildProcess standin;
    ASSERT_TRUE(standin.start({QUENDRA_STANDIN_PROGRAM, "--address", own.address(), "--dump-state", dump}));
    {
        BusPtr client = connect_to(own.address());
        ASSERT_TRUE(client);
        ASSERT_EQ(error_of(call(client.get(), com_zelvo_Quendra_Send_Set, R"({"id": "tx-9"})")), "<ok>");
    }
    own.kill_daemon();
    EXPECT_EQ(standin.stop(0), 1);
    EXPECT_NE(read_file(dump).find("\"tx-9\""), std::string::npos) << read_file(dump);
    EXPECT_EQ(file_mode(dump), 0600);
    // rmdir() removes only an empty directory, so the dump goes first.
    unlink(dump.c_str());
    rmdir(dir);
}

} // namespace
