// Recordings read back: quendra-standin --compare against the device model,
// and the files it refuses.
#include "calls.h"
#include "fixture.h"
#include "kit.h"

#include <quendra.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace quendra_test;

namespace {

using Args = std::vector<std::string>;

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
    int compare(const Args &args, std::string *out, std::string *err) {
        Args argv = {QUENDRA_STANDIN_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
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
            if (step.first == com_zelvo_Quendra_Take_Ownership) // refused while owned
                g_free(com_zelvo_Quendra_Clock_Set(other.get(), "{}"));
        }
        g_free(com_zelvo_Quendra_DeviceInfo_Get(other.get(), "{}"));
        EXPECT_EQ(standin.stop(), 0);
    }
};

const char state_of_another_device[] = R"({"info": {"name": "Studio"}, "clock": {"source": "external"},
    "senders": [{"id": "tx-7", "name": "Desk"}]})";

struct Agreeing {
    const char *name;
    Args options; // the recording stand-in's
    const char *summary;
};
void PrintTo(const Agreeing &row, std::ostream *os) { *os << row.name; }

// A fault answers instead of the device: compare skips the call and does not
// feed it to the model, whose later answers still agree.
const Agreeing agreeing[] = {
    {"WithoutFaults", {}, "calls compared: 19, agreeing: 19, differing: 0, skipped: 0\n"},
    {"NotAStringSkipped", {"--fault", "recv.get=not-string"}, "calls compared: 18, agreeing: 18, differing: 0, skipped: 1\n"},
};

class CompareAgreeing : public Compare, public ::testing::WithParamInterface<Agreeing> {};

TEST_P(CompareAgreeing, ARecordingOfTheModelAgreesOnEveryCall) {
    const std::string file = path("calls.jsonl");
    record_session(GetParam().options, file);
    std::string out, err;
    EXPECT_EQ(compare({"--compare", file}, &out, &err), 0) << out << err;
    EXPECT_EQ(out, GetParam().summary);
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Recordings, CompareAgreeing, ::testing::ValuesIn(agreeing), row_name);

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

    // Started from the same device, the model agrees.
    EXPECT_EQ(compare({"--compare", file, "--state", state}, &out, &err), 0) << out << err;
    EXPECT_EQ(out, "calls compared: 19, agreeing: 19, differing: 0, skipped: 0\n");
}

// A recording line of `operation` (as quendra-call names it) whose answer
// is `answer`, the members that follow the request: `"reply": "..."` or the like.
std::string line_of(const char *operation, const char *interface, const char *member, const char *request,
                    const std::string &answer) {
    json_t *head = json_pack("{s:n, s:s, s:s, s:s, s:s}", "sender", "operation", operation, "interface", interface,
                             "member", member, "request", request);
    char *text = json_dumps(head, JSON_COMPACT);
    std::string out = text;
    free(text);
    json_decref(head);
    out.pop_back(); // the closing brace
    return out + "," + answer + "}\n";
}

std::string reply_member(const std::string &reply) {
    json_t *s = json_string(reply.c_str());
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
    Args ignore;        // --ignore values
    const char *report; // after "line 1: OPERATION: ", or "" when the call agrees
};
void PrintTo(const Difference &row, std::ostream *os) { *os << row.name; }

#define RECV_GET "recv.get", "com.zelvo.Quendra.Netrecv", "Get", "{}"
const Difference differences[] = {
    {"MembersInAnotherOrder", RECV_GET, reply_member(R"({"default_sources": [], "receivers": [], "status": "ok"})"),
     {}, ""},
    {"AMemberOnlyRecorded", RECV_GET,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [], "uptime": 5})"), {},
     "/uptime: recorded 5, the model nothing"},
    {"AMemberOnlyTheModelGives", RECV_GET, reply_member(R"({"status": "ok", "receivers": []})"), {},
     "/default_sources: recorded nothing, the model []"},
    {"ALongerArray", RECV_GET,
     reply_member(R"({"status": "ok", "receivers": [{"id": "rx-1"}], "default_sources": []})"), {},
     R"(/receivers/0: recorded {"id":"rx-1"}, the model nothing)"},
    {"AnotherType", RECV_GET, reply_member(R"({"status": "ok", "receivers": {}, "default_sources": []})"), {},
     "/receivers: recorded {}, the model []"},
    {"TheWholeReply", RECV_GET, reply_member("[]"), {},
     R"(the whole reply: recorded [], the model {"status":"ok","receivers":[],"default_sources":[]})"},
    {"NotJson", RECV_GET, reply_member("not json"), {}, "the recorded reply is not JSON"},
    {"ADBusError", RECV_GET, R"("error":{"name":"com.example.Error.Gone","message":"gone"})", {},
     "recorded the error com.example.Error.Gone, the model a reply"},
    {"AnIntegerIsNoReal", "recv.set", "com.zelvo.Quendra.Netrecv", "Set", R"({"id": "rx-1"})",
     reply_member(R"({"status": "ok", "created": true, "receiver": {"id": "rx-1", "name": "", "address": "",
                     "port": 5004, "channels": 2, "enabled": false,
                     "sink": {"latency_ms": 20, "gain_db": 0, "muted": false}}})"),
     {}, "/receiver/sink/gain_db: recorded 0, the model 0.0"},
    {"APathEscaped", "device-info.patch", "com.zelvo.Quendra", "PatchDeviceInfo", R"({"a/b~c": 1})",
     reply_member(R"({"status": "ok", "info": {"model": "Quendra stand-in", "serial": "QSI-0001",
                     "firmware": ")" QUENDRA_VERSION R"(", "name": "Quendra stand-in", "a/b~c": 2}})"),
     {}, "/info/a~1b~0c: recorded 2, the model 1"},
    {"AnIgnoredMember", RECV_GET,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [], "uptime": 5})"),
     {"recv.get:/uptime"}, ""},
    {"AnIgnoredEscapedPath", "device-info.patch", "com.zelvo.Quendra", "PatchDeviceInfo", R"({"a/b~c": 1})",
     reply_member(R"({"status": "ok", "info": {"model": "Quendra stand-in", "serial": "QSI-0001",
                     "firmware": ")" QUENDRA_VERSION R"(", "name": "Quendra stand-in", "a/b~c": 2}})"),
     {"device-info.patch:/info/a~1b~0c"}, ""},
    {"AnIgnoredArrayItem", RECV_GET,
     reply_member(R"({"status": "ok", "receivers": [{"id": "rx-1"}], "default_sources": []})"),
     {"recv.get:/receivers/0"}, ""},
    {"TheWholeReplyIgnored", RECV_GET, reply_member("[]"), {"recv.get:"}, ""},
    {"IgnoredForAnotherOperation", RECV_GET,
     reply_member(R"({"status": "ok", "receivers": [], "default_sources": [], "uptime": 5})"),
     {"send.get:/uptime"}, "/uptime: recorded 5, the model nothing"},
};
#undef RECV_GET

class CompareReply : public Compare, public ::testing::WithParamInterface<Difference> {};

TEST_P(CompareReply, NamesTheFirstMemberWhereTheRepliesDiffer) {
    const Difference &row = GetParam();
    const std::string file = path("calls.jsonl");
    write_file(file, line_of(row.operation, row.interface, row.member, row.request, row.answer));
    Args args = {"--compare", file};
    for (const std::string &ignore : row.ignore)
        args.insert(args.end(), {"--ignore", ignore});
    std::string out, err;
    const bool agrees = !*row.report;
    EXPECT_EQ(compare(args, &out, &err), agrees ? 0 : 1) << err;
    EXPECT_EQ(out, (agrees ? std::string() : "line 1: " + std::string(row.operation) + ": " + row.report + "\n") +
                       "calls compared: 1, agreeing: " + (agrees ? "1, differing: 0" : "0, differing: 1") + ", skipped: 0\n");
    EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Replies, CompareReply, ::testing::ValuesIn(differences), row_name);

// The request below stands for one that carries a secret: no message repeats it.
const char secret[] = "pa55-w0rd";
#define CALL_HEAD R"({"sender": ":1.7", "operation": "send.set", "interface": "com.zelvo.Quendra.Netsend", "member": "Set", "request": "{\"key\": \"pa55-w0rd\"}")"
const std::string good_line = CALL_HEAD R"(, "reply": "{}"})" "\n";

struct BadRecording {
    const char *name;
    std::string text;
    const char *reason; // after "--compare FILE: "
};
void PrintTo(const BadRecording &row, std::ostream *os) { *os << row.name; }

const BadRecording bad_recordings[] = {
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
    {"NoAnswer", CALL_HEAD "}\n", "line 1: needs one of \"reply\", \"error\", \"fault\" and \"unanswered\""},
    {"TwoAnswers", CALL_HEAD R"(, "reply": "{}", "error": {"name": "a.b", "message": ""}})" "\n",
     "line 1: holds more than one of \"reply\", \"error\", \"fault\" and \"unanswered\""},
    {"AnErrorOfTheWrongShape", CALL_HEAD R"(, "error": "com.example.Error.Gone"})" "\n",
     "line 1: member \"error\" must be an object of two strings, \"name\" and \"message\""},
    {"AnErrorNameDBusRefuses", CALL_HEAD R"(, "error": {"name": "gone", "message": ""}})" "\n",
     "line 1: member \"error\": \"name\" is not a D-Bus error name"},
    {"AReplyDBusCannotCarry", CALL_HEAD R"(, "reply": "a\ufffeb"})" "\n",
     "line 1: member \"reply\" holds a character D-Bus cannot carry"},
    {"AnUnknownFault", CALL_HEAD R"(, "fault": "explode"})" "\n",
     "line 1: member \"fault\" must be \"error\", \"reply\", \"not-string\", \"no-reply\" or \"exit\""},
    {"AnErrorFaultWithAReply", CALL_HEAD R"(, "fault": "error", "reply": "{}"})" "\n",
     "line 1: member \"fault\": \"error\" does not go with \"reply\""},
    {"AReplyFaultWithoutItsReply", CALL_HEAD R"(, "fault": "reply"})" "\n",
     "line 1: member \"fault\": \"reply\" does not go with neither \"reply\" nor \"error\""},
    {"AnUnknownUnanswered", CALL_HEAD R"(, "unanswered": "later"})" "\n",
     "line 1: member \"unanswered\" must be \"caller-gone\" or \"ended\""},
    {"NegativeMilliseconds", CALL_HEAD R"(, "reply": "{}", "ms": -1})" "\n",
     "line 1: member \"ms\" must be a number of milliseconds from 0 to 86400000"},
    {"MillisecondsAsText", CALL_HEAD R"(, "reply": "{}", "ms": "5"})" "\n",
     "line 1: member \"ms\" must be a number of milliseconds from 0 to 86400000"},
    {"AnUnknownMember", CALL_HEAD R"(, "reply": "{}", "colour": "red"})" "\n", "line 1: unknown member \"colour\""},
    {"ADuplicateMember", CALL_HEAD R"(, "reply": "{}", "reply": "{}"})" "\n", "line 1: a member appears twice"},
    {"AnOwnerLeavingWithoutAName", R"({"left": null})" "\n", "line 1: member \"left\" must be a string"},
};
#undef CALL_HEAD

class BadRecordingFile : public Compare, public ::testing::WithParamInterface<BadRecording> {};

TEST_P(BadRecordingFile, IsRefusedNamingTheLineAndTheMember) {
    const std::string file = path("calls.jsonl");
    write_file(file, GetParam().text);
    std::string out, err;
    EXPECT_EQ(compare({"--compare", file}, &out, &err), 64);
    EXPECT_EQ(err, "quendra-standin: --compare " + file + ": " + GetParam().reason + "\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err.find(secret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, BadRecordingFile, ::testing::ValuesIn(bad_recordings), row_name);

TEST_F(Compare, ReadsARecordingFromAPipeAndRefusesOtherFiles) {
    std::string out, err;
    EXPECT_EQ(run_command({"sh", "-c", std::string(QUENDRA_STANDIN_PROGRAM) + " --compare /dev/stdin"}, &out, &err,
                          good_line),
              1);
    EXPECT_EQ(out.substr(out.find('\n') + 1), "calls compared: 1, agreeing: 0, differing: 1, skipped: 0\n") << out;
    for (const std::string &file : {std::string("/dev/zero"), dir_, path("none")}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(compare({"--compare", file}, &out, &err), 64);
        EXPECT_EQ(err.rfind("quendra-standin: --compare " + file + ": ", 0), 0u) << err;
    }
}

struct BadOptions {
    const char *name;
    Args args; // "FILE" is the good recording's path
    const char *message;
};
void PrintTo(const BadOptions &row, std::ostream *os) { *os << row.name; }

const BadOptions bad_options[] = {
    {"ABus", {"--compare", "FILE", "--address", "unix:path=/x"}, "--compare takes only --state and --ignore: it uses no bus"},
    {"ARun", {"--compare", "FILE", "--run", "--", "true"}, "--compare takes only --state and --ignore: it uses no bus"},
    {"ARecording", {"--compare", "FILE", "--record", "FILE"}, "--compare takes only --state and --ignore: it uses no bus"},
    {"AnEmptyName", {"--compare", ""}, "--compare and --state need a file name"},
    {"IgnoreAlone", {"--ignore", "recv.get:/x"}, "--ignore goes with --compare"},
    {"IgnoreWithoutAPath", {"--compare", "FILE", "--ignore", "recv.get"},
     "--ignore 'recv.get': needs OPERATION:PATH, e.g. device-info.get:/info/name"},
    {"IgnoreOfAnUnknownOperation", {"--compare", "FILE", "--ignore", "recv.got:/x"},
     "--ignore 'recv.got:/x': no operation of that name (see quendra-call --list)"},
    {"IgnoreOfAPathWithoutASlash", {"--compare", "FILE", "--ignore", "recv.get:x"},
     "--ignore 'recv.get:x': a JSON Pointer is empty or starts with '/'"},
    {"IgnoreOfABadEscape", {"--compare", "FILE", "--ignore", "recv.get:/a~2"},
     "--ignore 'recv.get:/a~2': '~' is followed by 0 or 1 in a JSON Pointer"},
    {"ABadState", {"--compare", "FILE", "--state", "FILE"}, "--state FILE: unknown member \"sender\""},
};

class CompareOptions : public Compare, public ::testing::WithParamInterface<BadOptions> {};

TEST_P(CompareOptions, AreRefusedAsAUsageError) {
    const std::string file = path("calls.jsonl");
    write_file(file, good_line);
    Args args = GetParam().args;
    std::replace(args.begin(), args.end(), std::string("FILE"), file);
    std::string message = GetParam().message;
    replace_all(message, "FILE", file);
    std::string out, err;
    EXPECT_EQ(compare(args, &out, &err), 64);
    EXPECT_EQ(err, "quendra-standin: " + message + "\n");
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(CommandLine, CompareOptions, ::testing::ValuesIn(bad_options), row_name);

} // namespace
