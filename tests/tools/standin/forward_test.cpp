// quendra-standin in front of a device: another stand-in, started from a
// state file so that its answers are not a fresh model's, plays the device on
// a bus of its own, and the stand-in under test forwards to it.
#include "calls.h"
#include "expected_operations.h"
#include "forwarding.h"
#include "kit.h"
#include "reply_verdicts.h"
#include "ssh_standin.h"

#include <dirent.h>
#include <jansson.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace quendra_test {
namespace {

// Whether --run can work here: it makes the stand-in the reaper of COMMAND's
// orphans, which qemu's user mode (the arm64 suite) refuses, to this test
// process too.
bool runs_can_reap() {
    // Setting the attribute is itself the probe: where it is refused, the --run tests are skipped.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
        return false;
    // Clears the attribute again, or this test process would go on adopting orphans of its
    // descendants.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    return true;
}

// "Bench device" is the mark the tests look for to tell the device's answers from a fresh model's,
// and tx-9 is the id that the request in ForwardedOperation names.
const char device_state[] = R"({"info": {"model": "Quendra stand-in", "name": "Bench device"},
                                 "senders": [{"id": "tx-9", "address": "10.0.0.9", "enabled": true}]})";

// The device on a bus of its own for the whole binary, a fresh one for each
// test, recording what it is asked; the fixture's stand-in forwards to it.
class Forwarding : public Kit {
protected:
    // A function-local static is built on first use and then shared by every suite derived from
    // this fixture, so a test that breaks the bus has to bring it back for the next one.
    static PrivateBus &device_bus() {
        static PrivateBus bus;
        return bus;
    }
    // This runs once for each derived suite, while the bus is shared by them all: only the first
    // suite finds an empty address and starts it.
    static void SetUpTestSuite() { ASSERT_TRUE(device_bus().address().empty() ? device_bus().start() : true); }

    void SetUp() override {
        // mkdtemp writes the chosen name over the Xs, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/quendra-device-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        device_dir_ = dir;
        write_file(device_file("state.json"), device_state);
        ASSERT_TRUE(start_device(device_args()));
        Kit::SetUp();
        // A failed ASSERT inside Kit::SetUp returns from that function only, so it has to be
        // looked for here before going on.
        if (HasFatalFailure())
            return;
        device_client = connect_to(device_bus().address());
        ASSERT_NE(device_client, nullptr);
    }
    void TearDown() override {
        Kit::TearDown();
        device_client.reset();
        // Some tests stop the device themselves, to leave its bus without an owner or to check its
        // exit status. The clean exit is demanded only of a device that is still there.
        if (device.pid() > 0) {
            EXPECT_EQ(device.stop(), 0);
        }
        if (HasFailure())
            fprintf(stderr, "the device wrote on stderr:\n%s", device_err.text().c_str());
        // rmdir removes only an empty directory, so both files go first. A file that was never
        // written just makes its unlink fail, which is ignored.
        for (const char *name : {"state.json", "record.jsonl"})
            unlink(device_file(name).c_str());
        rmdir(device_dir_.c_str());
    }

    std::vector<std::string> standin_args() const override {
        if (!forward_to_.empty())
            return forward_to_;
        return {"--forward-address", device_bus().address()};
    }
    // The device's options besides its bus, state file and recording.
    virtual std::vector<std::string> device_args() const { return {}; }

    // Each start passes the same state and recording files. Options from extra come last, after
    // the fixed ones.
    bool start_device(const std::vector<std::string> &extra) {
        device.stop();
        std::vector<std::string> argv = {QUENDRA_STANDIN_PROGRAM, "--address", device_bus().address(), "--state",
                                         device_file("state.json"), "--record", device_file("record.jsonl")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // The child inherits the stderr in force at the moment it is started, so the redirection
        // covers just the start. The test's own stderr is back right after it, and what the device
        // writes is kept for the report in TearDown.
        device_err.redirect();
        const bool started = device.start(argv);
        device_err.restore();
        return started;
    }
    std::string device_file(const char *name) const { return device_dir_ + "/" + name; }
    // The lines the device recorded.
    std::vector<std::string> device_calls() const { return lines_of(read_file(device_file("record.jsonl"))); }

    ChildProcess device;
    StderrFile device_err;
    BusPtr device_client; // a client of the device's own bus
    std::string device_dir_;
    std::vector<std::string> forward_to_; // in place of --forward-address and the device's bus
};

// The device answers every operation's first call and fails the second with
// an error whose message holds what a message may hold.
class ForwardedOperation : public Forwarding, public ::testing::WithParamInterface<ExpectedOperation> {
protected:
    std::vector<std::string> device_args() const override {
        // The fault reads as: any operation, its second call, an error with this name, then the
        // message. The message has a colon of its own after "busy", quotes, a two-byte UTF-8
        // letter and a backslash followed by n, which is not a line break. All of it has to arrive
        // unchanged.
        return {"--fault", "*@2=error:com.example.Error.Busy:busy: try \"again\" \xc3\xbc \\n later"};
    }
};

TEST_P(ForwardedOperation, ReplyAndErrorArriveAsTheDeviceSentThem) {
    const ExpectedOperation &op = GetParam();
    // Spacing, order and escapes a parse and dump would change.
    const std::string request = "{ \"id\" :\"tx-9\",\n\t\"name\": \"Desk \\u00e9\", \"prio\": 1.50 }";
    const CallResult first = call_raw(bus, op, request);
    ASSERT_FALSE(first.is_error) << first.name << ": " << first.text;
    std::vector<std::string> seen = device_calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(string_member(seen[0], "request"), request);
    EXPECT_EQ(string_member(seen[0], "operation"), op.name);
    EXPECT_EQ(string_member(seen[0], "reply"), first.text);
    // The device saw a connection of the forwarder's, not the caller.
    EXPECT_NE(string_member(seen[0], "sender"), unique_name(bus));

    const CallResult second = call_raw(bus, op, "{}");
    EXPECT_TRUE(second.is_error);
    EXPECT_EQ(second.name, "com.example.Error.Busy");
    EXPECT_EQ(second.text, "busy: try \"again\" \xc3\xbc \\n later");
    EXPECT_EQ(device_calls().size(), 2u);
}

// Gives one test per entry of expected_operations, so a new entry in that table is covered here
// with no further change.
INSTANTIATE_TEST_SUITE_P(Operations, ForwardedOperation, ::testing::ValuesIn(expected_operations), operation_name);

TEST_F(Forwarding, TheDeviceAnswersNotAFreshModel) {
    const CallResult info = call_raw(bus, "com.zelvo.Quendra", "GetDeviceInfo", "{}");
    EXPECT_NE(info.text.find("\"Bench device\""), std::string::npos) << info.text;
    EXPECT_EQ(info.text, call_raw(device_client.get(), "com.zelvo.Quendra", "GetDeviceInfo", "{}").text);
}

TEST_F(Forwarding, OnlyTheOperationsGoThrough) {
    // Each of the first three rows spoils one part of a valid call, in turn the member, the
    // interface and the path, so that a failure points to the check that let it through.
    struct {
        const char *path, *interface, *member;
        const char *error; // what the stand-in answers itself; null: a reply
    } others[] = {
        {"/com/zelvo/Quendra", "com.zelvo.Quendra", "NoSuchMember", "org.freedesktop.DBus.Error.UnknownMethod"},
        {"/com/zelvo/Quendra", "com.zelvo.Quendra.Other", "Get", "org.freedesktop.DBus.Error.UnknownMethod"},
        {"/com/zelvo/Other", "com.zelvo.Quendra", "GetDeviceInfo", "org.freedesktop.DBus.Error.UnknownObject"},
        {"/com/zelvo/Quendra", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr},
    };
    for (const auto &other : others) {
        SCOPED_TRACE(other.member);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        // Introspect takes no argument, hence the empty signature. The other rows send a string as
        // a real operation would, so it is the name or path, not the argument, that gets them
        // refused.
        const bool is_introspection = other.error == nullptr;
        const int r = is_introspection ? sd_bus_call_method(bus, service_name, other.path, other.interface,
                                                            other.member, &error, &reply, "")
                                       : sd_bus_call_method(bus, service_name, other.path, other.interface,
                                                            other.member, &error, &reply, "s", "{}");
        if (is_introspection)
            EXPECT_GE(r, 0) << error.message;
        else
            EXPECT_STREQ(error.name, other.error);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
    EXPECT_EQ(device_calls(), std::vector<std::string>{});
}

TEST_F(Forwarding, TwoCallersStayTwoOwnersAndOneThatLeavesReleasesTheDevice) {
    BusPtr first = connect_to(test_bus().address()), second = connect_to(test_bus().address());
    ASSERT_TRUE(first && second);
    ASSERT_EQ(string_member(call_raw(first.get(), "com.zelvo.Quendra", "TakeOwnership", "{}").text, "status"), "ok");
    const std::string owner = owner_of(device_client.get());
    EXPECT_NE(owner, "");
    EXPECT_NE(owner, unique_name(first.get()));
    // The second caller is someone else to the device: it is refused a change.
    const CallResult refused = call_raw(second.get(), "com.zelvo.Quendra", "TakeOwnership", "{}");
    EXPECT_EQ(string_member(refused.text, "error"), "device is owned by " + owner) << refused.text;
    EXPECT_EQ(owner_of(second.get()), owner);

    first.reset();
    EXPECT_TRUE(process_until(device_client.get(), [&] { return owner_of(device_client.get()).empty(); }))
        << "the device is still owned by " << owner;
    EXPECT_EQ(string_member(call_raw(second.get(), "com.zelvo.Quendra", "TakeOwnership", "{}").text, "status"),
              "ok");
    const std::string new_owner = owner_of(device_client.get());
    EXPECT_NE(new_owner, owner);
    EXPECT_NE(new_owner, "");
}

// A recording of one send.get of tx-9, with an answer the device would never give.
const char recorded_get[] =
    R"({"sender": ":1.5", "operation": "send.get", "interface": "com.zelvo.Quendra.Netsend", "member": "Get", )"
    R"("request": "{\"id\": \"tx-9\"}", "ms": 0.5, )"
    R"("reply": "{\"status\": \"ok\", \"sender\": {\"id\": \"tx-9\", \"name\": \"from the recording\"}}"})"
    "\n";

TEST_F(Forwarding, BesideAReplayAnswersWhatTheRecordingHoldsAndForwardsAndRecordsTheRest) {
    const std::string cassette = path("cassette.jsonl");
    write_file(cassette, recorded_get);
    // The recipe's later run: --record names the --replay file, which grows by the new calls.
    ASSERT_TRUE(restart({"--replay", cassette, "--record", cassette}));
    const std::string get = R"({"id": "tx-9"})";
    const CallResult replayed = call_raw(bus, "com.zelvo.Quendra.Netsend", "Get", get);
    EXPECT_NE(replayed.text.find("from the recording"), std::string::npos) << replayed.text;
    EXPECT_EQ(device_calls(), std::vector<std::string>{});
    // The recorded call is used up: the same call again, and another, go to the device.
    const CallResult again = call_raw(bus, "com.zelvo.Quendra.Netsend", "Get", get);
    EXPECT_NE(again.text.find("\"10.0.0.9\""), std::string::npos) << again.name << again.text;
    const CallResult other = call_raw(bus, "com.zelvo.Quendra", "GetDeviceInfo", "{}");
    EXPECT_NE(other.text.find("\"Bench device\""), std::string::npos) << other.name << other.text;
    const std::vector<std::string> seen = device_calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(standin.stop(), 0) << standin_err.text();

    const std::vector<std::string> lines = lines_of(read_file(cassette));
    ASSERT_EQ(lines.size(), 3u) << read_file(cassette);
    EXPECT_EQ(lines[0] + "\n", recorded_get);
    for (size_t i = 1; i < 3; i++) {
        EXPECT_EQ(string_member(lines[i], "request"), string_member(seen[i - 1], "request"));
        EXPECT_EQ(string_member(lines[i], "reply"), string_member(seen[i - 1], "reply"));
        EXPECT_EQ(string_member(lines[i], "upstream_sender"), string_member(seen[i - 1], "sender"));
    }
    EXPECT_EQ(standin_err.text().find("never replayed"), std::string::npos) << standin_err.text();
}

TEST_F(Forwarding, BesideAReplayACallerGoneBeforeTheRecordedTimeAddsNoLine) {
    const std::string cassette = path("cassette.jsonl");
    std::string slow = recorded_get;
    replace_all(slow, "\"ms\": 0.5", "\"ms\": 60000.0");
    write_file(cassette, slow);
    ASSERT_TRUE(restart({"--replay", cassette, "--replay-timing", "--record", cassette}));
    BusPtr caller = connect_to(test_bus().address());
    ASSERT_TRUE(caller);
    ASSERT_GE(sd_bus_call_method_async(caller.get(), nullptr, service_name, "/com/zelvo/Quendra",
                                       "com.zelvo.Quendra.Netsend", "Get", nullptr, nullptr, "s", R"({"id": "tx-9"})"),
              0);
    ASSERT_TRUE(wait_until_dispatched(caller.get())); // the stand-in holds the call for its recorded time
    const std::string name = unique_name(caller.get());
    caller.reset();
    ASSERT_TRUE(wait_until_unowned(bus, name));
    // Sent after the bus told of the leaving, so the stand-in has seen it by then.
    const CallResult forwarded = call_raw(bus, "com.zelvo.Quendra", "GetDeviceInfo", "{}");
    EXPECT_NE(forwarded.text.find("\"Bench device\""), std::string::npos) << forwarded.name << forwarded.text;
    EXPECT_EQ(standin.stop(), 0) << standin_err.text();
    const std::vector<std::string> lines = lines_of(read_file(cassette));
    ASSERT_EQ(lines.size(), 2u) << read_file(cassette);
    EXPECT_EQ(lines[0] + "\n", slow);
    EXPECT_EQ(string_member(lines[1], "operation"), "device-info.get");
}

TEST_F(Forwarding, BesideAStrictReplayStillFailsOnARecordedCallThatNeverCame) {
    const std::string cassette = path("cassette.jsonl");
    write_file(cassette, recorded_get);
    ASSERT_TRUE(restart({"--replay", cassette, "--replay-strict"}));
    const CallResult forwarded = call_raw(bus, "com.zelvo.Quendra", "GetDeviceInfo", "{}");
    EXPECT_NE(forwarded.text.find("\"Bench device\""), std::string::npos) << forwarded.name << forwarded.text;
    EXPECT_EQ(standin.stop(), 1);
    EXPECT_EQ(standin_err.text(),
              "quendra-standin: --replay " + cassette + ": 1 recorded call was never replayed: line 1\n");
}

TEST_F(Forwarding, ARecordingKeepsTheNameTheDeviceSawAndAgreesWithTheModel) {
    const std::string recording = path("forwarded.jsonl");
    ASSERT_TRUE(restart({"--record", recording}));
    BusPtr caller = connect_to(test_bus().address());
    ASSERT_TRUE(caller);
    call_raw(caller.get(), "com.zelvo.Quendra", "TakeOwnership", "{}");
    call_raw(caller.get(), "com.zelvo.Quendra.Netsend", "Set", "{\"id\": \"tx-2\", \"port\": 5006}");
    // The name has to be read before the connection is closed on the next line; the recorded
    // senders are checked against it later.
    const std::string caller_name = unique_name(caller.get());
    caller.reset();
    // The device writes its owner's leaving too.
    EXPECT_TRUE(process_until(bus, [&] { return lines_of(read_file(recording)).size() == 3 && device_calls().size() == 3; }));
    // Three lines are expected on each side: TakeOwnership, Set, and the leaving of the owner. The
    // wait above makes sure that the last one has been written to both files.
    const std::vector<std::string> lines = lines_of(read_file(recording)), seen = device_calls();
    ASSERT_EQ(lines.size(), 3u);
    ASSERT_EQ(seen.size(), 3u);
    // The line for the leaving is the same text in both files, so it carries the name known to the
    // device and not the caller's.
    EXPECT_EQ(lines[2], seen[2]);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(string_member(lines[i], "sender"), caller_name);
        EXPECT_EQ(string_member(lines[i], "upstream_sender"), string_member(seen[i], "sender"));
        EXPECT_EQ(string_member(lines[i], "reply"), string_member(seen[i], "reply"));
    }
    EXPECT_EQ(string_member(lines[2], "left"), string_member(seen[0], "sender"));

    // The model, from the device's state, answers every call as the device did.
    std::string out, err;
    // The comparison starts from the state file the device was started with. A fresh model would
    // lack its name and its tx-9 sender.
    EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--compare", recording, "--state", device_file("state.json")},
                          &out, &err),
              0)
        << out << err;
    // The file has three lines but only two calls: the line for the leaving is not counted, not
    // even as skipped.
    EXPECT_EQ(out, "calls compared: 2, agreeing: 2, differing: 0, skipped: 0\n");
}

// A device whose recv.get answers with an integer, not the reply string.
class IntegerDevice : public Forwarding {
protected:
    std::vector<std::string> device_args() const override { return {"--fault", "recv.get=not-string"}; }
};

TEST_F(IntegerDevice, AReplyThatIsNotOneStringIsPassedOnAndRecordedAsSent) {
    const std::string recording = path("forwarded.jsonl");
    ASSERT_TRUE(restart({"--record", recording}));
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int32_t value = -1;
    EXPECT_GE(sd_bus_call_method(bus, service_name, "/com/zelvo/Quendra", "com.zelvo.Quendra.Netrecv", "Get", &error,
                                 &reply, "s", "{}"),
              0)
        << error.name;
    EXPECT_STREQ(sd_bus_message_get_signature(reply, true), "i");
    EXPECT_GE(sd_bus_message_read(reply, "i", &value), 0);
    EXPECT_EQ(value, 0);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    const std::vector<std::string> lines = lines_of(read_file(recording));
    ASSERT_EQ(lines.size(), 1u);
    json_t *line = json_loads(lines[0].c_str(), 0, nullptr);
    EXPECT_STREQ(json_string_value(json_object_get(line, "signature")), "i") << lines[0];
    EXPECT_EQ(json_integer_value(json_array_get(json_object_get(line, "values"), 0)), 0) << lines[0];
    EXPECT_EQ(json_array_size(json_object_get(line, "values")), 1u) << lines[0];
    json_decref(line);
    EXPECT_EQ(string_member(call_raw(bus, "com.zelvo.Quendra.Netrecv", "GetStatus", "{}").text, "status"), "ok");
}

// The device answers recv.get with the row's reply; the forwarder's
// --verbose line judges it as the library does.
class ForwardVerdict : public Forwarding, public ::testing::WithParamInterface<ReplyVerdict> {
protected:
    std::vector<std::string> device_args() const override {
        return {"--fault", std::string("recv.get=reply:") + GetParam().reply};
    }
};

TEST_P(ForwardVerdict, TheVerboseLineJudgesTheDevicesReplyAsTheLibraryDoes) {
    ASSERT_TRUE(restart({"--verbose"}));
    const CallResult got = call_raw(bus, "com.zelvo.Quendra.Netrecv", "Get", "{}");
    EXPECT_FALSE(got.is_error) << got.name;
    EXPECT_EQ(got.text, GetParam().reply);
    EXPECT_EQ(standin.stop(), 0);
    const std::string err = standin_err.text();
    EXPECT_NE(err.find("recv.get from " + unique_name(bus) + ": " + GetParam().verdict + "\n"), std::string::npos)
        << err;
}

INSTANTIATE_TEST_SUITE_P(Replies, ForwardVerdict, ::testing::ValuesIn(reply_verdicts), row_name);

// The device holds recv.get for two seconds and answers the rest at once.
class SlowDevice : public Forwarding {
protected:
    std::vector<std::string> device_args() const override { return {"--fault", "recv.get=delay:2000"}; }
};

// A caller takes ownership, sends recv.get, which the device holds for 2 s,
// and leaves once the device has the call; the lines of the forwarder's
// recording once it holds the two calls' and the one of its connection to
// the device leaving.
class CallerLeaves : public SlowDevice {
protected:
    std::vector<std::string> leave_during_a_call(const std::string &recording) {
        BusPtr caller = connect_to(test_bus().address());
        CallMonitor at_device;
        EXPECT_TRUE(caller && at_device.start(device_bus().address(), "Get"));
        if (!caller)
            return {};
        EXPECT_FALSE(call_raw(caller.get(), "com.zelvo.Quendra", "TakeOwnership", "{}").is_error);
        std::vector<std::string> answers;
        EXPECT_GE(sd_bus_call_method_async(caller.get(), nullptr, service_name, "/com/zelvo/Quendra",
                                           "com.zelvo.Quendra.Netrecv", "Get", on_reply, &answers, "s", "{}"),
                  0);
        EXPECT_GE(sd_bus_flush(caller.get()), 0);
        EXPECT_TRUE(process_until(at_device.bus(), [&] { return at_device.seen() > 0; }));
        caller_name = unique_name(caller.get());
        caller.reset();
        std::vector<std::string> lines;
        EXPECT_TRUE(process_until(bus, [&] { return (lines = lines_of(read_file(recording))).size() >= 3; }));
        return lines;
    }
    static bool caller_gone(const std::string &line) {
        json_t *doc = json_loads(line.c_str(), 0, nullptr);
        const bool gone = json_is_true(json_object_get(doc, "caller_gone"));
        json_decref(doc);
        return gone;
    }
    std::string caller_name;
};

TEST_F(CallerLeaves, TheDevicesAnswerIsRecordedAsComingAfterTheCallerHadGone) {
    const std::string recording = path("forwarded.jsonl");
    ASSERT_TRUE(restart({"--record", recording}));
    const std::vector<std::string> lines = leave_during_a_call(recording);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(string_member(lines[1], "sender"), caller_name);
    EXPECT_TRUE(caller_gone(lines[1])) << lines[1];
    EXPECT_FALSE(caller_gone(lines[0])) << lines[0];
    EXPECT_EQ(string_member(lines[1], "unanswered"), "") << lines[1];
    // The device ran it and answered, and only then saw the connection go.
    const std::vector<std::string> seen = device_calls();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NE(string_member(seen[1], "reply"), "");
    EXPECT_EQ(string_member(lines[1], "reply"), string_member(seen[1], "reply"));
    EXPECT_EQ(string_member(lines[2], "left"), string_member(seen[1], "sender"));
    EXPECT_EQ(string_member(seen[2], "left"), string_member(seen[1], "sender"));
}

TEST_F(CallerLeaves, ACallTheDeviceNeverAnsweredStaysUnanswered) {
    const std::string recording = path("forwarded.jsonl");
    ASSERT_TRUE(restart({"--record", recording, "--forward-timeout", "1"}));
    const std::vector<std::string> lines = leave_during_a_call(recording);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(string_member(lines[1], "unanswered"), "caller-gone") << lines[1];
    EXPECT_FALSE(caller_gone(lines[1])) << lines[1];
    EXPECT_NE(string_member(lines[2], "left"), "");
}

TEST_F(CallerLeaves, ACallHeldByADelayFaultNeverReachesTheDeviceAndStaysUnanswered) {
    const std::string recording = path("forwarded.jsonl");
    ASSERT_TRUE(restart({"--record", recording, "--fault", "recv.get-status=delay:60000"}));
    BusPtr caller = connect_to(test_bus().address());
    ASSERT_TRUE(caller);
    std::vector<std::string> answers;
    ASSERT_GE(sd_bus_call_method_async(caller.get(), nullptr, service_name, "/com/zelvo/Quendra",
                                       "com.zelvo.Quendra.Netrecv", "GetStatus", on_reply, &answers, "s", "{}"),
              0);
    ASSERT_TRUE(wait_until_dispatched(caller.get()));
    caller.reset();
    std::vector<std::string> lines;
    EXPECT_TRUE(process_until(bus, [&] { return !(lines = lines_of(read_file(recording))).empty(); }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(string_member(lines[0], "unanswered"), "caller-gone") << lines[0];
    EXPECT_TRUE(device_calls().empty());
}

TEST_F(SlowDevice, ASlowCallHoldsUpNoOtherCaller) {
    BusPtr slow = connect_to(test_bus().address());
    ASSERT_TRUE(slow);
    std::vector<std::string> slow_answers;
    const auto start = Clock::now();
    ASSERT_GE(sd_bus_call_method_async(slow.get(), nullptr, service_name, "/com/zelvo/Quendra",
                                       "com.zelvo.Quendra.Netrecv", "Get", on_reply, &slow_answers, "s", "{}"),
              0);
    ASSERT_GE(sd_bus_flush(slow.get()), 0);
    const CallResult status = call_raw(bus, "com.zelvo.Quendra.Netrecv", "GetStatus", "{}");
    EXPECT_EQ(string_member(status.text, "status"), "ok") << status.name;
    EXPECT_LT(elapsed_ms(start), 1500);
    EXPECT_TRUE(slow_answers.empty());
    EXPECT_TRUE(process_until(slow.get(), [&] { return !slow_answers.empty(); }, 10000));
    EXPECT_GE(elapsed_ms(start), 2000);
    ASSERT_EQ(slow_answers.size(), 1u);
    EXPECT_EQ(string_member(slow_answers[0], "status"), "ok");
}

// All forty calls are sent without waiting for a reply, so many can be under way at once. Set and
// Get alternate so that the order has to hold across operations and not just within one.
TEST_F(Forwarding, OneCallersCallsReachTheDeviceInTheOrderSent) {
    std::vector<std::string> answers;
    const int calls = 40;
    for (int i = 0; i < calls; i++) {
        const std::string request = "{\"id\": \"tx-" + std::to_string(i) + "\"}";
        ASSERT_GE(sd_bus_call_method_async(bus, nullptr, service_name, "/com/zelvo/Quendra",
                                           "com.zelvo.Quendra.Netsend", i % 2 ? "Get" : "Set", on_reply, &answers,
                                           "s", request.c_str()),
                  0);
    }
    // The device's recording is read only after every reply has come, as it could be incomplete
    // before. The order of the replies is not checked.
    ASSERT_TRUE(process_until(bus, [&] { return answers.size() == calls; }));
    const std::vector<std::string> seen = device_calls();
    ASSERT_EQ(seen.size(), static_cast<size_t>(calls));
    for (int i = 0; i < calls; i++)
        EXPECT_EQ(string_member(seen[i], "request"), "{\"id\": \"tx-" + std::to_string(i) + "\"}");
}

struct TimeoutCase {
    const char *name;
    const char *value; // --forward-timeout's
    // The same time-out in milliseconds, used as the lower bound of the time measured.
    long ms;
};

// googletest prints a parameter through this function when it finds one. Without it, the struct
// would be shown as raw bytes.
void PrintTo(const TimeoutCase &c, std::ostream *os) { *os << c.name; }

// Takes over the device that holds recv.get for two seconds, which is longer than each time-out in
// the table, so the time-out always comes first.
class ForwardTimeout : public SlowDevice, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ForwardTimeout, ACallTheDeviceHoldsTooLongGetsTheErrorItEndedWith) {
    ASSERT_TRUE(restart({"--forward-timeout", GetParam().value}));
    const auto start = Clock::now();
    const CallResult a = call_raw(bus, "com.zelvo.Quendra.Netrecv", "Get", "{}");
    const long took = elapsed_ms(start);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.name, "org.freedesktop.DBus.Error.NoReply");
    EXPECT_EQ(a.text, "Method call timed out");
    EXPECT_GE(took, GetParam().ms);
    EXPECT_LT(took, GetParam().ms + 1200);
}

const TimeoutCase timeouts[] = {
    {"WholeSeconds", "1", 1000},
    {"FractionalSeconds", "0.4", 400},
    {"Milliseconds", "600ms", 600},
};

INSTANTIATE_TEST_SUITE_P(Values, ForwardTimeout, ::testing::ValuesIn(timeouts), row_name);

TEST_F(Forwarding, ACallerBeyondTheCapGetsAClearErrorUntilAConnectionFrees) {
    ASSERT_TRUE(restart({"--forward-connections", "1"}));
    BusPtr first = connect_to(test_bus().address()), second = connect_to(test_bus().address());
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(call_raw(first.get(), "com.zelvo.Quendra", "GetDeviceInfo", "{}").is_error);
    const CallResult refused = call_raw(second.get(), "com.zelvo.Quendra", "GetDeviceInfo", "{}");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.name, "org.libquendra.Standin.Error.TooManyCallers");
    EXPECT_EQ(refused.text, "the stand-in has as many connections to the device as it may open (1): try again "
                            "once another caller has left");
    EXPECT_EQ(standin_err.text(), "quendra-standin: refused a call of " + unique_name(second.get()) +
                                      ": every connection to the device is taken (--forward-connections 1)\n");
    EXPECT_EQ(device_calls().size(), 1u);

    first.reset();
    EXPECT_TRUE(process_until(second.get(), [&] {
        return !call_raw(second.get(), "com.zelvo.Quendra", "GetDeviceInfo", "{}").is_error;
    }));
}

// The stand-in's lines that count what it refused besides its first line:
// "N more calls refused: `why`". -1 when a line is of another form.
long counted_refusals(const std::vector<std::string> &lines, const std::string &why) {
    long count = 0;
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string prefix = "quendra-standin: ";
        char *end = nullptr;
        const long n = lines[i].rfind(prefix, 0) == 0 ? strtol(lines[i].c_str() + prefix.size(), &end, 10) : 0;
        if (n <= 0 || std::string(end) != (n == 1 ? " more call refused: " : " more calls refused: ") + why)
            return -1;
        count += n;
    }
    return count;
}

TEST_F(Forwarding, CallsRefusedForWantOfAConnectionAreSaidOnceASecondWithTheirCount) {
    ASSERT_TRUE(restart({"--forward-connections", "1"}));
    BusPtr first = connect_to(test_bus().address()), second = connect_to(test_bus().address());
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(call_raw(first.get(), "com.zelvo.Quendra", "GetDeviceInfo", "{}").is_error);
    const auto start = Clock::now();
    std::vector<std::string> answers;
    const size_t calls = 5000;
    for (size_t i = 0; i < calls; i++)
        ASSERT_GE(sd_bus_call_method_async(second.get(), nullptr, service_name, "/com/zelvo/Quendra",
                                           "com.zelvo.Quendra.Netrecv", "GetStatus", on_reply, &answers, "s", "{}"),
                  0);
    ASSERT_TRUE(process_until(second.get(), [&] { return answers.size() == calls; }));
    EXPECT_EQ(answers, std::vector<std::string>(calls, "org.libquendra.Standin.Error.TooManyCallers"));
    const std::string why = "every connection to the device is taken (--forward-connections 1)";
    std::vector<std::string> lines;
    EXPECT_TRUE(process_until(second.get(), [&] {
        lines = lines_of(standin_err.text());
        return counted_refusals(lines, why) == static_cast<long>(calls) - 1;
    })) << standin_err.text();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "quendra-standin: refused a call of " + unique_name(second.get()) + ": " + why);
    // A line a second at most, the first at once.
    EXPECT_LE(static_cast<long>(lines.size()), 2 + elapsed_ms(start) / 1000) << standin_err.text();
}

// The device holds recv.get longer than a test runs.
class HoldingDevice : public Forwarding {
protected:
    std::vector<std::string> device_args() const override { return {"--fault", "recv.get=delay:60000"}; }
};

// Callers send calls of recv.get the device holds, each caller its calls in
// turn; then three calls more go past a cap, from the last caller or from
// another.
struct CapCase {
    const char *name;
    int callers;
    size_t calls;      // of each caller
    size_t bytes;      // of each request
    bool same_caller;  // the calls past the cap come from the last caller
    std::string held;  // what the stand-in holds as much of as it may
};

void PrintTo(const CapCase &c, std::ostream *os) { *os << c.name; }

class ForwardCap : public HoldingDevice, public ::testing::WithParamInterface<CapCase> {};

std::string request_of(size_t bytes) {
    const std::string frame = "{\"pad\": \"\"}";
    return "{\"pad\": \"" + std::string(bytes > frame.size() ? bytes - frame.size() : 0, 'x') + "\"}";
}

TEST_P(ForwardCap, ACallPastItIsRefusedWithAClearErrorAndSaidOnce) {
    const CapCase &row = GetParam();
    const std::string request = request_of(row.bytes);
    ASSERT_EQ(request.size(), row.bytes);
    std::vector<BusPtr> callers;
    std::vector<std::vector<std::string>> answers(row.callers + 1);
    auto send = [&](size_t i, size_t calls) {
        for (size_t n = 0; n < calls; n++)
            ASSERT_GE(sd_bus_call_method_async(callers[i].get(), nullptr, service_name, "/com/zelvo/Quendra",
                                               "com.zelvo.Quendra.Netrecv", "Get", on_reply, &answers[i], "s",
                                               request.c_str()),
                      0);
        // Every call taken (sent on, or refused) before the next caller's.
        ASSERT_TRUE(wait_until_dispatched(callers[i].get()));
    };
    for (int i = 0; i <= row.callers; i++) {
        callers.push_back(connect_to(test_bus().address()));
        ASSERT_TRUE(callers.back());
    }
    for (int i = 0; i < row.callers; i++)
        send(i, row.calls);
    const size_t refused = row.same_caller ? row.callers - 1 : row.callers;
    send(refused, 3);
    ASSERT_TRUE(process_until(callers[refused].get(), [&] { return answers[refused].size() == 3; }));
    EXPECT_EQ(answers[refused], std::vector<std::string>(3, "org.libquendra.Standin.Error.TooManyCalls"));
    for (int i = 0; i <= row.callers; i++) {
        while (sd_bus_process(callers[i].get(), nullptr) > 0) {
        }
        if (i != static_cast<int>(refused)) {
            EXPECT_TRUE(answers[i].empty()) << "caller " << i << " got " << answers[i][0];
        }
    }
    const CallResult error = call_raw(callers[refused].get(), "com.zelvo.Quendra.Netrecv", "Get", request);
    EXPECT_EQ(error.text, "the stand-in holds as many " + row.held + ": try again once some are answered");

    // The first at once; the others, the call just made too, a second later.
    const std::string why = "the stand-in holds as many calls waiting for the device as it may";
    std::vector<std::string> lines;
    EXPECT_TRUE(process_until(bus, [&] {
        lines = lines_of(standin_err.text());
        return counted_refusals(lines, why) == 3;
    })) << standin_err.text();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "quendra-standin: refused a call of " + unique_name(callers[refused].get()) +
                            ": the stand-in holds as many " + row.held);
}

// The caps: 1024 calls and 4 MiB of requests a caller, 4096 and 16 MiB in all.
const CapCase caps[] = {
    {"OneCallersCalls", 1, 1024, 16, true, "of this caller's calls waiting for the device as it may (1024)"},
    {"OneCallersBytes", 1, 4, 1000000, true,
     "bytes of this caller's requests waiting for the device as it may (4 MiB)"},
    {"CallsInAll", 4, 1024, 16, false, "calls waiting for the device as it may (4096)"},
    {"BytesInAll", 4, 4, 1000000, false, "bytes of requests waiting for the device as it may (16 MiB)"},
};

INSTANTIATE_TEST_SUITE_P(Caps, ForwardCap, ::testing::ValuesIn(caps), row_name);

TEST_F(Forwarding, AFaultAnswersInsteadOfTheDeviceAndADelayForwardsAfterIt) {
    ASSERT_TRUE(restart({"--fault", "send.set=error:com.example.Error.Refused:not today", "--fault",
                         "recv.get=delay:300"}));
    const CallResult refused = call_raw(bus, "com.zelvo.Quendra.Netsend", "Set", "{}");
    EXPECT_EQ(refused.name, "com.example.Error.Refused");
    EXPECT_TRUE(device_calls().empty());

    const auto start = Clock::now();
    const CallResult delayed = call_raw(bus, "com.zelvo.Quendra.Netrecv", "Get", "{}");
    EXPECT_GE(elapsed_ms(start), 300);
    EXPECT_LT(elapsed_ms(start), 2000);
    const std::vector<std::string> seen = device_calls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(string_member(seen[0], "operation"), "recv.get");
    EXPECT_EQ(string_member(seen[0], "reply"), delayed.text);
}

TEST_F(Forwarding, TheDeviceReachedOverSshAnswers) {
    SshStandIn ssh(device_bus().address());
    ASSERT_NE(ssh.bridge, "") << "systemd-stdio-bridge is not on PATH: it comes with Debian's "
                                 "systemd package (sh scripts/install-deps.sh installs it)";
    forward_to_ = {"--forward-host", "operator@device"};
    ASSERT_TRUE(restart({}));
    BusPtr other = connect_to(test_bus().address());
    ASSERT_TRUE(other);
    EXPECT_EQ(string_member(call_raw(bus, "com.zelvo.Quendra", "TakeOwnership", "{}").text, "status"), "ok");
    // -x turns off X11 forwarding and -T asks for no terminal, which would spoil a binary stream.
    // The -- ends the options, so a host that starts with a dash is not taken for one.
    EXPECT_EQ(ssh.args(), "-xT -- operator@device systemd-stdio-bridge");
    // Over ssh too, each caller is a connection of its own.
    EXPECT_NE(string_member(call_raw(other.get(), "com.zelvo.Quendra", "TakeOwnership", "{}").text, "error"), "");
    // The second caller was refused the ownership but may still read, and the device's name shows
    // that its call went through ssh too.
    const std::string info = call_raw(other.get(), "com.zelvo.Quendra", "GetDeviceInfo", "{}").text;
    EXPECT_NE(info.find("\"Bench device\""), std::string::npos) << info;
}


#ifdef QUENDRA_CALL_PROGRAM
// The ssh processes of forwarding end with the run, and that is no failure.
TEST_F(Forwarding, UnderRunOverSshTheRunEndsWithCommandsStatus) {
    if (!runs_can_reap())
        GTEST_SKIP() << "this system cannot make a process the reaper of its orphans";
    SshStandIn ssh(device_bus().address());
    ASSERT_NE(ssh.bridge, "");
    std::string out, err;
    // The status is that of the command after --, which asks for the device's information and
    // prints it. Ending the ssh processes must neither change that status nor write to stderr.
    EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--forward-host", "device", "--run", "--", QUENDRA_CALL_PROGRAM,
                           "device-info.get"},
                          &out, &err),
              0);
    EXPECT_NE(out.find("\"Bench device\""), std::string::npos) << out;
    EXPECT_EQ(err, "");
}
#endif

// The newest process whose command line holds `text`, or -1.
pid_t newest_process_naming(const std::string &text) {
    pid_t newest = -1;
    unsigned long long newest_start = 0;
    DIR *proc = opendir("/proc");
    // If /proc could not be opened the loop body never runs, and the result stays -1.
    while (struct dirent *e = proc ? readdir(proc) : nullptr) {
        // Entries that are not processes, such as "self", convert to 0 and are skipped.
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        // A process that ended since the directory was read has nothing to match here and drops
        // out.
        std::string cmdline = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
        // The arguments are separated by null bytes. Turning them into spaces lets a text that
        // spans two arguments match.
        for (char &c : cmdline)
            c = c ? c : ' ';
        if (cmdline.find(text) == std::string::npos)
            continue;
        // The start time, the 22nd field, the 20th after the name's ')'.
        const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // The name in parentheses may itself hold spaces and a ')', so counting starts after the
        // last one. In "12 (a) b) S 1" that is the one before S.
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(name_end + 1));
        std::string field;
        // The first field read is the state, field 3 of the line, so the twentieth is field 22.
        for (int i = 0; i < 20; i++)
            fields >> field;
        const unsigned long long start = strtoull(field.c_str(), nullptr, 10);
        // Start times count clock ticks, so two processes started close together can tie. The >=
        // lets the later entry win, which is the higher pid as /proc lists them in ascending
        // order.
        if (newest < 0 || start >= newest_start) {
            newest = pid;
            newest_start = start;
        }
    }
    if (proc)
        closedir(proc);
    return newest;
}

TEST_F(Forwarding, ACallerWhoseConnectionToTheDeviceIsLostGetsANewOne) {
    SshStandIn ssh(device_bus().address());
    ASSERT_NE(ssh.bridge, "");
    forward_to_ = {"--forward-host", "device"};
    ASSERT_TRUE(restart({}));
    // The call opens the caller's own connection to the device, and the ownership makes the loss
    // of that connection visible from the device's side.
    ASSERT_EQ(string_member(call_raw(bus, "com.zelvo.Quendra", "TakeOwnership", "{}").text, "status"), "ok");
    const std::string first_owner = owner_of(device_client.get());
    // The caller's bridge started after the forwarder's own.
    const pid_t bridge = newest_process_naming("--bus-path=" + device_bus().address());
    // This has to stop the test when nothing was found: kill() with -1 would send the signal to
    // every process the user may signal.
    ASSERT_GT(bridge, 0);
    ASSERT_EQ(kill(bridge, SIGKILL), 0);
    // With the bridge gone its connection to the device's bus closes, and the device lets go of
    // its owner.
    EXPECT_TRUE(process_until(device_client.get(), [&] { return owner_of(device_client.get()).empty(); }));
    EXPECT_TRUE(process_until(bus, [&] { return !standin_err.text().empty(); }));
    EXPECT_EQ(standin_err.text(), "quendra-standin: lost the connection to the system bus of device that carried "
                                  "the calls of " +
                                      unique_name(bus) + ": its next call opens another\n");
    // The forwarder serves on, the caller as someone new to the device.
    EXPECT_EQ(string_member(call_raw(bus, "com.zelvo.Quendra", "TakeOwnership", "{}").text, "status"), "ok");
    const std::string second_owner = owner_of(device_client.get());
    EXPECT_NE(second_owner, "");
    // A bus does not hand out a unique name twice, so a different owner proves that a new
    // connection was opened.
    EXPECT_NE(second_owner, first_owner);
}

// Started with these options, the stand-in refuses to serve: in the rows,
// @SERVED@ is the bus it would serve, @DEVICE@ the device's bus with nobody
// on it, @FILE@ a file.
struct Refusal {
    const char *name;
    std::vector<std::string> args;
    // In the rows, 64 goes with options that are wrong in themselves and 1 with a bus that could
    // not be used.
    int status;
    std::string says;
};

// Has to stay above the table: objects in one source file are initialized in the order of their
// definition, and the rows copy this string.
const std::string no_target = "unix:path=/nonexistent/quendra-bus";

const Refusal refusals[] = {
    {"ItsOwnBusUnderAnotherName", {"--address", "@SERVED@", "--forward-user"}, 64,
     "quendra-standin: the session bus is the bus the stand-in serves: it would forward to itself\n"},
    {"TwoTargets", {"--forward-address", "@DEVICE@", "--forward-system"}, 64,
     "quendra-standin: choose one of --forward-address, --forward-user, --forward-system, --forward-host and "
     "--forward-machine\n"},
    {"AStateFile", {"--forward-address", "@DEVICE@", "--state", "@FILE@"}, 64,
     "quendra-standin: --state does not go with --forward-address: the device's state is the device's\n"},
    {"AStateToDump", {"--dump-state", "@FILE@", "--forward-host", "device"}, 64,
     "quendra-standin: --dump-state does not go with --forward-host: the device's state is the device's\n"},
    {"TuningWithoutATarget", {"--forward-timeout", "2"}, 64,
     "quendra-standin: --forward-timeout goes with one of --forward-address, "
     "--forward-user, --forward-system, --forward-host and --forward-machine\n"},
    {"NoConnections", {"--forward-user", "--forward-connections", "0"}, 64,
     "quendra-standin: --forward-connections needs a whole number from 1 to 100000\n"},
    {"ATimeoutThatIsNoDuration", {"--forward-user", "--forward-timeout", "soon"}, 64,
     "quendra-standin: --forward-timeout needs a duration, in seconds (2, 0.5) or with a unit (500ms, 2s, 1min), "
     "not 'soon'\n"},
    // As quendra-call's --timeout: an unknown unit and a duration out of range are named.
    {"ATimeoutInAnUnknownUnit", {"--forward-user", "--forward-timeout", "2x"}, 64,
     "quendra-standin: --forward-timeout '2x': unknown unit 'x' (it takes us, ms, s, min, h, d, w, M, y)\n"},
    {"ATimeoutPastItsRange", {"--forward-user", "--forward-timeout", "367d"}, 64,
     "quendra-standin: --forward-timeout '367d' is out of range: from 1ms to 366d\n"},
    {"AnEmptyHost", {"--forward-host", ""}, 64, "quendra-standin: --forward-host needs a host, [USER@]HOST\n"},
    {"Comparing", {"--compare", "@FILE@", "--forward-user"}, 64,
     "quendra-standin: --forward-user does not go with --compare: it uses no bus\n"},
    {"ABusThatIsNotThere", {"--forward-address", no_target}, 1,
     "quendra-standin: cannot connect to " + no_target + ": No such file or directory\n"
     "quendra-standin: check that a bus listens at that address\n"},
    {"NobodyOnTheDevicesBus", {"--forward-address", "@DEVICE@"}, 1,
     "quendra-standin: cannot forward to the bus at @DEVICE@: nobody owns the name com.zelvo.Quendra there\n"
     "quendra-standin: is the service, or quendra-standin, running there?\n"},
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class ForwardRefusal : public Forwarding, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ForwardRefusal, EndsWithOneClearAnswerBeforeServing) {
    // SetUp has started a device, so it is stopped here to leave its bus running with nobody
    // owning the service's name.
    EXPECT_EQ(device.stop(), 0);
    const std::string file = path("state.json");
    write_file(file, "{}");
    // Takes its text by value, so the shared table stays as it is while the copy is filled in.
    auto filled = [&](std::string text) {
        replace_all(text, "@SERVED@", test_bus().address());
        replace_all(text, "@DEVICE@", device_bus().address());
        replace_all(text, "@FILE@", file);
        return text;
    };
    std::vector<std::string> argv = {QUENDRA_STANDIN_PROGRAM};
    for (const std::string &arg : GetParam().args)
        argv.push_back(filled(arg));
    // The address goes right after the program's name. A --compare row must not get it, as the
    // refusal would then be about a different option, and the --address row brings its own.
    if (GetParam().args[0] != "--address" && GetParam().args[0] != "--compare")
        argv.insert(argv.begin() + 1, {"--address", test_bus().address()});
    std::string out, err;
    EXPECT_EQ(run_command(argv, &out, &err), GetParam().status);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, filled(GetParam().says));
}

// Each row becomes a test of its own with its own fixture, so stopping the device in one does not
// reach the next.
INSTANTIATE_TEST_SUITE_P(Starts, ForwardRefusal, ::testing::ValuesIn(refusals), row_name);

// Whether the child `pid` ends (unreaped) within twenty seconds: only a
// stand-in that waits on is that slow, a sanitized one on a busy machine
// included.
bool ended_by_itself(pid_t pid) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // An ended child stays in /proc as a zombie until its parent waits for it. The process must
    // therefore not have been reaped yet, or this would look for a missing file until the deadline
    // and return false.
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    while (Clock::now() < deadline) {
        const std::string text = read_file(stat);
        const size_t paren = text.rfind(')');
        // The state letter follows the name's closing parenthesis: "4242 (name) Z 4200" matches
        // and "4242 (name) S 4200" does not.
        if (paren != std::string::npos && text.compare(paren, 3, ") Z") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A device's bus that cannot be opened: what to do next is said in the
// forwarding options' names, never in those that choose the stand-in's own bus.
struct Unreachable {
    const char *name;
    std::vector<std::string> args;
    const char *variable; // set to `value` for the stand-in
    std::string value;    // "@EMPTY_DIR@": an empty directory
    std::string says;
};

const Unreachable unreachable[] = {
    {"HostWithoutSsh", {"--forward-host", "operator@device"}, "PATH", "@EMPTY_DIR@",
     "quendra-standin: cannot reach the system bus of operator@device: there is no ssh on PATH\n"
     "quendra-standin: --forward-host runs ssh, which Debian's openssh-client package provides\n"},
    {"SessionBusGone", {"--forward-user"}, "DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus",
     "quendra-standin: cannot connect to the session bus at unix:path=/nonexistent/session-bus: No such file or "
     "directory\n"
     "quendra-standin: set DBUS_SESSION_BUS_ADDRESS to a running bus's address, or choose the device's bus with "
     "--forward-system or --forward-address ADDR\n"},
    {"SystemBusGone", {"--forward-system"}, "DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system-bus",
     "quendra-standin: cannot connect to the system bus at unix:path=/nonexistent/system-bus: No such file or "
     "directory\n"
     "quendra-standin: is dbus-daemon running here? Choose another bus with --forward-address ADDR, or set "
     "DBUS_SYSTEM_BUS_ADDRESS\n"},
};

void PrintTo(const Unreachable &r, std::ostream *os) { *os << r.name; }

class ForwardUnreachable : public Forwarding, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(ForwardUnreachable, SaysWhatToDoInTheForwardingOptionsNames) {
    const Unreachable &row = GetParam();
    char dir[] = "/tmp/quendra-nossh-XXXXXX";
    // Each row makes the directory, though only the one that empties PATH points at it.
    ASSERT_TRUE(mkdtemp(dir));
    std::vector<std::string> argv = {QUENDRA_STANDIN_PROGRAM, "--address", test_bus().address()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::string out, err;
    {
        // The changed variable is meant for the program run inside this block, which inherits it.
        // The scope ends before the cleanup and the checks.
        ScopedEnv env;
        // With an empty directory as PATH no ssh can be found, whatever this machine has
        // installed.
        env.set(row.variable, row.value == "@EMPTY_DIR@" ? dir : row.value.c_str());
        EXPECT_EQ(run_command(argv, &out, &err), 1);
    }
    rmdir(dir);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, row.says);
}

INSTANTIATE_TEST_SUITE_P(Starts, ForwardUnreachable, ::testing::ValuesIn(unreachable), row_name);

TEST_F(Forwarding, AContainerThatIsNotThereIsRefusedAtStartWithWhatToDo) {
    std::string out, err;
    EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--address", test_bus().address(), "--forward-machine",
                           "quendra-test-nosuch"},
                          &out, &err),
              1);
    const std::vector<std::string> lines = lines_of(err);
    ASSERT_EQ(lines.size(), 2u) << err;
    // The end of this line gives a reason that can differ between systems, so only its beginning
    // is compared: rfind with position 0 returns 0 just when the line starts with the text.
    EXPECT_EQ(lines[0].rfind("quendra-standin: cannot reach the system bus of the container quendra-test-nosuch: ", 0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], "quendra-standin: it must be a running local container (machinectl list), reached as root");
}

// The device's bus goes away while a call waits for the device, which would
// hold recv.get far longer than the test runs.
class LostDevice : public Forwarding {
protected:
    // Sixty seconds is longer than the 20 s waits of the test and the 25 s time-out of the
    // forwarding, so the device's answer cannot be what ends the call.
    std::vector<std::string> device_args() const override { return {"--fault", "recv.get=delay:60000"}; }
    void TearDown() override {
        // These steps hold only after the bus was killed. The device then ends by itself with
        // status 1, and stop() merely collects it, which also keeps the base's check for status 0
        // from running.
        if (lost_) {
            // Ended on its own, not by stop()'s SIGTERM, which it would answer with 0.
            EXPECT_TRUE(ended_by_itself(device.pid())) << "the device did not end on losing its bus";
            EXPECT_EQ(device.stop(), 1);
            // The bus is shared by the whole binary, so it is started again here for the tests
            // that follow.
            device_bus().stop();
            EXPECT_TRUE(device_bus().start());
        }
        Forwarding::TearDown();
    }
    void lose_the_device_bus() {
        // Set together with the kill, so that TearDown expects the device's end and restores the
        // bus even if the test fails right afterwards.
        lost_ = true;
        device_bus().kill_daemon();
    }
    bool lost_ = false;
};

TEST_F(LostDevice, TheWaitingCallerGetsAnErrorAndTheStandinEnds) {
    // Watches the device's bus for the call, since the caller itself cannot tell whether its call
    // is still on the way or already held by the device.
    CallMonitor at_device;
    ASSERT_TRUE(at_device.start(device_bus().address(), "Get"));
    std::vector<std::string> answers;
    ASSERT_GE(sd_bus_call_method_async(bus, nullptr, service_name, "/com/zelvo/Quendra", "com.zelvo.Quendra.Netrecv",
                                       "Get", on_reply, &answers, "s", "{}"),
              0);
    ASSERT_GE(sd_bus_flush(bus), 0);
    const std::string address = device_bus().address();
    ASSERT_TRUE(process_until(at_device.bus(), [&] { return at_device.seen() > 0; }, 20000))
        << "the call never reached the device";
    lose_the_device_bus();
    // Neither the device's delay nor the forwarding's 25 s time-out.
    const auto start = Clock::now();
    ASSERT_TRUE(process_until(bus, [&] { return !answers.empty(); }, 20000));
    // Ten seconds is well below both the 25 s and the 60 s, so only the loss of the bus explains
    // an answer by then.
    EXPECT_LT(elapsed_ms(start), 10000);
    EXPECT_EQ(answers, std::vector<std::string>{"org.freedesktop.DBus.Error.NoReply"});
    EXPECT_TRUE(ended_by_itself(standin.pid())) << "the stand-in still runs";
    EXPECT_EQ(standin.stop(), 1);
    EXPECT_EQ(standin_err.text(), "quendra-standin: lost the connection to the bus at " + address + "\n");
}

#ifdef QUENDRA_CALL_PROGRAM
TEST_F(LostDevice, UnderRunCommandGoesOnAndTheRunFails) {
    if (!runs_can_reap())
        GTEST_SKIP() << "this system cannot make a process the reaper of its orphans";
    const std::string status_file = path("status");
    // In sh -c, the first argument after the script becomes $0, here the calling program. The
    // script makes a call that must work, kills the bus's daemon, makes a second call and writes
    // down its status. Its own exit status is 0, or 9 if even the first call failed.
    const std::string script = "\"$0\" device-info.get >/dev/null || exit 9; kill -9 " +
                               std::to_string(device_bus().pid()) +
                               "; sleep 0.5; \"$0\" device-info.get >/dev/null 2>&1; echo $? >'" + status_file +
                               "'; exit 0";
    const std::string address = device_bus().address();
    EXPECT_EQ(standin.stop(), 0);
    // The script kills the daemon itself, without lose_the_device_bus(), so the flag that makes
    // TearDown restore the bus is set by hand.
    lost_ = true;
    std::string out, err;
    EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--forward-address", address, "--run", "--", "sh", "-c", script,
                           QUENDRA_CALL_PROGRAM},
                          &out, &err),
              1);
    EXPECT_EQ(read_file(status_file), "2\n"); // the call after the loss got an error
    EXPECT_EQ(err, "quendra-standin: lost the connection to the bus at " + address + "\n");
}
#endif

} // namespace
} // namespace quendra_test
