// Recordings read back: quendra-standin --replay in place of the device, and
// --compare against the device model; the files both refuse.
#include "calls.h"
#include "fixture.h"
#include "kit.h"
#include "reply_verdicts.h"
#include "run_fixture.h"

#include <quendra.h>

#include <signal.h>
#include <sys/stat.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace quendra_test;

namespace {

const char service_name[] = "com.zelvo.Quendra";


// A call of every operation, changing the device from empty to full and back.
const std::pair<blocking_fn, const char *> every_operation[] = {
    {com_zelvo_Quendra_Send_Set, R"({"id": "tx-1", "name": "Stage", "address": "239.69.1.1", "enabled": true})"},
    {com_zelvo_Quendra_Send_Get, "{}"},
    {com_zelvo_Quendra_Send_Get_Status, R"({"id": "tx-1"})"},
    {com_zelvo_Quendra_Recv_Set, R"({"id": "rx-1", "address": "ff02::1", "sink": {"gain_db": -6.5}})"},
    {com_zelvo_Quendra_Recv_SetDefaultSourcesPrio, R"({"default_sources": ["primary", "backup"]})"},
    {com_zelvo_Quendra_Recv_Get, "{}"},
    {com_zelvo_Quendra_Recv_Get_Status, "{}"},
    {com_zelvo_Quendra_Recv_GetSinkProperties, R"({"id": "rx-1"})"},
    {com_zelvo_Quendra_Clock_Set, R"({"source": "ptp", "ptp_domain": 3})"},
    {com_zelvo_Quendra_Application_Register, R"({"name": "mixer", "version": "1.2"})"},
    {com_zelvo_Quendra_DeviceInfo_Patch, R"({"location": {"room": "3"}})"},
    {com_zelvo_Quendra_Send_Get, R"({"id": "tx-9"})"}, // an error reply
    {com_zelvo_Quendra_Take_Ownership, "{}"},
    {com_zelvo_Quendra_DeviceInfo_Get, "{}"},
    {com_zelvo_Quendra_Send_Remove, R"({"id": "tx-1"})"},
    {com_zelvo_Quendra_Recv_Remove, R"({"id": "rx-1"})"},
    {com_zelvo_Quendra_Remove_Ownership, "{}"},
};

class Compare : public Kit {
protected:
    // Returns the exit status of the program run with `args`. It serves --compare and also command
    // lines that must be refused, so it adds no option of its own.
    int compare(const Args &args, std::string *out, std::string *err) {
        Args argv = {QUENDRA_STANDIN_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        // Emptied first, so a test can pass the same two strings to several runs and check each
        // run's text alone.
        out->clear();
        err->clear();
        return run_command(argv, out, err);
    }

    // Records every operation, some as a second caller while the first owns
    // the device, on a stand-in started with `options`.
    void record_session(const Args &options, const std::string &file) {
        Args args = {"--record", file};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_TRUE(restart(args));
        BusPtr other = connect_to(test_bus().address());
        ASSERT_TRUE(other);
        for (const auto &step : every_operation) {
            g_free(step.first(bus, step.second)); // null where a fault answers
            // The table is searched by function pointer, so the extra call stays next to the
            // taking of ownership even if steps are added before it.
            if (step.first == com_zelvo_Quendra_Take_Ownership) // refused while owned
                g_free(com_zelvo_Quendra_Clock_Set(other.get(), "{}"));
        }
        // By now the last step has given the ownership up, so this call records what another
        // caller reads from a device without an owner.
        g_free(com_zelvo_Quendra_DeviceInfo_Get(other.get(), "{}"));
        // Status 0 shows the recorder ended normally, and the file is not read before that.
        EXPECT_EQ(standin.stop(), 0);
    }
};

// Differs from a fresh model in two ways the reports show: the name "Studio" and a sender tx-7
// that no recorded call creates. The clock's source appears in no expected report.
const char state_of_another_device[] = R"({"info": {"name": "Studio"}, "clock": {"source": "external"},
    "senders": [{"id": "tx-7", "name": "Desk"}]})";

// One way to record the session and the summary that comparing it must print. The four counts hang
// together: compared is agreeing plus differing, and compared plus skipped is the 19 calls of
// record_session().
struct Agreeing {
    const char *name;
    Args options; // the recording stand-in's
    const char *summary;
};
// Found by argument-dependent lookup, so it has to stay in the row type's namespace. Without it
// gtest would print a failing row as raw bytes.
void PrintTo(const Agreeing &row, std::ostream *os) { *os << row.name; }

// A fault answers instead of the device: compare skips the call and does not
// feed it to the model, whose later answers still agree.
const Agreeing agreeing[] = {
    {"WithoutFaults", {}, "calls compared: 19, agreeing: 19, differing: 0, skipped: 0\n"},
    {"NotAStringSkipped", {"--fault", "recv.get=not-string"}, "calls compared: 18, agreeing: 18, differing: 0, skipped: 1\n"},
    {"ErrorFaultsSkipped", {"--fault", "clock.set=error:com.example.Error.Busy"},
     "calls compared: 17, agreeing: 17, differing: 0, skipped: 2\n"},
    {"AReplyFaultNotFedToTheModel", {"--fault", R"(device-info.patch=reply:{"status": "ok"})"},
     "calls compared: 18, agreeing: 18, differing: 0, skipped: 1\n"},
    {"ADelayedCallCompared", {"--fault", "recv.set=delay:100"}, "calls compared: 19, agreeing: 19, differing: 0, skipped: 0\n"},
};

// Compare already derives from a gtest fixture, so only the parameter interface is added. That
// lets plain TEST_F tests and parameterized ones share the same helpers.
class CompareAgreeing : public Compare, public ::testing::WithParamInterface<Agreeing> {};

TEST_P(CompareAgreeing, ARecordingOfTheModelAgreesOnEveryCall) {
    const std::string file = path("calls.jsonl");
    record_session(GetParam().options, file);
    std::string out, err;
    EXPECT_EQ(compare({"--compare", file}, &out, &err), 0) << out << err;
    EXPECT_EQ(out, GetParam().summary);
    EXPECT_EQ(err, "");
}

// ValuesIn copies the rows while static objects are initialized, so the table must be defined
// above this line in the same file.
INSTANTIATE_TEST_SUITE_P(Recordings, CompareAgreeing, ::testing::ValuesIn(agreeing), row_name);

// The recording's lines of one kind: the calls of `operation`, or the owner
// leaving ("left").
std::vector<json_t *> lines_about(const std::vector<json_t *> &lines, const char *operation) {
    // Holds borrowed pointers: the caller keeps the references in `lines` and must not release
    // them before it is done with this result.
    std::vector<json_t *> found;
    for (json_t *line : lines) {
        const char *op = json_string_value(json_object_get(line, "operation"));
        // A line with an operation is judged by that alone. One without matches only when "left"
        // is asked for and the line has that member, so a name such as "send.set" cannot pick up
        // an owner's leaving.
        if (op ? strcmp(op, operation) == 0 : strcmp(operation, "left") == 0 && json_object_get(line, "left"))
            found.push_back(line);
    }
    return found;
}

// Drives one recorder through a delayed call that is answered, one whose caller leaves, an owner
// that leaves and a call still waiting at the end. The file must then hold seven lines:
// ownership.take, send.set, the abandoned recv.set, the leaving, recv.get, device-info.get and the
// last recv.set.
TEST_F(Compare, ARecordingMissesNoCallAndNotesTheOwnerLeaving) {
    const std::string file = path("calls.jsonl");
    const int delay_ms = 300, long_delay_ms = 1000;
    // Each delay is bound to one operation, so the other calls of the test are answered without
    // one.
    ASSERT_TRUE(restart({"--record", file, "--fault", "send.set=delay:" + std::to_string(delay_ms), "--fault",
                         "recv.set=delay:" + std::to_string(long_delay_ms)}));
    // Two connections besides `bus`, since each has to disappear at its own moment while `bus`
    // goes on asking.
    BusPtr owner = connect_to(test_bus().address()), gone = connect_to(test_bus().address());
    ASSERT_TRUE(owner && gone);
    // Read while the connection is open; after the reset below there is nothing left to ask, and
    // the recording must name this caller.
    const std::string owner_name = unique_name(owner.get());
    // Without the ownership its leaving would be that of an ordinary caller, and the test needs
    // the line written for an owner.
    ASSERT_EQ(error_of(call(owner.get(), com_zelvo_Quendra_Take_Ownership, "{}")), "<ok>");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(error_of(call(owner.get(), com_zelvo_Quendra_Send_Set, R"({"id": "tx-1"})")), "<ok>");
    const double waited_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    // A caller that leaves before its delayed call is answered: the call is
    // recorded unanswered and never takes effect.
    ASSERT_GE(sd_bus_call_method_async(gone.get(), nullptr, service_name, "/com/zelvo/Quendra",
                                       "com.zelvo.Quendra.Netrecv", "Set", nullptr, nullptr, "s",
                                       R"({"id": "rx-gone"})"),
              0);
    ASSERT_TRUE(wait_until_dispatched(gone.get())); // the call is waiting
    gone.reset();
    // Polls the file while the recorder is still running, and so also shows that the line is
    // written when the caller leaves rather than at the end. Waiting here also fixes the order of
    // the lines: this one comes before the owner's leaving.
    ASSERT_TRUE(eventually([&] { return read_file(file).find("caller-gone") != std::string::npos; }));
    owner.reset();
    ASSERT_TRUE(eventually([&] { return read_file(file).find("\"left\"") != std::string::npos; }));
    // Outlasts the 1000 ms delay of the abandoned call by 200 ms. Asking sooner would prove
    // nothing, since the receiver could still have been created later.
    std::this_thread::sleep_for(std::chrono::milliseconds(long_delay_ms + 200));
    // An empty receiver list shows that the abandoned "rx-gone" did not reach the model.
    EXPECT_TRUE(same_json(call(bus, com_zelvo_Quendra_Recv_Get, "{}"),
                          R"({"status": "ok", "receivers": [], "default_sources": []})"));
    // Puts a reply into the recording that was given after the owner left; the comparison at the
    // end depends on it.
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_DeviceInfo_Get, "{}")), "<ok>");

    // A call still delayed when the stand-in ends.
    ASSERT_GE(sd_bus_call_method_async(bus, nullptr, service_name, "/com/zelvo/Quendra",
                                       "com.zelvo.Quendra.Netrecv", "Set", nullptr, nullptr, "s",
                                       R"({"id": "rx-end"})"),
              0);
    ASSERT_TRUE(wait_until_dispatched(bus));
    // Well inside the 1000 ms delay, so the call is cut off unanswered and its line must say
    // "ended".
    EXPECT_EQ(standin.stop(), 0);

    // Owns one reference to each parsed line. They are released together after the last check,
    // because the filtered lists below point to the same objects.
    std::vector<json_t *> lines;
    for (const std::string &text : lines_of(read_file(file)))
        lines.push_back(json_loads(text.c_str(), 0, nullptr));
    // Checked before any list is searched; the whole file is printed on failure, since a missing
    // line could be any of the seven.
    ASSERT_EQ(lines.size(), 7u) << read_file(file);
    std::vector<json_t *> sets = lines_about(lines, "send.set"), left = lines_about(lines, "left"),
                          unanswered = lines_about(lines, "recv.set");
    ASSERT_EQ(sets.size(), 1u);
    const double ms = json_number_value(json_object_get(sets[0], "ms"));
    // The recorded time includes the delay fault: at least 300 ms here, though the model itself
    // answers at once.
    EXPECT_GE(ms, delay_ms);
    // The caller's wait also covers both trips over the bus, so the recorded time cannot be
    // longer. The extra 1 ms allows for rounding between the two clocks' readings.
    EXPECT_LE(ms, waited_ms + 1);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_STREQ(json_string_value(json_object_get(left[0], "left")), owner_name.c_str());
    // A leaving has the one member "left" and none of the members of a call, which is how readers
    // of the file tell the two kinds of line apart.
    EXPECT_EQ(json_object_size(left[0]), 1u);
    ASSERT_EQ(unanswered.size(), 2u);
    EXPECT_STREQ(json_string_value(json_object_get(unanswered[0], "unanswered")), "caller-gone");
    EXPECT_STREQ(json_string_value(json_object_get(unanswered[1], "unanswered")), "ended");
    for (json_t *line : unanswered) {
        // An unanswered call carries neither a reply nor the delay fault that held it up, so it
        // cannot be mistaken for an answered one.
        EXPECT_EQ(json_object_get(line, "reply"), nullptr);
        EXPECT_EQ(json_object_get(line, "fault"), nullptr);
        EXPECT_GE(json_number_value(json_object_get(line, "ms")), 0);
        // Both calls were broken off before their delay was over, so their time stays under 1000
        // ms.
        EXPECT_LT(json_number_value(json_object_get(line, "ms")), long_delay_ms);
    }
    for (json_t *line : lines)
        json_decref(line);

    // Compared, the device-info.get after the owner left agrees ("owner": null).
    std::string out, err;
    // The line about the leaving is not a call and counts nowhere, but the model has to act on it:
    // otherwise the later device-info.get would still show the owner and differ. Seven lines less
    // that one and the two unanswered calls leave the 4 compared.
    EXPECT_EQ(compare({"--compare", file}, &out, &err), 0) << out << err;
    EXPECT_EQ(out, "calls compared: 4, agreeing: 4, differing: 0, skipped: 2\n");
}

TEST_F(Compare, ARecordingOfAnotherDeviceReportsEachCallThatDiffers) {
    const std::string file = path("calls.jsonl"), state = path("state.json");
    write_file(state, state_of_another_device);
    record_session({"--state", state}, file);
    const std::string studio = R"(/info/name: recorded "Studio", the model "Quendra stand-in")";
    std::string out, err;
    EXPECT_EQ(compare({"--compare", file}, &out, &err), 1) << err;
    EXPECT_EQ(out, "line 2: send.get: /senders/1: recorded "
                   R"({"id":"tx-7","name":"Desk","address":"","port":5004,"channels":2,"enabled":false})"
                   ", the model nothing\n"
                   "line 11: device-info.patch: " + studio + "\n"
                   "line 15: device-info.get: " + studio + "\n"
                   "line 19: device-info.get: " + studio + "\n"
                   "calls compared: 19, agreeing: 15, differing: 4, skipped: 0\n");
    EXPECT_EQ(err, "");

    // --ignore leaves a member out of that operation's replies only.
    EXPECT_EQ(compare({"--compare", file, "--ignore", "device-info.get:/info/name", "--ignore", "send.get:/senders/1"},
                      &out, &err),
              1);
    EXPECT_EQ(out, "line 11: device-info.patch: " + studio + "\ncalls compared: 19, agreeing: 18, differing: 1, skipped: 0\n");

    // *:PATH leaves it out of every operation's replies.
    EXPECT_EQ(compare({"--compare", file, "--ignore", "*:/info/name", "--ignore", "send.get:/senders/1"}, &out, &err), 0)
        << out;
    EXPECT_EQ(out, "calls compared: 19, agreeing: 19, differing: 0, skipped: 0\n");

    // Started from the same device, the model agrees.
    EXPECT_EQ(compare({"--compare", file, "--state", state}, &out, &err), 0) << out << err;
    EXPECT_EQ(out, "calls compared: 19, agreeing: 19, differing: 0, skipped: 0\n");
}

// A recording line of `operation` (as quendra-call names it) whose answer
// is `answer`, the members that follow the request: `"reply": "..."` or the like.
std::string line_of(const char *operation, const char *interface, const char *member, const char *request,
                    const std::string &answer) {
    // Packing the request as a string escapes its quotes, so even text that is not JSON can be
    // recorded. The `n` in the format takes no argument and gives "sender" the value null.
    json_t *head = json_pack("{s:n, s:s, s:s, s:s, s:s}", "sender", "operation", operation, "interface", interface,
                             "member", member, "request", request);
    // The text comes from malloc and is released with free(); it is copied into a std::string
    // first.
    char *text = json_dumps(head, JSON_COMPACT);
    std::string out = text;
    free(text);
    json_decref(head);
    out.pop_back(); // the closing brace
    // The answer is pasted in as it stands and must already be JSON members. With "reply":"{}" the
    // head {"sender":null,...,"request":"{}"} loses its brace and ends as
    // ...,"request":"{}","reply":"{}"} with a newline. Further members such as ,"ms":3000 can be
    // appended the same way.
    return out + "," + answer + "}\n";
}

// Turns a reply's text into the member that holds it, escaped as a JSON string: the text []
// becomes "reply":"[]". The reply itself need not be JSON, which the rows with broken replies use.
std::string reply_member(const std::string &reply) {
    json_t *s = json_string(reply.c_str());
    // Jansson refuses to dump a bare string as a whole document unless JSON_ENCODE_ANY is given;
    // it would return null and there would be no text to append.
    char *text = json_dumps(s, JSON_ENCODE_ANY);
    std::string out = std::string("\"reply\":") + text;
    free(text);
    json_decref(s);
    return out;
}

struct Difference {
    const char *name;
    const char *operation, *interface, *member, *request;
    std::string answer; // the recorded line's answer members
    Args ignore;                     // --ignore values
    std::vector<std::string> report; // each line after "line 1: OPERATION: "; none when the call agrees
};
void PrintTo(const Difference &row, std::ostream *os) { *os << row.name; }

#define RECV_GET_ALL "recv.get", "com.zelvo.Quendra.Netrecv", "Get", "{}"
#define SEND_GET_ONE "send.get", "com.zelvo.Quendra.Netsend", "Get"
const std::string many_members = [] {
    std::string members;
    for (int i = 0; i < 15; i++)
        members += ", \"m" + std::to_string(i) + "\": " + std::to_string(i);
    return members;
}();
const std::string version_info = R"("model": "Quendra stand-in", "serial": "QSI-0001", "firmware": ")" QUENDRA_VERSION
                                 R"(", "name": "Quendra stand-in")";

const Difference differences[] = {
    {"MembersInAnotherOrder", RECV_GET_ALL, reply_member(R"({"default_sources": [], "receivers": [], "status": "ok"})"),
     {}, {}},
    {"AMemberOnlyRecorded", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [], "uptime": 5})"), {},
     {"/uptime: recorded 5, the model nothing"}},
    {"AMemberOnlyTheModelGives", RECV_GET_ALL, reply_member(R"({"status": "ok", "receivers": []})"), {},
     {"/default_sources: recorded nothing, the model []"}},
    {"ALongerArray", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [{"id": "rx-1"}], "default_sources": []})"), {},
     {R"(/receivers/0: recorded {"id":"rx-1"}, the model nothing)"}},
    {"AnotherType", RECV_GET_ALL, reply_member(R"({"status": "ok", "receivers": {}, "default_sources": []})"), {},
     {"/receivers: recorded {}, the model []"}},
    // Every member that differs, in the recorded reply's order, then the model's.
    {"EveryDifferingMember", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "uptime": 5, "receivers": [{"id": "rx-1"}, {"id": "rx-2"}], "default_sources": {}})"),
     {},
     {"/uptime: recorded 5, the model nothing", R"(/receivers/0: recorded {"id":"rx-1"}, the model nothing)",
      R"(/receivers/1: recorded {"id":"rx-2"}, the model nothing)", "/default_sources: recorded {}, the model []"}},
    {"DifferencesPastTenCut", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [])" + many_members + "}"), {},
     {"/m0: recorded 0, the model nothing", "/m1: recorded 1, the model nothing", "/m2: recorded 2, the model nothing",
      "/m3: recorded 3, the model nothing", "/m4: recorded 4, the model nothing", "/m5: recorded 5, the model nothing",
      "/m6: recorded 6, the model nothing", "/m7: recorded 7, the model nothing", "/m8: recorded 8, the model nothing",
      "/m9: recorded 9, the model nothing", "5 more differences, not shown"}},
    {"TenDifferencesShownWhole", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [])" + many_members.substr(0, 90) + "}"),
     {},
     {"/m0: recorded 0, the model nothing", "/m1: recorded 1, the model nothing", "/m2: recorded 2, the model nothing",
      "/m3: recorded 3, the model nothing", "/m4: recorded 4, the model nothing", "/m5: recorded 5, the model nothing",
      "/m6: recorded 6, the model nothing", "/m7: recorded 7, the model nothing", "/m8: recorded 8, the model nothing",
      "/m9: recorded 9, the model nothing"}},
    {"TheWholeReply", RECV_GET_ALL, reply_member("[]"), {},
     {R"(recorded a reply that is not a JSON object, the model status "ok")",
      R"(the whole reply: recorded [], the model {"status":"ok","receivers":[],"default_sources":[]})"}},
    // Where a side refused, both sides' answers come first, then the other
    // members that differ.
    {"NotJson", RECV_GET_ALL, reply_member("not json"), {},
     {R"(recorded a reply that is not JSON, the model status "ok")"}},
    {"ADBusError", RECV_GET_ALL, R"("error":{"name":"com.example.Error.Gone","message":"gone"})", {},
     {R"(recorded the D-Bus error com.example.Error.Gone: "gone", the model status "ok")"}},
    {"ADBusErrorsTextSafeAndCut", RECV_GET_ALL,
     R"("error":{"name":"com.example.Error.Gone","message":"\u001b[2J\u202e)" + std::string(300, 'g') + R"("})", {},
     {R"(recorded the D-Bus error com.example.Error.Gone: "\u001B[2J )" + std::string(187, 'g') +
      R"(..., the model status "ok")"}},
    {"TheModelRefuses", SEND_GET_ONE, R"({"id": 5})",
     reply_member(R"({"status": "ok", "sender": {"id": "5"}})"), {},
     {R"(recorded status "ok", the model error "member \"id\" must be 1 to 64 characters from A-Z a-z 0-9 . _ -")",
      R"(/sender: recorded {"id":"5"}, the model nothing)"}},
    {"TheDeviceRefuses", SEND_GET_ONE, R"({"id": "tx-1"})",
     reply_member(R"({"status": "busy", "error": "try later", "retry_ms": 20})"), {},
     {R"(recorded status "busy" and error "try later", the model error "no sender \"tx-1\"")",
      "/retry_ms: recorded 20, the model nothing"}},
    // "status" and "error", shown in the first row, are not counted again
    // among the rest, wherever they stand in the reply.
    {"ARefusalsRestCountedWithoutItsAnswer", SEND_GET_ONE, R"({"id": "tx-1"})",
     reply_member("{" + many_members.substr(2) + R"(, "status": "ok"})"), {},
     {R"(recorded status "ok", the model error "no sender \"tx-1\"")", "/m0: recorded 0, the model nothing",
      "/m1: recorded 1, the model nothing", "/m2: recorded 2, the model nothing", "/m3: recorded 3, the model nothing",
      "/m4: recorded 4, the model nothing", "/m5: recorded 5, the model nothing", "/m6: recorded 6, the model nothing",
      "/m7: recorded 7, the model nothing", "/m8: recorded 8, the model nothing", "/m9: recorded 9, the model nothing",
      "5 more differences, not shown"}},
    {"BothRefuseInOtherWords", SEND_GET_ONE, R"({"id": "tx-1"})", reply_member(R"({"error": "unknown sender"})"), {},
     {R"(recorded error "unknown sender", the model error "no sender \"tx-1\"")"}},
    {"ARefusalWithNeitherMember", SEND_GET_ONE, R"({"id": "tx-1"})", reply_member(R"({"sender": null})"), {},
     {R"(recorded neither status nor error, the model error "no sender \"tx-1\"")",
      "/sender: recorded null, the model nothing"}},
    {"BothRefuseAlike", SEND_GET_ONE, R"({"id": "tx-1"})", reply_member(R"({"error": "no sender \"tx-1\""})"), {},
     {}},
    {"AnIntegerIsNoReal", "recv.set", "com.zelvo.Quendra.Netrecv", "Set", R"({"id": "rx-1"})",
     reply_member(R"({"status": "ok", "created": true, "receiver": {"id": "rx-1", "name": "", "address": "",
                     "port": 5004, "channels": 2, "enabled": false,
                     "sink": {"latency_ms": 20, "gain_db": 0, "muted": false}}})"),
     {}, {"/receiver/sink/gain_db: recorded 0, the model 0.0"}},
    {"APathEscaped", "device-info.patch", "com.zelvo.Quendra", "PatchDeviceInfo", R"({"a/b~c": 1})",
     reply_member(R"({"status": "ok", "info": {)" + version_info + R"(, "a/b~c": 2}})"), {},
     {"/info/a~1b~0c: recorded 2, the model 1"}},
    // What a terminal would act on is written so that --ignore reads it back.
    {"AControlInAMembersName", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [], "a\u001b[2Jb\u202e\u0085c": 1})"), {},
     {"/a~u{1B}[2Jb~u{202E}~u{85}c: recorded 1, the model nothing"}},
    {"AControlInAMembersNameIgnored", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [], "a\u001b[2Jb\u202e\u0085c": 1})"),
     {"recv.get:/a~u{1b}[2Jb~u{202E}~u{85}c"}, {}},
    {"AnIgnoredMember", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [], "uptime": 5})"),
     {"recv.get:/uptime"}, {}},
    {"AMemberIgnoredInEveryOperation", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [], "uptime": 5})"), {"*:/uptime"}, {}},
    {"AnIgnoredEscapedPath", "device-info.patch", "com.zelvo.Quendra", "PatchDeviceInfo", R"({"a/b~c": 1})",
     reply_member(R"({"status": "ok", "info": {)" + version_info + R"(, "a/b~c": 2}})"),
     {"device-info.patch:/info/a~1b~0c"}, {}},
    {"AnIgnoredArrayItem", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [{"id": "rx-1"}], "default_sources": []})"),
     {"recv.get:/receivers/0"}, {}},
    {"TheWholeReplyIgnored", RECV_GET_ALL, reply_member("[]"), {"recv.get:"}, {}},
    // A value is shown safe for a terminal, and cut after 200 bytes.
    {"AValueSafeForATerminal", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [], "note": "a\u202eb"})"), {},
     {R"(/note: recorded "a b", the model nothing)"}},
    {"ALongValueCut", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [], "note": ")" + std::string(300, 'x') +
                  "\"}"),
     {}, {"/note: recorded \"" + std::string(199, 'x') + "..., the model nothing"}},
    {"IgnoredForAnotherOperation", RECV_GET_ALL,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [], "uptime": 5})"),
     {"send.get:/uptime"}, {"/uptime: recorded 5, the model nothing"}},
    // A body the model would not send is named by its signature; one of
    // signature "s" is a reply on the bus, compared as one.
    {"TwoStrings", RECV_GET_ALL, R"("signature":"ss","values":["{}","{}"])", {},
     {"recorded a reply of signature \"ss\", the model one string"}},
    {"AnInteger", RECV_GET_ALL, R"("signature":"i","values":[0])", {},
     {"recorded a reply of signature \"i\", the model one string"}},
    {"NoBody", RECV_GET_ALL, R"("signature":"","values":[])", {},
     {"recorded a reply of signature \"\", the model one string"}},
    {"OneStringAsABody", RECV_GET_ALL,
     R"("signature":"s","values":["{\"status\": \"ok\", \"receivers\": [], \"default_sources\": []}"])", {}, {}},
    {"OneStringAsABodyThatDiffers", RECV_GET_ALL,
     R"("signature":"s","values":["{\"status\": \"ok\", \"receivers\": [], \"default_sources\": [], \"uptime\": 5}"])",
     {}, {"/uptime: recorded 5, the model nothing"}},
};
#undef SEND_GET_ONE
#undef RECV_GET_ALL

// Separate from CompareAgreeing because a fixture class carries one parameter type.
class CompareReply : public Compare, public ::testing::WithParamInterface<Difference> {};

TEST_P(CompareReply, NamesEachMemberWhereTheRepliesDiffer) {
    const Difference &row = GetParam();
    const std::string file = path("calls.jsonl");
    write_file(file, line_of(row.operation, row.interface, row.member, row.request, row.answer));
    Args args = {"--compare", file};
    for (const std::string &ignore : row.ignore)
        args.insert(args.end(), {"--ignore", ignore});
    std::string out, err, expected;
    for (const std::string &line : row.report)
        expected += "line 1: " + std::string(row.operation) + ": " + line + "\n";
    const bool agrees = row.report.empty();
    EXPECT_EQ(compare(args, &out, &err), agrees ? 0 : 1) << err;
    EXPECT_EQ(out, expected + "calls compared: 1, agreeing: " + (agrees ? "1, differing: 0" : "0, differing: 1") +
                       ", skipped: 0\n");
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Replies, CompareReply, ::testing::ValuesIn(differences), row_name);

// The request below stands for one that carries a secret: no message repeats it.
const char secret[] = "pa55-w0rd";
// A line that still lacks its answer and closing brace, so a row can add the members it is about.
// It has to be a macro: the rows join it with neighbouring string literals at compile time.
#define CALL_HEAD R"({"sender": ":1.7", "operation": "send.set", "interface": "com.zelvo.Quendra.Netsend", "member": "Set", "request": "{\"key\": \"pa55-w0rd\"}")"
const std::string good_line = CALL_HEAD R"(, "reply": "{}"})" "\n";

// Text that must be refused as a whole, and the reason given. The reason names a line and, where
// there is one, a member, but does not quote a value.
struct BadRecording {
    const char *name;
    std::string text;
    const char *reason; // after "--compare FILE: "
};
void PrintTo(const BadRecording &row, std::ostream *os) { *os << row.name; }

// Each line the reader refuses is in the stand-in's in-process tests
// (unit/recording_refused_test.cpp); here, that both programs refuse the
// file whole, naming it and the line.
const BadRecording bad_recordings[] = {
    {"NotJson", good_line + "{\"key\": pa55-w0rd}\n", "line 2: not JSON (column 10)"},
    {"AnUnknownFaultAlone", CALL_HEAD R"(, "fault": "explode"})" "\n",
     "line 1: member \"fault\" without \"reply\" or \"error\" must be \"not-string\", \"no-reply\", \"exit\" or \"restart\""},
    // A bus drops the connection that sends it.
    {"AReplyPastTheBussLimit", good_line + CALL_HEAD R"(, "reply": ")" + std::string(33 * 1024 * 1024, 'x') + "\"}\n",
     "line 2: member \"reply\" is too large for a message on the bus (32 MiB)"},
};
#undef CALL_HEAD

// The parameter is a pair of option and row, so both ways of reading a file must refuse it with
// the same reason.
class BadRecordingFile : public Compare,
                         public ::testing::WithParamInterface<std::tuple<const char *, BadRecording>> {};

// A refusal must happen before anything is reported or run: standard output stays empty, and
// standard error holds exactly one message.
TEST_P(BadRecordingFile, IsRefusedNamingTheLineAndTheMember) {
    const char *option = std::get<0>(GetParam());
    const BadRecording &row = std::get<1>(GetParam());
    const std::string file = path("calls.jsonl");
    write_file(file, row.text);
    std::string out, err;
    // --run: were the file taken, the run would end at once.
    EXPECT_EQ(compare(strcmp(option, "--compare") == 0 ? Args{option, file} : Args{option, file, "--run", "--", "true"},
                      &out, &err),
              64);
    EXPECT_EQ(err, std::string("quendra-standin: ") + option + " " + file + ": " + row.reason + "\n");
    EXPECT_EQ(out, "");
    // Many rows hold the secret in their request, and the row NotJson even breaks the JSON at that
    // very word, so an error text that quoted its input would be caught here.
    EXPECT_EQ(err.find(secret), std::string::npos);
}

// Combine pairs both options with each row. The names need a function of their own because the
// parameter is a tuple.
INSTANTIATE_TEST_SUITE_P(Files, BadRecordingFile,
                         ::testing::Combine(::testing::Values("--compare", "--replay"), ::testing::ValuesIn(bad_recordings)),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, BadRecording>> &info) {
                             // Skips the two dashes, as a gtest name may hold only letters, digits
                             // and underscores: --compare with NotJson becomes compare_NotJson.
                             return std::string(std::get<0>(info.param) + 2) + "_" + std::get<1>(info.param).name;
                         });

// A recording need not be a regular file: a pipe is read to its end. What cannot give a recording
// must be refused within a bounded time, so the test also covers an endless device, a folder, a
// missing file and a FIFO without a writer.
TEST_F(Compare, ReadsARecordingFromAPipeAndRefusesOtherFiles) {
    std::string out, err;
    // The recording goes in through standard input. Its reply "{}" is not what the model answers,
    // so status 1 shows the line was read and compared.
    EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--compare", "/dev/stdin"}, &out, &err,
                          good_line),
              1);
    // Drops the first line, the report of the difference, because this test is concerned with the
    // summary alone.
    EXPECT_EQ(out.substr(out.find('\n') + 1), "calls compared: 1, agreeing: 0, differing: 1, skipped: 0\n") << out;
    // /dev/zero has no end and no newline, so reading until either came would not finish.
    for (const std::string &file : {std::string("/dev/zero"), dir_, path("none")}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(compare({"--compare", file}, &out, &err), 64);
        // Searching backwards from position 0 finds the text only at the very start, which makes
        // this a prefix check. The reason after it differs between the three files and is left
        // open.
        EXPECT_EQ(err.rfind("quendra-standin: --compare " + file + ": ", 0), 0u) << err;
    }
    // A FIFO that nobody writes to is given up after a second, not waited on.
    const std::string fifo = path("fifo");
    // Nobody opens the other end, and a plain blocking open for reading would wait for a writer
    // without limit.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(compare({"--compare", fifo}, &out, &err), 64);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err, "quendra-standin: --compare " + fifo + ": no process writes to it (a FIFO without a writer)\n");
    // The lower bound shows that a writer was given time to appear, the upper one that the wait
    // ends; both leave room around the one second for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::milliseconds(5000));
}

// The report is lost in two ways, on a full disk and on a closed output. Either must be told by a
// status of its own, 74, and not pass for the 1 of a comparison that found differences.
TEST_F(Compare, AReportThatCannotBeWrittenEndsWithTheOutputStatus) {
    const std::string file = path("calls.jsonl");
    std::string lines; // more than stdio's buffer of report
    // Each bad reply gives a report line of about 50 bytes, so 300 of them make some 15,000.
    // Writing then fails in the middle of the report and not just at the last flush.
    for (int i = 0; i < 300; i++)
        lines += line_of("recv.get", "com.zelvo.Quendra.Netrecv", "Get", "{}", reply_member("not json"));
    write_file(file, lines);
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "a full disk" : "closed");
        std::string err;
        // The status of the failed output wins over the 1 that 300 differences would otherwise
        // give.
        EXPECT_EQ(run_with_lost_stdout({QUENDRA_STANDIN_PROGRAM, "--compare", file}, full, "", &err), 74);
        EXPECT_EQ(err, full ? "quendra-standin: cannot write standard output: No space left on device\n"
                            : "quendra-standin: cannot write standard output: Bad file descriptor\n");
    }
}

// A command line to refuse and the exact message. "FILE" is put in place of a path that is not
// known until the test has its folder.
struct BadOptions {
    const char *name;
    Args args; // "FILE" is the good recording's path
    const char *message;
};
void PrintTo(const BadOptions &row, std::ostream *os) { *os << row.name; }

const BadOptions bad_options[] = {
    {"ABus", {"--compare", "FILE", "--address", "unix:path=/x"}, "--address does not go with --compare: it uses no bus"},
    {"ARun", {"--compare", "FILE", "--run", "--", "true"}, "choose one of --run and --compare"},
    {"ARecording", {"--compare", "FILE", "--record", "FILE"}, "--record does not go with --compare: it uses no bus"},
    {"AnEmptyName", {"--compare", ""}, "--compare needs a file name"},
    {"IgnoreAlone", {"--ignore", "recv.get:/x"}, "--ignore goes with --compare"},
    {"IgnoreWithoutAPath", {"--compare", "FILE", "--ignore", "recv.get"},
     "--ignore 'recv.get': needs OPERATION:PATH, e.g. device-info.get:/info/name"},
    {"IgnoreOfAnUnknownOperation", {"--compare", "FILE", "--ignore", "recv.got:/x"},
     "--ignore 'recv.got:/x': no operation of that name (see quendra-call --list), nor *"},
    {"IgnoreOfAPathWithoutASlash", {"--compare", "FILE", "--ignore", "recv.get:x"},
     "--ignore 'recv.get:x': a JSON Pointer is empty or starts with '/'"},
    {"IgnoreOfABadEscape", {"--compare", "FILE", "--ignore", "recv.get:/a~2"},
     "--ignore 'recv.get:/a~2': '~' is followed by 0, 1 or u{HEX} (a character's code point) in a JSON Pointer"},
    {"IgnoreOfAnEscapeWithoutItsEnd", {"--compare", "FILE", "--ignore", "recv.get:/a~u{1B"},
     "--ignore 'recv.get:/a~u{1B': '~' is followed by 0, 1 or u{HEX} (a character's code point) in a JSON Pointer"},
    {"IgnoreOfASurrogate", {"--compare", "FILE", "--ignore", "recv.get:/a~u{D800}"},
     "--ignore 'recv.get:/a~u{D800}': '~' is followed by 0, 1 or u{HEX} (a character's code point) in a JSON "
     "Pointer"},
    {"ABadState", {"--compare", "FILE", "--state", "FILE"}, "--state FILE: unknown member \"sender\""},
    {"CompareAndReplay", {"--compare", "FILE", "--replay", "FILE"},
     "--replay does not go with --compare: it uses no bus"},
    {"ReplayWithAState", {"--replay", "FILE", "--state", "FILE", "--run", "--", "true"},
     "--state does not go with --replay: it answers from the recording, not from a device"},
    {"ReplayWithADump", {"--replay", "FILE", "--dump-state", "FILE", "--run", "--", "true"},
     "--dump-state does not go with --replay: it answers from the recording, not from a device"},
    // With forwarding too: the calls not recorded go to the device, whose state is its own.
    {"ReplayAndForwardingWithAState", {"--replay", "FILE", "--forward-user", "--state", "FILE"},
     "--state does not go with --replay: it answers from the recording, not from a device"},
    {"ReplayAndForwardingWithADump", {"--dump-state", "FILE", "--forward-user", "--replay", "FILE"},
     "--dump-state does not go with --replay: it answers from the recording, not from a device"},
    {"ReplayAndTwoForwardTargets", {"--replay", "FILE", "--forward-user", "--forward-system"},
     "choose one of --forward-address, --forward-user, --forward-system, --forward-host and --forward-machine"},
    {"ReplayMatchOfAnotherKind", {"--replay", "FILE", "--replay-match", "xml", "--run", "--", "true"},
     "--replay-match takes json, text or operation"},
    {"ReplayTimingAlone", {"--replay-timing", "--run", "--", "true"}, "--replay-timing goes with --replay"},
    {"ReplayStrictAlone", {"--replay-strict", "--run", "--", "true"}, "--replay-strict goes with --replay"},
    {"ReplayOfAnEmptyName", {"--replay", "", "--run", "--", "true"},
     "--replay needs a file name"},
};

class ReadBackOptions : public Compare, public ::testing::WithParamInterface<BadOptions> {};

// The file is a valid recording, so a refusal has to come from the options and not from what is in
// it; ABadState is the exception, as it reads the file as a state.
TEST_P(ReadBackOptions, AreRefusedAsAUsageError) {
    const std::string file = path("calls.jsonl");
    write_file(file, good_line);
    Args args = GetParam().args;
    // Replaces whole arguments equal to "FILE", while the message below has the word replaced
    // inside its text. Upper case keeps the words "file name" in other messages untouched.
    std::replace(args.begin(), args.end(), std::string("FILE"), file);
    std::string message = GetParam().message;
    replace_all(message, "FILE", file);
    std::string out, err;
    EXPECT_EQ(compare(args, &out, &err), 64);
    EXPECT_EQ(err, "quendra-standin: " + message + "\n");
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(CommandLine, ReadBackOptions, ::testing::ValuesIn(bad_options), row_name);

// A program's session, recorded once under --run and replayed with no
// device: "$CALL" is quendra-call. The clock.set error is a fault's.
const char session[] =
    "$CALL send.set '{\"id\": \"tx-1\", \"name\": \"Stage\"}'\n"
    "$CALL send.get '{}'\n"
    "$CALL send.get '{\"id\": \"tx-9\"}'\n"
    "printf '%s\\n' 'ownership.take {}' 'recv.set {\"id\": \"rx-1\", \"sink\": {\"gain_db\": -6.5}}' \\\n"
    "    'ownership.remove {}' | $CALL --batch\n"
    "$CALL device-info.get\n"
    "$CALL clock.set '{}'\n"
    "true\n";
const Args session_faults = {"--fault", "clock.set=error:com.example.Error.Busy:busy"};

// Runs shell programs under quendra-standin --run, first while recording and then from the
// recording. Tests run the same script text both times and compare what the program printed.
class Replay : public StandinRun {
protected:
    void SetUp() override {
        StandinRun::SetUp();
        // Set after the base class's SetUp(), since the folder's name is used here.
        recording = work + "/session.jsonl";
    }

    std::string script(const std::string &text) const {
        // Replaced before the shell sees the text: $CALL is not a shell variable here, and the
        // shell would expand it to nothing.
        std::string out = text;
        replace_all(out, "$CALL", call_command());
        return out;
    }

    // Runs `text` under --run with `options`; its status.
    int run_script(const Args &options, const std::string &text, std::string *out, std::string *err) {
        out->clear();
        err->clear();
        return run_with(options, {"sh", "-c", script(text)}, out, err);
    }

    // Records the session.
    void record(std::string *out, std::string *err) {
        // The faults belong to the recording run; a replay is started without them and has to take
        // the error from the file.
        Args options = {"--record", recording};
        options.insert(options.end(), session_faults.begin(), session_faults.end());
        // The script ends with `true`, so its status is 0 even though two of its calls get errors.
        // An ASSERT leaves this function and not the test that called it.
        ASSERT_EQ(run_script(options, session, out, err), 0) << *err;
    }

    std::string recording;
};

// The lines of a recording without what changes from run to run: the
// callers' names and the times; the owner's leaving is the model's to tell.
std::vector<std::string> calls_of(const std::string &text) {
    // Dumped with sorted keys, so two recordings compare equal if their calls hold the same
    // members in the same order of lines.
    std::vector<std::string> calls;
    for (const std::string &line : lines_of(text)) {
        // A line that does not parse gives null, which the jansson calls below accept; it is then
        // pushed as its raw text and shows up in the comparison instead of vanishing.
        json_t *value = json_loads(line.c_str(), 0, nullptr);
        if (!json_object_get(value, "left")) {
            json_object_del(value, "sender");
            json_object_del(value, "ms");
            char *dumped = json_dumps(value, JSON_COMPACT | JSON_SORT_KEYS);
            calls.push_back(dumped ? dumped : line);
            free(dumped);
        }
        json_decref(value);
    }
    return calls;
}

// Records the replay as well, so three things must match: the output, the errors and the calls
// themselves, once names and times are taken away.
TEST_F(Replay, TheSameProgramGivesTheSameOutputWithTheDeviceGone) {
    std::string recorded_out, recorded_err;
    record(&recorded_out, &recorded_err);
    // Makes sure the fault took effect while recording; otherwise the equal error texts below
    // would say nothing about replayed errors.
    ASSERT_NE(recorded_err.find("com.example.Error.Busy"), std::string::npos) << recorded_err;

    // A file of its own, because the replay reads the first recording in the same run.
    const std::string again = work + "/again.jsonl";
    std::string out, err;
    EXPECT_EQ(run_script({"--replay", recording, "--record", again}, session, &out, &err), 0) << err;
    EXPECT_EQ(out, recorded_out);
    EXPECT_EQ(err, recorded_err);
    // Each caller got what the recording says, a fault's error marked as one.
    EXPECT_EQ(calls_of(read_file(again)), calls_of(read_file(recording)));
}

// A device to record through forwarding, and how the recording compares with a fresh model. The
// session has 8 calls, of which clock.set is skipped as a fault, so 7 are compared.
struct Device {
    const char *name;
    const char *state; // the device's --state file, "" for a fresh one
    int status;        // --compare's against a fresh model
    std::vector<std::string> reports;
    const char *summary;
};
void PrintTo(const Device &row, std::ostream *os) { *os << row.name; }

const Device devices[] = {
    {"Fresh", "", 0, {}, "calls compared: 7, agreeing: 7, differing: 0, skipped: 1\n"},
    {"FromAState", state_of_another_device, 1,
     {"send.get: /senders/1: recorded {\"id\":\"tx-7\",", "device-info.get: /info/name: recorded \"Studio\"",
      "device-info.get: /clock/source: recorded \"external\""},
     "calls compared: 7, agreeing: 5, differing: 2, skipped: 1\n"},
    // A device of another identity: given the same to the model, they agree.
    {"OfAnotherIdentity", R"({"info": {"model": "Zelvo X1", "serial": "ZX-0042", "firmware": "4.2.1", "name": "Hall"}})",
     1,
     {R"(device-info.get: /info/model: recorded "Zelvo X1", the model "Quendra stand-in")",
      R"(device-info.get: /info/serial: recorded "ZX-0042", the model "QSI-0001")",
      R"(device-info.get: /info/firmware: recorded "4.2.1", the model ")" QUENDRA_VERSION "\"",
      R"(device-info.get: /info/name: recorded "Hall", the model "Quendra stand-in")"},
     "calls compared: 7, agreeing: 6, differing: 1, skipped: 1\n"},
};

class ReplayOfADevice : public Replay, public ::testing::WithParamInterface<Device> {};

// The session recorded through forwarding to a device (a stand-in on a bus
// of its own), replayed with the device gone, and compared with the model.
TEST_P(ReplayOfADevice, GivesTheSameOutputWithTheDeviceGoneAndComparesWithTheModel) {
    const Device &row = GetParam();
    PrivateBus device_bus;
    ASSERT_TRUE(device_bus.start());
    Args device = {QUENDRA_STANDIN_PROGRAM, "--address", device_bus.address()};
    const std::string state = work + "/device.json";
    if (*row.state) {
        std::ofstream(state) << row.state;
        device.insert(device.end(), {"--state", state});
    }
    ChildProcess device_standin;
    ASSERT_TRUE(device_standin.start(device));
    Args options = {"--forward-address", device_bus.address(), "--record", recording};
    options.insert(options.end(), session_faults.begin(), session_faults.end());
    std::string recorded_out, recorded_err, out, err;
    ASSERT_EQ(run_script(options, session, &recorded_out, &recorded_err), 0) << recorded_err;
    // The device ends first and its bus after it, both before the replay, so the answers that
    // follow cannot come from there.
    EXPECT_EQ(device_standin.stop(), 0);
    device_bus.stop();

    // Strict mode turns a recorded call left over into a failure, so status 0 also shows that all
    // 8 were asked for again.
    EXPECT_EQ(run_script({"--replay", recording, "--replay-strict"}, session, &out, &err), 0) << err;
    EXPECT_EQ(out, recorded_out);
    EXPECT_EQ(err, recorded_err);

    out.clear();
    err.clear();
    EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--compare", recording}, &out, &err), row.status) << out << err;
    for (const std::string &report : row.reports)
        EXPECT_NE(out.find(": " + report), std::string::npos) << out;
    // One line per expected report and one for the summary; a further report would raise the count
    // even if the searches above succeeded.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(row.reports.size()) + 1) << out;
    // Takes the last line. The search starts before the final newline, and when there is no
    // earlier one, rfind gives npos and adding 1 wraps to 0, so the single line is taken whole.
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), row.summary);
    if (*row.state) { // the model from the device's state agrees
        out.clear();
        // The same recording now agrees, which shows that forwarding added no differences of its
        // own.
        EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--compare", recording, "--state", state}, &out, &err), 0)
            << out << err;
        EXPECT_EQ(out, "calls compared: 7, agreeing: 7, differing: 0, skipped: 1\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, ReplayOfADevice, ::testing::ValuesIn(devices), row_name);

struct Replayed {
    const char *name;
    Args options; // besides --replay
    const char *script;
    int status;
    // A search for the empty text succeeds at position 0, so such rows leave the output unchecked.
    const char *out;     // a part of the program's output ("" for any)
    const char *message; // the stand-in's diagnostic after "--replay FILE: ", "" for none
    const char *refused; // the message of the error a caller got, "" for none
};
void PrintTo(const Replayed &row, std::ostream *os) { *os << row.name; }

// The session's lines: 1 send.set, 2 send.get {}, 3 send.get tx-9, 4 to 6 the
// batch, 7 device-info.get, 8 clock.set.
const Replayed replayed[] = {
    {"KeyOrderDoesNotMatter", {}, "$CALL send.set '{\"name\": \"Stage\", \"id\": \"tx-1\"}'\n$CALL send.get '{ }'", 0,
     "\"senders\": [{\"id\": \"tx-1\", \"name\": \"Stage\"", "6 recorded calls were never replayed: lines 3, 4, 5, 6, 7, 8",
     ""},
    {"KeyOrderMattersAsText", {"--replay-match", "text"}, "$CALL send.set '{\"name\": \"Stage\", \"id\": \"tx-1\"}'; true",
     1, "", "send.set: no unused recorded call matches (1 recorded, 1 unused, the nearest at line 1)",
     "send.set: no unused recorded call matches this request"},
    {"TheSameBytesMatchAsText", {"--replay-match", "text"}, "$CALL send.get '{}'", 0, "\"senders\"",
     "7 recorded calls were never replayed: lines 1, 3, 4, 5, 6, 7, 8", ""},
    {"AChangedRequestFailsTheRun", {}, "$CALL send.set '{\"id\": \"tx-1\", \"name\": \"pa55-w0rd\"}'; true", 1, "",
     "send.set: no unused recorded call matches (1 recorded, 1 unused, the nearest at line 1)",
     "send.set: no unused recorded call matches this request"},
    {"EachRecordedCallAnswersOnce", {}, "$CALL send.get '{}' && $CALL send.get '{}'; true", 1, "\"senders\"",
     "send.get: no unused recorded call matches (2 recorded, 1 unused, the nearest at line 3)",
     "send.get: no unused recorded call matches this request"},
    {"AnOperationNeverRecorded", {}, "$CALL recv.remove '{\"id\": \"rx-1\"}'; true", 1, "",
     "recv.remove: no unused recorded call matches (none recorded)",
     "recv.remove: no unused recorded call matches this request"},
    {"ACommandThatFailsKeepsItsStatus", {}, "$CALL recv.remove '{\"id\": \"rx-1\"}'; exit 7", 7, "",
     "recv.remove: no unused recorded call matches (none recorded)",
     "recv.remove: no unused recorded call matches this request"},
    {"AnyRequestInOrderByOperation", {"--replay-match", "operation"},
     "$CALL send.get '{\"id\": \"tx-7\"}' && $CALL send.get '{}'; true", 0, "\"senders\"",
     "6 recorded calls were never replayed: lines 1, 4, 5, 6, 7, 8", ""},
    {"StrictFailsForCallsNeverReplayed", {"--replay-strict"}, "$CALL send.get '{}'", 1, "\"senders\"",
     "7 recorded calls were never replayed: lines 1, 3, 4, 5, 6, 7, 8", ""},
    {"StrictPassesWhenAllAreReplayed", {"--replay-strict"}, session, 0, "\"owner\": null", "", ""},
};

class ReplayCalls : public Replay, public ::testing::WithParamInterface<Replayed> {};

// Records the full session anew for each row, so the line numbers in the messages hold and no row
// sees calls used up by another.
TEST_P(ReplayCalls, AnswerOnlyWhatTheRecordingHolds) {
    const Replayed &row = GetParam();
    std::string out, err;
    record(&out, &err);
    Args options = {"--replay", recording};
    options.insert(options.end(), row.options.begin(), row.options.end());
    // The recording's own output is cleared by run_script(), so the checks below see the replay
    // alone.
    EXPECT_EQ(run_script(options, row.script, &out, &err), row.status) << err;
    EXPECT_NE(out.find(row.out), std::string::npos) << out;
    const std::string prefix = "quendra-standin: --replay " + recording + ": ";
    if (*row.message) {
        EXPECT_NE(err.find(prefix + row.message + "\n"), std::string::npos) << err;
    } else {
        EXPECT_EQ(err.find("quendra-standin:"), std::string::npos) << err;
    }
    if (*row.refused) {
        EXPECT_NE(err.find(std::string("org.libquendra.Standin.Error.NotRecorded : ") + row.refused), std::string::npos)
            << err;
    }
    EXPECT_EQ(err.find(secret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Matching, ReplayCalls, ::testing::ValuesIn(replayed), row_name);

// The operations as line_of() takes them.
#define SEND_GET "send.get", "com.zelvo.Quendra.Netsend", "Get"
// Each of these macros gives three arguments, operation, interface and method, and leaves the
// request and the answer to the call of line_of().
#define SEND_SET "send.set", "com.zelvo.Quendra.Netsend", "Set"
#define RECV_GET "recv.get", "com.zelvo.Quendra.Netrecv", "Get"
#define RECV_REMOVE "recv.remove", "com.zelvo.Quendra.Netrecv", "Remove"
#define CLOCK_SET "clock.set", "com.zelvo.Quendra.Clock", "Set"
#define INFO_GET "device-info.get", "com.zelvo.Quendra", "GetDeviceInfo"

// Calls `member` of `interface` with `request` on `bus` as sd-bus sends it;
// the reply or the error, and how long it took.
struct Answer {
    // The value sd-bus returned, a negative errno on failure. The text fields stay empty unless
    // the matching part of the answer arrived.
    int r = 0;
    std::string signature, text, error_name, error_message;
    double ms = 0;
};
// Goes to the bus directly and blocks until the reply, an error or the connection's timeout. The
// tests need this to see a reply's type, an error's name and a timeout, none of which are in a
// plain reply text.
Answer call_raw(sd_bus *bus, const char *interface, const char *member, const char *request) {
    Answer a;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    auto start = std::chrono::steady_clock::now();
    a.r = sd_bus_call_method(bus, service_name, "/com/zelvo/Quendra", interface, member, &error, &reply, "s", request);
    a.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (a.r >= 0) {
        a.signature = sd_bus_message_get_signature(reply, true);
        const char *text = nullptr;
        // Read only if the reply is exactly one string; any other type is left to the signature.
        // The text belongs to the message, so it is copied before the message is released below.
        if (a.signature == "s" && sd_bus_message_read(reply, "s", &text) >= 0)
            a.text = text;
    } else if (sd_bus_error_is_set(&error)) {
        a.error_name = error.name;
        a.error_message = error.message ? error.message : "";
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return a;
}

TEST_F(Compare, AReplayAnswersEachCallAsRecorded) {
    const std::string file = path("calls.jsonl");
    write_file(file, line_of(SEND_GET, "{}", reply_member("not json at all")) +
                         line_of(SEND_SET, "{}", R"("error":{"name":"com.example.Error.Busy","message":"busy: later"},"fault":"error")") +
                         line_of(RECV_GET, "{}", R"("fault":"not-string")") +
                         line_of(RECV_REMOVE, "{}", R"("fault":"no-reply")") +
                         line_of(CLOCK_SET, "{}", R"("unanswered":"ended")") + R"({"left": ":1.99"})" "\n" +
                         line_of(INFO_GET, "{}", R"("fault":"exit")"));
    ASSERT_TRUE(restart({"--replay", file}));
    const uint64_t timeout_us = 300 * 1000;
    // Two calls get no answer at all, and each would otherwise hold the test for sd-bus's default
    // timeout. 300 ms is still ample for the calls that are answered.
    ASSERT_GE(sd_bus_set_method_call_timeout(bus, timeout_us), 0);

    Answer a = call_raw(bus, "com.zelvo.Quendra.Netsend", "Get", "{}");
    EXPECT_EQ(a.signature, "s");
    EXPECT_EQ(a.text, "not json at all");
    a = call_raw(bus, "com.zelvo.Quendra.Netsend", "Set", "{}");
    EXPECT_EQ(a.error_name, "com.example.Error.Busy");
    EXPECT_EQ(a.error_message, "busy: later");
    a = call_raw(bus, "com.zelvo.Quendra.Netrecv", "Get", "{}");
    EXPECT_EQ(a.signature, "i");
    // A recorded no-reply, and a call that was never answered, get nothing.
    const std::pair<const char *, const char *> silent[] = {{"com.zelvo.Quendra.Netrecv", "Remove"},
                                                            {"com.zelvo.Quendra.Clock", "Set"}};
    for (const auto &method : silent) {
        SCOPED_TRACE(method.second);
        auto start = std::chrono::steady_clock::now();
        a = call_raw(bus, method.first, method.second, "{}");
        EXPECT_EQ(a.r, -ETIMEDOUT);
        // The error code alone could come early; the elapsed time shows that the caller really
        // waited for its 300 ms.
        EXPECT_TRUE(ended_on_timeout(start, timeout_us));
    }
    a = call_raw(bus, "com.zelvo.Quendra", "GetDeviceInfo", "{}");
    EXPECT_LT(a.r, 0);
    // Status 3 comes from the replayed exit and not from being stopped, and an error return from
    // the call above fits the process ending while the caller waits.
    EXPECT_EQ(standin.stop(0), 3); // the recorded exit fault, replayed
    // Every entry was used: nothing is reported.
    EXPECT_EQ(standin_err.text(), "");
}

// A recorded restart: --compare starts the model again where the device
// started again, and a replay restarts the service there.
TEST_F(Compare, ARestartIsComparedAsAFreshStartAndReplayedAsARestart) {
    const std::string file = path("calls.jsonl");
    ASSERT_TRUE(restart({"--record", file, "--fault", "clock.set=restart:0"}));
    ASSERT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Set, R"({"id": "tx-9"})")), "<ok>");
    EXPECT_EQ(com_zelvo_Quendra_Clock_Set(bus, "{}"), nullptr);
    ASSERT_TRUE(wait_until_owned(bus, service_name));
    const std::string fresh = call(bus, com_zelvo_Quendra_Send_Get, "{}");
    EXPECT_EQ(fresh.find("tx-9"), std::string::npos) << fresh;
    EXPECT_EQ(standin.stop(), 0);
    std::string out, err;
    EXPECT_EQ(compare({"--compare", file}, &out, &err), 0) << out << err;
    EXPECT_EQ(out, "calls compared: 2, agreeing: 2, differing: 0, skipped: 1\n");

    ASSERT_TRUE(start_standin({"--replay", file}));
    ASSERT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Set, R"({"id": "tx-9"})")), "<ok>");
    EXPECT_EQ(com_zelvo_Quendra_Clock_Set(bus, "{}"), nullptr);
    log.clear();
    EXPECT_EQ(com_zelvo_Quendra_Send_Get(bus, "{}"), nullptr); // in the pause
    EXPECT_EQ(log.lines().size(), 1u);
    ASSERT_TRUE(wait_until_owned(bus, service_name));
    EXPECT_EQ(call(bus, com_zelvo_Quendra_Send_Get, "{}"), fresh);
    EXPECT_EQ(standin.stop(), 0);
}

// The body of a reply as JSON (every value here a string or an int32).
std::string body_of(sd_bus_message *reply) {
    std::string out = "[";
    for (char type; sd_bus_message_peek_type(reply, &type, nullptr) > 0;) {
        out += out.size() > 1 ? "," : "";
        if (type == 's') {
            const char *s = nullptr;
            sd_bus_message_read(reply, "s", &s);
            out += std::string("\"") + s + "\"";
        } else if (type == 'i') {
            int32_t i = 0;
            sd_bus_message_read(reply, "i", &i);
            out += std::to_string(i);
        } else {
            return "(a " + std::string(1, type) + ")";
        }
    }
    return out + "]";
}

// A device's reply of another signature than one string, recorded, goes to
// the caller as the device sent it; and a call the device answered after its
// caller had left is replayed as any other.
TEST_F(Compare, AReplyOfAnySignatureIsReplayedAsSent) {
    const std::string file = path("calls.jsonl"), again = path("again.jsonl");
    write_file(file, line_of(SEND_GET, "{}", R"("signature":"ss","values":["ok","second"])") +
                         line_of(SEND_SET, "{}", R"("signature":"i","values":[-7])") +
                         line_of(RECV_GET, "{}", R"("signature":"","values":[])") +
                         line_of(CLOCK_SET, "{}", reply_member(R"({"status": "ok"})") + R"(,"caller_gone":true)"));
    ASSERT_TRUE(restart({"--replay", file, "--record", again, "--verbose"}));
    const struct {
        const char *interface, *member, *signature, *body;
    } calls[] = {{"com.zelvo.Quendra.Netsend", "Get", "ss", R"(["ok","second"])"},
                 {"com.zelvo.Quendra.Netsend", "Set", "i", "[-7]"},
                 {"com.zelvo.Quendra.Netrecv", "Get", "", "[]"},
                 {"com.zelvo.Quendra.Clock", "Set", "s", R"(["{"status": "ok"}"])"}};
    for (const auto &c : calls) {
        SCOPED_TRACE(c.member);
        sd_bus_message *reply = nullptr;
        ASSERT_GE(sd_bus_call_method(bus, service_name, "/com/zelvo/Quendra", c.interface, c.member, nullptr, &reply,
                                     "s", "{}"),
                  0);
        EXPECT_STREQ(sd_bus_message_get_signature(reply, true), c.signature);
        EXPECT_EQ(body_of(reply), c.body);
        sd_bus_message_unref(reply);
    }
    EXPECT_EQ(standin.stop(), 0);
    const std::string err = standin_err.text(), caller = unique_name(bus);
    EXPECT_NE(err.find("send.get from " + caller + ": reply of signature \"ss\"\n"), std::string::npos) << err;
    EXPECT_NE(err.find("recv.get from " + caller + ": reply of signature \"\"\n"), std::string::npos) << err;
    EXPECT_NE(err.find("clock.set from " + caller + ": ok\n"), std::string::npos) << err;
    // Recorded again as it was sent: the caller of this replay got it.
    const std::vector<std::string> lines = lines_of(read_file(again));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(R"("signature":"ss","values":["ok","second"])"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find(R"("signature":"","values":[])"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].find("caller_gone"), std::string::npos) << lines[3];
}

// The largest answer a recording may hold still fits a message on the bus,
// header and all: a caller gets it whole.
TEST_F(Compare, AReplyAtTheLimitOfARecordingReachesTheCaller) {
    const std::string file = path("calls.jsonl");
    const std::string reply(32 * 1024 * 1024 - 4096 - 5, 'x'); // with its length and NUL: the limit
    write_file(file, line_of(RECV_GET, "{}", reply_member(reply)));
    ASSERT_TRUE(restart({"--replay", file}));
    Answer a = call_raw(bus, "com.zelvo.Quendra.Netrecv", "Get", "{}");
    EXPECT_EQ(a.r, 1);
    EXPECT_EQ(a.text.size(), reply.size());
    EXPECT_EQ(standin.stop(), 0);
}

// The device ran a call whose caller had left: the model runs it too, and
// what follows agrees; a call the device never answered stays passed over.
TEST_F(Compare, ACallAnsweredAfterItsCallerLeftIsAppliedToTheModel) {
    const std::string file = path("calls.jsonl");
    const char created[] = R"({"status": "ok", "created": true, "receiver": {"id": "rx-1", "name": "", "address": "",
        "port": 5004, "channels": 2, "enabled": false, "sink": {"latency_ms": 20, "gain_db": 0.0, "muted": false}}})";
    const char receivers[] = R"({"status": "ok", "receivers": [{"id": "rx-1", "name": "", "address": "", "port": 5004,
        "channels": 2, "enabled": false, "sink": {"latency_ms": 20, "gain_db": 0.0, "muted": false}}],
        "default_sources": []})";
    write_file(file, line_of("recv.set", "com.zelvo.Quendra.Netrecv", "Set", R"({"id": "rx-1"})",
                             reply_member(created) + R"(,"caller_gone":true)") +
                         line_of("recv.set", "com.zelvo.Quendra.Netrecv", "Set", R"({"id": "rx-2"})",
                                 R"("unanswered":"caller-gone")") +
                         line_of(RECV_GET, "{}", reply_member(receivers)));
    std::string out, err;
    EXPECT_EQ(compare({"--compare", file}, &out, &err), 0) << out << err;
    EXPECT_EQ(out, "calls compared: 2, agreeing: 2, differing: 0, skipped: 1\n");
}

// The model answers with one string: a recorded reply of another signature
// is a difference.
TEST_F(Compare, AReplyOfAnotherSignatureDiffersFromTheModels) {
    const std::string file = path("calls.jsonl");
    write_file(file, line_of(RECV_GET, "{}", R"("signature":"ss","values":["a","b"])"));
    std::string out, err;
    EXPECT_EQ(compare({"--compare", file}, &out, &err), 1) << err;
    EXPECT_EQ(out, "line 1: recv.get: recorded a reply of signature \"ss\", the model one string\n"
                   "calls compared: 1, agreeing: 0, differing: 1, skipped: 0\n");
}

TEST_F(Compare, AReplayedCallThatMatchesNothingGetsTheStandInsOwnError) {
    const std::string file = path("calls.jsonl");
    write_file(file, line_of(SEND_GET, R"({"id": "tx-1"})", reply_member("{}")) + line_of(SEND_SET, "{}", reply_member("{}")) +
                         line_of(SEND_GET, R"({"id": "tx-2"})", reply_member("{}")) +
                         line_of(SEND_GET, R"({"id": "tx-3"})", reply_member("{}")));
    ASSERT_TRUE(restart({"--replay", file}));
    Answer a = call_raw(bus, "com.zelvo.Quendra.Netsend", "Get", R"({"id": "tx-2"})");
    EXPECT_EQ(a.text, "{}");
    a = call_raw(bus, "com.zelvo.Quendra.Netsend", "Get", R"({"id": "pa55-w0rd"})");
    EXPECT_EQ(a.error_name, "org.libquendra.Standin.Error.NotRecorded");
    EXPECT_EQ(a.error_message, "send.get: no unused recorded call matches this request");
    EXPECT_EQ(standin.stop(), 1);
    EXPECT_EQ(standin_err.text(),
              "quendra-standin: --replay " + file +
                  ": send.get: no unused recorded call matches (3 recorded, 2 unused, the nearest at lines 1, 4)\n"
                  "quendra-standin: --replay " + file + ": 3 recorded calls were never replayed: lines 1, 2, 4\n");
}

TEST_F(Compare, AnOversizeRequestTheRecordingCutReplaysForItsLength) {
    const std::string file = path("calls.jsonl");
    ASSERT_TRUE(restart({"--record", file}));
    // 70,012 bytes: 70,000 letters and 12 bytes of JSON around them, past the limit of 65,536 at
    // which a request is refused and cut in the recording.
    const std::string oversize = "{\"name\": \"" + std::string(70000, 'a') + "\"}";
    const Answer recorded = call_raw(bus, "com.zelvo.Quendra.Netsend", "Set", oversize.c_str());
    EXPECT_EQ(recorded.text, R"({"error": "request is larger than 65536 bytes"})");
    EXPECT_EQ(standin.stop(), 0);
    // Without the mark the replay below would be an ordinary match by content and not one by
    // length.
    ASSERT_NE(read_file(file).find("\"request_truncated\":true"), std::string::npos);

    ASSERT_TRUE(start_standin({"--replay", file}));
    // As JSON the added blank would make no difference, but the recording lacks the end of the
    // request, so its length must agree: 70,013 is not 70,012. The miss comes first to show that
    // it does not use up the entry.
    EXPECT_EQ(call_raw(bus, "com.zelvo.Quendra.Netsend", "Set", (oversize + " ").c_str()).error_name,
              "org.libquendra.Standin.Error.NotRecorded"); // another length
    EXPECT_EQ(call_raw(bus, "com.zelvo.Quendra.Netsend", "Set", oversize.c_str()).text, recorded.text);
    // One unmatched call is enough for status 1, even though the recorded one was replayed
    // afterwards.
    EXPECT_EQ(standin.stop(), 1);
}

// Two requests for the same operation and whether --replay-match takes the second for the first.
struct Matching {
    const char *name;
    const char *match; // --replay-match
    const char *recorded, *request;
    bool matches;
};
void PrintTo(const Matching &row, std::ostream *os) { *os << row.name; }

// In json mode the order of members and blanks do not count, while the order of array items and
// the difference between 5004 and 5004.0 do. Text that is not JSON, or has a member twice, falls
// back to its bytes: {"a": 1, "a": 2} does not match {"a": 2}, though a parser that keeps the last
// value would make them equal.
const Matching matchings[] = {
    {"MembersInAnotherOrderAndBlanks", "json", R"({"a": 1, "b": [1, {"c": true, "d": null}]})",
     R"({"b":[1,{"d":null,"c":true}],"a":1})", true},
    {"MembersInAnotherOrderAsText", "text", R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", false},
    {"TheSameBytesAsText", "text", R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2})", true},
    {"ArrayItemsInAnotherOrder", "json", R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
    {"AnIntegerIsNoReal", "json", R"({"port": 5004})", R"({"port": 5004.0})", false},
    {"RealsOfOneValue", "json", R"({"gain_db": 0.5})", R"({"gain_db": 5e-1})", true},
    {"NegativeZero", "json", R"({"gain_db": -0.0})", R"({"gain_db": 0.0})", true},
    {"AnEscapeAndItsCharacter", "json", R"({"name": "\u0041"})", R"({"name": "A"})", true},
    {"AnotherString", "json", R"({"name": "A"})", R"({"name": "a"})", false},
    {"AMemberMore", "json", R"({"a": 1})", R"({"a": 1, "b": null})", false},
    {"NotJsonByItsBytes", "json", "not json", "not json", true},
    {"NotJsonOtherwiseBlank", "json", "not json", "not  json", false},
    {"DuplicateMembersByTheirBytes", "json", R"({"a": 1, "a": 2})", R"({"a": 2})", false},
    {"AnyRequestByOperation", "operation", R"({"a": 1})", "[]", true},
};

class ReplayMatching : public Compare, public ::testing::WithParamInterface<Matching> {};

// The recorded answer is a plain word, so receiving it can only mean that the entry was taken.
TEST_P(ReplayMatching, TellsTheSameRequestFromAnother) {
    const Matching &row = GetParam();
    const std::string file = path("calls.jsonl");
    write_file(file, line_of(RECV_GET, row.recorded, reply_member("recorded")));
    ASSERT_TRUE(restart({"--replay", file, "--replay-match", row.match}));
    const Answer a = call_raw(bus, "com.zelvo.Quendra.Netrecv", "Get", row.request);
    if (row.matches) {
        EXPECT_EQ(a.text, "recorded");
    } else {
        EXPECT_EQ(a.error_name, "org.libquendra.Standin.Error.NotRecorded");
        // The recorded call is still there for the request it holds.
        EXPECT_EQ(call_raw(bus, "com.zelvo.Quendra.Netrecv", "Get", row.recorded).text, "recorded");
        // The later match does not make up for the earlier miss: the run still ends with 1.
        EXPECT_EQ(standin.stop(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, ReplayMatching, ::testing::ValuesIn(matchings), row_name);

// Time limits for one way of replaying. The lower limits are the recorded times, below which an
// answer would have come too early; the upper ones allow for a slow machine.
struct Timing {
    const char *name;
    Args options; // besides --replay
    double slow_low, slow_high;     // ms the slow call takes (3000 recorded)
    double fraction_low, fraction_high; // ms the call recorded at 1500.5 takes
};
void PrintTo(const Timing &row, std::ostream *os) { *os << row.name; }

// Without timing, the upper limits of 1500 and 1000 ms lie below the recorded 3000 and 1500.5, so
// a delay applied by mistake would fail. With timing, the lower limit of 1500.5 also catches a
// fraction of a millisecond being cut off.
const Timing timings[] = {
    {"AsRecorded", {"--replay-timing"}, 3000, 8000, 1500.5, 5000},
    {"AtOnceWithoutTiming", {}, 0, 1500, 0, 1000},
};

class ReplayTiming : public Compare, public ::testing::WithParamInterface<Timing> {};

TEST_P(ReplayTiming, HoldsUpNoOtherCaller) {
    const Timing &row = GetParam();
    const std::string file = path("calls.jsonl");
    write_file(file, line_of(SEND_SET, R"({"id": "slow"})", reply_member("slow") + R"(,"ms":3000)") +
                         line_of(SEND_GET, "{}", reply_member("quick") + R"(,"ms":0.5)") +
                         line_of(RECV_GET, "{}", reply_member("fraction") + R"(,"ms":1500.5)"));
    Args args = {"--replay", file};
    args.insert(args.end(), row.options.begin(), row.options.end());
    ASSERT_TRUE(restart(args));
    BusPtr other = connect_to(test_bus().address());
    ASSERT_TRUE(other);
    // Set by the reply's callback, which can run only while `other` is processed further down.
    // Until then null means that no reply has been handled.
    sd_bus_message *slow = nullptr;
    auto start = std::chrono::steady_clock::now();
    ASSERT_GE(sd_bus_call_method_async(
                  other.get(), nullptr, service_name, "/com/zelvo/Quendra", "com.zelvo.Quendra.Netsend", "Set",
                  [](sd_bus_message *m, void *userdata, sd_bus_error *) {
                      *static_cast<sd_bus_message **>(userdata) = sd_bus_message_ref(m);
                      // The message is released by sd-bus after the callback, so the line above
                      // takes a reference; it is given back once the text has been read.
                      return 0;
                  },
                  &slow, "s", R"({"id": "slow"})"),
              0);
    // The asynchronous call is only queued so far. Flushing puts it on its way before the other
    // caller starts; otherwise there might be no slow call to be held up by.
    ASSERT_GE(sd_bus_flush(other.get()), 0);

    // Meanwhile another caller is answered, after its own recorded time.
    Answer quick = call_raw(bus, "com.zelvo.Quendra.Netsend", "Get", "{}");
    EXPECT_EQ(quick.text, "quick");
    // Holds for both rows, since the time recorded for this call is just 0.5 ms.
    EXPECT_LT(quick.ms, 1000);
    Answer fraction = call_raw(bus, "com.zelvo.Quendra.Netrecv", "Get", "{}");
    EXPECT_EQ(fraction.text, "fraction");
    EXPECT_GE(fraction.ms, row.fraction_low);
    EXPECT_LT(fraction.ms, row.fraction_high);

    // Gives the reply up to 10 seconds, more than the largest limit of 8000 ms, so a late answer
    // is reported by the time check below and not as a missing one.
    ASSERT_TRUE(process_until(other.get(), [&] { return slow != nullptr; }, 10000));
    // Counted from before the slow call was sent, so it includes the two calls made meanwhile.
    // With timing these take about 1501 ms, well within the 3000 the slow one needs, and do not
    // stretch the result.
    const double slow_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const char *text = nullptr;
    EXPECT_GE(sd_bus_message_read(slow, "s", &text), 0);
    EXPECT_STREQ(text, "slow");
    sd_bus_message_unref(slow);
    EXPECT_GE(slow_ms, row.slow_low);
    EXPECT_LT(slow_ms, row.slow_high);
}

INSTANTIATE_TEST_SUITE_P(Replays, ReplayTiming, ::testing::ValuesIn(timings), row_name);

// A replayed reply's verdict on the --verbose line is the library's: a reply
// without "status": "ok", or with an "error", is no success.
class ReplayVerdict : public Compare, public ::testing::WithParamInterface<ReplyVerdict> {};

TEST_P(ReplayVerdict, TheVerboseLineJudgesTheReplyAsTheLibraryDoes) {
    const std::string file = path("calls.jsonl");
    write_file(file, line_of(RECV_GET, "{}", reply_member(GetParam().reply)));
    ASSERT_TRUE(restart({"--replay", file, "--verbose"}));
    EXPECT_EQ(call_raw(bus, "com.zelvo.Quendra.Netrecv", "Get", "{}").text, GetParam().reply);
    EXPECT_EQ(standin.stop(), 0);
    const std::string err = standin_err.text();
    EXPECT_NE(err.find("recv.get from " + unique_name(bus) + ": " + GetParam().verdict + "\n"), std::string::npos)
        << err;
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplayVerdict, ::testing::ValuesIn(reply_verdicts), row_name);

#undef SEND_GET
#undef SEND_SET
#undef RECV_GET
#undef RECV_REMOVE
#undef CLOCK_SET
#undef INFO_GET

} // namespace
