// quendra-call as a user runs it: exit statuses, what reaches the service, what
// is printed, and batches on one connection.
#include "fixture.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quendra_test;

namespace {

// The build supplies the path of the program under test as a macro. It becomes the first word of
// the commands that command() makes.
const std::string program = QUENDRA_CALL_PROGRAM;

// The bus a row runs against. NoService and Nowhere are reached by adding --address to the row's
// arguments, the last four by changing the environment, and Peer changes neither, so a row that
// brings its own connection options keeps that default.
enum class Target {
    Peer,      // the fixture's bus, where the test peer owns the name
    NoService, // a bus on which nobody owns the name
    Nowhere,   // an address with no bus behind it
    NoSessionBus,     // neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set
    SessionBusGone,   // DBUS_SESSION_BUS_ADDRESS names no bus
    SessionBusEmpty,  // DBUS_SESSION_BUS_ADDRESS is set but empty
    SystemBusGone,    // DBUS_SYSTEM_BUS_ADDRESS names no bus
};

// One call as the peer should have recorded it. The test body checks the list in order, so a row
// with several entries also fixes the order of the calls.
struct Sent {
    const char *interface; // null: the call carries none
    const char *member;
    std::string argument;
};

// One run of the program and everything expected of it. outcome(), usage() and sends() fill it by
// position, so a new or moved field has to be matched in all three. A field that has a default and
// stands last, as min_ms does, can be left out of them.
struct CallCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;         // standard input
    // Null leaves the peer with the answer it gives unasked, which the rows expect to be
    // {"status": "ok"}; the `answer` field is then not used.
    const char *answer_member; // the peer answers this member with `answer`
    Answer answer;
    int status;
    std::string out;
    std::string err; // a whole line, or its start when err_is_prefix
    bool err_is_prefix;
    std::vector<Sent> sent; // empty: nothing may reach the service
    Target target;
    int min_ms = 0; // set: the run lasts at least this long, and well under the 25 s default
};

// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of
// CallCase. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const CallCase &c, std::ostream *os) { *os << c.name; }

Answer text(const std::string &t) { return Answer{Answer::Text, t, ""}; }
// The D-Bus error's name goes into the second field, where text() puts the reply, and the message
// into the third.
Answer error(const std::string &name, const std::string &message) {
    return Answer{Answer::Error, name, message};
}
Answer kind(Answer::Kind k) { return Answer{k, "", ""}; }
// Objects of one source file are initialised from top to bottom and the tables below copy this
// one, so it has to stay above them. The same goes for no_owner, choose_bus and big_request.
const Answer ok = text(R"({"status": "ok"})");

const char *netsend = "com.zelvo.Quendra.Netsend";
const char *netrecv = "com.zelvo.Quendra.Netrecv";

// A row with an expected status and output of its own. Its standard input is empty; a row that
// needs some is wrapped in with_input().
CallCase outcome(const char *name, std::vector<std::string> args, const char *member, Answer answer,
                 int status, std::string out, std::string err, bool err_is_prefix,
                 std::vector<Sent> sent, Target target = Target::Peer) {
    return CallCase{name,
                    std::move(args),
                    "",
                    member,
                    std::move(answer),
                    status,
                    std::move(out),
                    std::move(err),
                    err_is_prefix,
                    std::move(sent),
                    target};
}

// A row refused before any call: status 64, nothing on standard output and nothing sent. It runs
// against the peer's bus, so a call that slipped out would be recorded and fail the row. The null
// member makes `ok` a mere filler here.
CallCase usage(const char *name, std::vector<std::string> args, std::string err,
               bool err_is_prefix = false, std::string input = "") {
    return CallCase{name, std::move(args), std::move(input), nullptr, ok,          64,
                    "",   std::move(err),  err_is_prefix,    {},      Target::Peer};
}

// A row about what arrives at the service. No answer is registered, so the peer's usual one comes
// back, and the program must print it with one line break added and exit with 0.
CallCase sends(const char *name, std::vector<std::string> args, std::string input, Sent sent) {
    return CallCase{
        name, std::move(args), std::move(input),  nullptr,     ok, 0, "{\"status\": \"ok\"}\n",
        "",   false,           {std::move(sent)}, Target::Peer};
}

// A timeout, as a behaviour: the run lasts at least `ms`.
CallCase lasting(CallCase c, int ms) {
    // The rows pair 500 here with --timeout 0.5. A program that gave up at once would print the
    // same error, and only the elapsed time tells the two apart.
    c.min_ms = ms;
    return c;
}

// Works on a copy and returns it, so it can be nested with lasting() around an outcome() row.
CallCase with_input(CallCase c, std::string input) {
    c.input = std::move(input);
    return c;
}

const std::string no_owner = "quendra-call: nobody owns the name com.zelvo.Quendra on this bus: is "
                             "the service, or quendra-standin, running there?";
// Follows each of the three ways the session bus can fail: variable unset, variable empty, and an
// address where nothing listens. The system bus has a hint of its own.
const std::string choose_bus = "quendra-call: set DBUS_SESSION_BUS_ADDRESS to a running bus's "
                               "address, choose the bus with --system or --address ADDR, or try a "
                               "private one: quendra-standin --run -- COMMAND";

// 300012 bytes, the 300000 letters and 12 around them. That is more than the 64 KiB a Linux pipe
// holds by default, so a program that took the first read for the whole request would send a
// truncated one.
const std::string big_request = "{\"blob\": \"" + std::string(300000, 'x') + "\"}";

// Status 0 means the reply reports success, 1 that a reply came but does not say "status": "ok",
// and 2 that no usable reply came. With 1 the reply is still printed; with 2 standard output stays
// empty, or holds a lone line break in a batch. In diagnostics a control character becomes one
// blank, so "try\nlater" followed by ESC and "[2J" reads "try later [2J", and blanks left at the
// end are dropped. The two-byte U+009B also gives one blank, while the accented letter passes
// unchanged.
const CallCase outcomes[] = {
    outcome("SuccessPrintsTheReply", {"recv.get-status", R"({"id": "rx-1"})"}, "GetStatus",
            text(R"({"status": "ok", "state": "receiving"})"), 0,
            "{\"status\": \"ok\", \"state\": \"receiving\"}\n", "", false,
            {{netrecv, "GetStatus", R"({"id": "rx-1"})"}}),
    outcome("ServiceErrorIsExplainedOnStderr", {"send.get", R"({"id": "tx-9"})"}, "Get",
            text(R"({"error": "no sender \"tx-9\""})"), 1,
            "{\"error\": \"no sender \\\"tx-9\\\"\"}\n", "quendra-call: no sender \"tx-9\"", false,
            {{netsend, "Get", R"({"id": "tx-9"})"}}),
    outcome("StatusOtherThanOkIsAServiceError", {"send.get"}, "Get", text(R"({"status": "busy"})"),
            1, "{\"status\": \"busy\"}\n", "quendra-call: busy", false, {{netsend, "Get", "{}"}}),
    outcome("ReplyOutsideTheConventionIsAServiceError", {"send.get"}, "Get", text("not json"), 1,
            "not json\n", "quendra-call: the reply does not report success", false,
            {{netsend, "Get", "{}"}}),
    outcome("DBusErrorIsACallFailureWithTheLibrarysLine", {"send.get"}, "Get",
            error("com.zelvo.Quendra.Error.Busy", "try later"), 2, "",
            "quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get (-5). "
            "Error: com.zelvo.Quendra.Error.Busy : try later",
            false, {{netsend, "Get", "{}"}}),
    outcome("ControlCharactersOfTheServiceStayOffTheTerminal", {"send.get"}, "Get",
            error("com.zelvo.Quendra.Error.Busy", "try\nlater\x1b[2J\xc2\x9b" "2K \xc3\xa9"), 2, "",
            "quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get (-5). "
            "Error: com.zelvo.Quendra.Error.Busy : try later [2J 2K \xc3\xa9",
            false, {{netsend, "Get", "{}"}}),
    outcome("BidiControlsOfTheServiceStayOffTheTerminal", {"send.get"}, "Get",
            error("com.zelvo.Quendra.Error.Busy", "a\xe2\x80\xae" "b\xe2\x81\xa6" "c\x7f"), 2, "",
            "quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get (-5). "
            "Error: com.zelvo.Quendra.Error.Busy : a b c",
            false, {{netsend, "Get", "{}"}}),
    // The reply stays byte for byte what the service sent; only its explanation is cleaned.
    outcome("ExplanationIsCleanedTheReplyIsNot", {"send.get"}, "Get",
            text("{\"error\": \"a\\u202eb\\u009bc\\u001b[2J\xe2\x80\xae\"}"), 1,
            "{\"error\": \"a\\u202eb\\u009bc\\u001b[2J\xe2\x80\xae\"}\n",
            "quendra-call: a b c [2J", false, {{netsend, "Get", "{}"}}),
    outcome("ReplyThatIsNotAStringIsACallFailure", {"send.get"}, "Get", kind(Answer::NotAString), 2,
            "", "quendra-call: Failed to read dbus reply from com.zelvo.Quendra.Netsend/Get (-6)",
            false, {{netsend, "Get", "{}"}}),
    lasting(outcome("SilentServiceTimesOutAfterTimeout", {"--timeout", "0.5", "send.get"}, "Get",
                    kind(Answer::Silent), 2, "",
                    "quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get "
                    "(-110). Error: org.freedesktop.DBus.Error.Timeout : Connection timed out",
                    false, {{netsend, "Get", "{}"}}),
            500),
    lasting(with_input(outcome("BatchSilentServiceTimesOutAfterTimeout",
                               {"--timeout", "0.5", "--batch"}, "Get", kind(Answer::Silent), 2,
                               "\n",
                               "quendra-call: line 1: Failed to call dbus method "
                               "com.zelvo.Quendra.Netsend/Get (-110). Error: "
                               "org.freedesktop.DBus.Error.Timeout : Connection timed out",
                               false, {{netsend, "Get", "{}"}}),
                       "send.get\n"),
            500),
    outcome("AsyncSetGivesTheReply", {"--async", "send.set", R"({"id": "tx-1"})"}, "Set",
            text(R"({"status": "ok", "created": true})"), 0,
            "{\"status\": \"ok\", \"created\": true}\n", "", false,
            {{netsend, "Set", R"({"id": "tx-1"})"}}),
    outcome("AsyncDBusErrorIsACallFailureWithTheAsyncLine", {"--async", "recv.set"}, "Set",
            error("com.zelvo.Quendra.Error.Busy", "try later"), 2, "",
            "quendra-call: Call failed: try later (com.zelvo.Quendra.Error.Busy)", false,
            {{netrecv, "Set", "{}"}}),
    outcome("AsyncServiceErrorIsExplained", {"--async", "recv.set"}, "Set",
            text(R"({"error": "device is owned by :1.7"})"), 1,
            "{\"error\": \"device is owned by :1.7\"}\n", "quendra-call: device is owned by :1.7",
            false, {{netrecv, "Set", "{}"}}),
    lasting(outcome("AsyncSilentServiceTimesOutAfterTimeout",
                    {"--async", "--timeout", "0.5", "send.set"}, "Set", kind(Answer::Silent), 2, "",
                    "quendra-call: Call failed: Method call timed out "
                    "(org.freedesktop.DBus.Error.NoReply)",
                    false, {{netsend, "Set", "{}"}}),
            500),
    outcome("PrettyIndentsAndKeepsTheServicesTokens", {"--pretty", "send.get"}, "Get",
            text(R"({"status":"ok","a":[1,0.1,{},[ ]],"b":{"c":"x, y: [z] \"{"}})"), 0,
            "{\n  \"status\": \"ok\",\n  \"a\": [\n    1,\n    0.1,\n    {},\n    []\n  ],\n"
            "  \"b\": {\n    \"c\": \"x, y: [z] \\\"{\"\n  }\n}\n",
            "", false, {{netsend, "Get", "{}"}}),
    outcome("PrettyPrintsATextThatIsNotJsonAsItCame", {"--pretty", "send.get"}, "Get",
            text("{oops"), 1, "{oops\n", "quendra-call: the reply does not report success", false,
            {{netsend, "Get", "{}"}}),
    outcome("SystemBusIsReachable", {"--system", "device-info.get"}, nullptr, ok, 0,
            "{\"status\": \"ok\"}\n", "", false, {{"com.zelvo.Quendra", "GetDeviceInfo", "{}"}}),
    outcome("MissingServiceIsACallFailure", {"recv.get-status"}, nullptr, ok, 2, "",
            "quendra-call: Failed to call dbus method com.zelvo.Quendra.Netrecv/GetStatus (-113). "
            "Error: org.freedesktop.DBus.Error.ServiceUnknown : The name com.zelvo.Quendra was "
            "not provided by any .service files\n" +
                no_owner,
            false, {}, Target::NoService),
    outcome("MissingServiceIsACallFailureAsync", {"--async", "recv.set"}, nullptr, ok, 2, "",
            "quendra-call: Call failed: The name com.zelvo.Quendra was not provided by any "
            ".service files (org.freedesktop.DBus.Error.ServiceUnknown)\n" +
                no_owner,
            false, {}, Target::NoService),
    with_input(outcome("MissingServiceInABatchNamesTheLine", {"--batch"}, nullptr, ok, 2, "\n",
                       "quendra-call: line 1: Failed to call dbus method "
                       "com.zelvo.Quendra/GetDeviceInfo (-113). Error: "
                       "org.freedesktop.DBus.Error.ServiceUnknown : The name com.zelvo.Quendra "
                       "was not provided by any .service files\n"
                       "quendra-call: line 1: nobody owns the name com.zelvo.Quendra on this "
                       "bus: is the service, or quendra-standin, running there?",
                       false, {}, Target::NoService),
               "device-info.get\n"),
    // A service that is there but fails is not said to be missing.
    outcome("FailingServiceIsNotCalledMissing", {"--async", "recv.set"}, "Set",
            error("org.freedesktop.DBus.Error.ServiceUnknown", "gone"), 2, "",
            "quendra-call: Call failed: gone (org.freedesktop.DBus.Error.ServiceUnknown)", false,
            {{netrecv, "Set", "{}"}}),
    outcome("NoSessionBusSaysWhatToDo", {"device-info.get"}, nullptr, ok, 2, "",
            "quendra-call: cannot connect to the session bus: DBUS_SESSION_BUS_ADDRESS is not set "
            "(nor XDG_RUNTIME_DIR)\n" +
                choose_bus,
            false, {}, Target::NoSessionBus),
    outcome("SessionBusGoneSaysWhatToDo", {"device-info.get"}, nullptr, ok, 2, "",
            "quendra-call: cannot connect to the session bus at "
            "unix:path=/nonexistent/session-bus: No such file or directory\n" +
                choose_bus,
            false, {}, Target::SessionBusGone),
    outcome("EmptySessionBusAddressSaysSo", {"device-info.get"}, nullptr, ok, 2, "",
            "quendra-call: cannot connect to the session bus: DBUS_SESSION_BUS_ADDRESS is empty\n" +
                choose_bus,
            false, {}, Target::SessionBusEmpty),
    outcome("SystemBusGoneSaysWhatToDo", {"--system", "device-info.get"}, nullptr, ok, 2, "",
            "quendra-call: cannot connect to the system bus at unix:path=/nonexistent/system-bus: "
            "No such file or directory\n"
            "quendra-call: is dbus-daemon running here? Choose another bus with --address ADDR, "
            "or set DBUS_SYSTEM_BUS_ADDRESS",
            false, {}, Target::SystemBusGone),

    outcome("TypedAddressStaysOffTheTerminal", {"--address", "unix:path=/nonexistent/\x9b\xe2\x80\xae", "device-info.get"},
            nullptr, ok, 2, "",
            "quendra-call: cannot connect to unix:path=/nonexistent/? : No such file or directory\n"
            "quendra-call: check that a bus listens at that address, or leave --address out for "
            "the session bus",
            false, {}),
    outcome("AddressWithoutABusIsACallFailure", {"recv.get-status"}, nullptr, ok, 2, "",
            "quendra-call: cannot connect to unix:path=/nonexistent/quendra-bus: No such file or "
            "directory\n"
            "quendra-call: check that a bus listens at that address, or leave --address out for "
            "the session bus",
            false, {}, Target::Nowhere),
};

// Rows that end in `true` check only the start of the message, since the JSON parser's own words
// follow. Where a column is given it can be counted: the unfinished {"key": "s3cr3t is 15
// characters long and is reported at column 15. The NUL row passes the length 5, as a string built
// from the literal alone would end at the NUL. 'recv.gt-stts' lacks e, a and u of
// 'recv.get-status', three edits, and so gets no suggestion, and the 256-letter member is one over
// D-Bus's limit of 255.
const CallCase usage_errors[] = {
    usage("UnknownOperation", {"recv.frobnicate"},
          "quendra-call: unknown operation 'recv.frobnicate' (see --list)"),
    // What the user typed is echoed only where it looks like a name, never a request.
    usage("UnknownOperationWithARequestGlued", {"device-info.patch{\"key\":\"s3cr3t\"}"},
          "quendra-call: unknown operation '(not shown)' (see --list)"),
    usage("UnknownOptionWithAValue", {"--key=s3cr3t", "send.get"},
          "quendra-call: unknown option '--key' (see --help)"),
    usage("UnknownShortOptionInAGroup", {"-xh", "send.get"},
          "quendra-call: unknown option '-x' (see --help)"),
    usage(
        "InvalidJsonIsNotQuoted", {"device-info.patch", R"({"key": "s3cr3t)"},
        "quendra-call: the request is not valid JSON: premature end of input (line 1, column 15)"),
    usage("NoOperation", {}, "quendra-call: no operation given (see --list, --help)"),
    usage("InvalidJson", {"send.get", R"({"id": )"},
          "quendra-call: the request is not valid JSON: unexpected token (line 1, column 7)"),
    usage("TopLevelScalar", {"send.get", "42"},
          "quendra-call: the request is not valid JSON: ", true),
    usage("TrailingText", {"send.get", "{} {}"},
          "quendra-call: the request is not valid JSON: ", true),
    usage("InvalidUtf8OnStdin", {"send.get", "-"},
          "quendra-call: the request is not valid JSON: ", true, "{\"a\": \"\xff\"}"),
    usage("NulByteOnStdin", {"send.get", "-"},
          "quendra-call: the request is not valid JSON: ", true, std::string("{}\0{}", 5)),
    usage("EmptyStdin", {"send.get", "-"}, "quendra-call: the request is not valid JSON: ", true),
    usage("UnknownOption", {"--frobnicate", "send.get"},
          "quendra-call: unknown option '--frobnicate' (see --help)"),
    usage("OptionWithoutAValueGivenOne", {"--list=all"},
          "quendra-call: option '--list' takes no value"),
    usage("OptionAfterTheOperation", {"send.get", "--pretty"},
          "quendra-call: option '--pretty' after the operation (options come first)"),
    usage("TimeoutWithoutItsValue", {"--timeout"},
          "quendra-call: option '--timeout' needs a value"),
    usage("TimeoutGivenARequest", {"--timeout", R"({"key": "s3cr3t"})", "send.get"},
          "quendra-call: --timeout needs a number of seconds from 0.001 to 31622400, written "
          "plainly (e.g. 2 or 0.5), not '(not shown)'"),
    usage("InvalidMemberName", {"--interface", "com.zelvo.Quendra.Netrecv", "--member", "a-b"},
          "quendra-call: 'a-b' is not a valid D-Bus member name (A-Z a-z 0-9 _, not starting with "
          "a digit)"),
    usage("MemberNameStartingWithADigit", {"--member", "1Bad"},
          "quendra-call: '1Bad' is not a valid D-Bus member name (A-Z a-z 0-9 _, not starting "
          "with a digit)"),
    usage("InterfaceNameWithOneElement", {"--interface", "Quendra", "--member", "Ping"},
          "quendra-call: 'Quendra' is not a valid D-Bus interface name (elements of A-Z a-z 0-9 _ "
          "joined by dots, none starting with a digit)"),
    usage("InterfaceNameWithAnEmptyElement", {"--interface", "com..Quendra", "--member", "Ping"},
          "quendra-call: 'com..Quendra' is not a valid D-Bus interface name (elements of A-Z a-z "
          "0-9 _ joined by dots, none starting with a digit)"),
    usage("InterfaceNameEndingInADot", {"--interface", "com.zelvo.", "--member", "Ping"},
          "quendra-call: 'com.zelvo.' is not a valid D-Bus interface name (elements of A-Z a-z 0-9 "
          "_ joined by dots, none starting with a digit)"),
    usage("InterfaceElementStartingWithADigit", {"--async", "--interface", "com.1zelvo", "--member", "Ping"},
          "quendra-call: 'com.1zelvo' is not a valid D-Bus interface name (elements of A-Z a-z 0-9 "
          "_ joined by dots, none starting with a digit)"),
    usage("MemberNameTooLong", {"--member", std::string(256, 'M')},
          "quendra-call: '(not shown)' is not a valid D-Bus member name (A-Z a-z 0-9 _, not "
          "starting with a digit)"),
    usage("AsyncWhereNoNonBlockingFormExists", {"--async", "clock.set"},
          "quendra-call: clock.set has no non-blocking form (see --list)"),
    usage("TwoConnections", {"--user", "--system", "send.get"},
          "quendra-call: choose one of --address, --user, --system, --host and --machine"),
    usage("HostAndSystem", {"--host", "device", "--system", "send.get"},
          "quendra-call: choose one of --address, --user, --system, --host and --machine"),
    usage("EmptyAddress", {"--address", "", "send.get"},
          "quendra-call: --address needs a D-Bus address"),
    usage("EmptyHost", {"-H", "", "send.get"}, "quendra-call: --host needs a host, [USER@]HOST"),
    usage("EmptyMachine", {"--machine", "", "send.get"},
          "quendra-call: --machine needs a container's name"),
    // Every argument counts, also beside --list, --help and --version.
    usage("ListWithAnArgument", {"--list", "extra"}, "quendra-call: --list takes no arguments"),
    usage("HelpWithAnArgument", {"--help", "send.get"}, "quendra-call: --help takes no arguments"),
    usage("VersionWithAnArgument", {"--version", "{}"},
          "quendra-call: --version takes no arguments"),
    usage("HelpAndList", {"--list", "-h"},
          "quendra-call: choose one of --help, --version and --list"),
    usage("HelpBeforeAnUnknownOption", {"--help", "--frobnicate"},
          "quendra-call: unknown option '--frobnicate' (see --help)"),
    // A misspelt operation gets the nearest name within two edits.
    usage("MisspeltOperationGetsASuggestion", {"recv.getstatus"},
          "quendra-call: unknown operation 'recv.getstatus' (see --list); did you mean "
          "'recv.get-status'?"),
    usage("SwappedLettersGetASuggestion", {"send.gte"},
          "quendra-call: unknown operation 'send.gte' (see --list); did you mean 'send.get'?"),
    usage("MissingLetterInTheGroupGetsASuggestion", {"rcv.remove", "{}"},
          "quendra-call: unknown operation 'rcv.remove' (see --list); did you mean "
          "'recv.remove'?"),
    usage("ThreeEditsAwayGetsNone", {"recv.gt-stts"},
          "quendra-call: unknown operation 'recv.gt-stts' (see --list)"),
    usage("InterfaceWithoutMember", {"--interface", "com.zelvo.Quendra", "{}"},
          "quendra-call: --interface needs --member"),
    usage("ArgumentAfterTheRequest", {"send.get", "{}", "{}"},
          "quendra-call: unexpected argument after the request"),
    usage("BatchWithAnOperation", {"--batch", "send.get"},
          "quendra-call: --batch reads its operations from standard input only"),
};

// --timeout takes a plain decimal number of seconds, from 1 ms; "0x10" is not 16 s.
std::vector<CallCase> timeout_usage_errors() {
    // Built by a function because the rows share one long message and differ in the value alone.
    // "TrailingText" also names a row of usage_errors; the two can coexist because each table is
    // instantiated under its own prefix.
    std::vector<CallCase> cases;
    // `shown` is what the message quotes. It equals the value except in the last two rows, where a
    // plus sign or a leading blank makes the program hide what was typed. The bounds are tried
    // from just outside: 0.0009 is below 0.001, and 31622401 is one second more than 366 days of
    // 86400 seconds.
    struct {
        const char *name, *value, *shown;
    } values[] = {
        {"Word", "soon", "soon"},
        {"Negative", "-1", "-1"},
        {"Zero", "0", "0"},
        {"Hexadecimal", "0x10", "0x10"},
        {"Exponent", "1e-300", "1e-300"},
        {"Infinity", "inf", "inf"},
        {"NotANumber", "nan", "nan"},
        {"Empty", "", ""},
        {"TrailingText", "2s", "2s"},
        {"DotWithoutDigits", "2.", "2."},
        {"UnderAMillisecond", "0.0009", "0.0009"},
        {"OverAYear", "31622401", "31622401"},
        {"Plus", "+2", "(not shown)"},
        {"LeadingBlank", " 2", "(not shown)"},
    };
    // A complete operation follows the value, so a value taken by mistake would show twice: as a
    // status other than 64 and as a call at the peer.
    for (const auto &v : values)
        cases.push_back(usage(v.name, {"--timeout", v.value, "send.get"},
                              std::string("quendra-call: --timeout needs a number of seconds from "
                                          "0.001 to 31622400, written plainly (e.g. 2 or 0.5), "
                                          "not '") +
                                  v.shown + "'"));
    return cases;
}

// What the user writes must arrive byte for byte, odd spacing and the final line break of standard
// input included; only a missing request is filled in, as "{}". A program that parsed the JSON and
// wrote it out again would fail these rows.
const CallCase requests[] = {
    sends("NoRequestSendsAnEmptyObject", {"ownership.take"}, "",
          {"com.zelvo.Quendra", "TakeOwnership", "{}"}),
    sends("ArgumentIsSentUnchanged", {"recv.set", "[ {\"id\" : \"rx-1\"} ]"}, "",
          {netrecv, "Set", "[ {\"id\" : \"rx-1\"} ]"}),
    sends("DashSendsStdinUnchanged", {"device-info.patch", "-"}, "{\"name\": \"Studio A\"}\n",
          {"com.zelvo.Quendra", "PatchDeviceInfo", "{\"name\": \"Studio A\"}\n"}),
    sends("DashSendsALargeRequestWhole", {"device-info.patch", "-"}, big_request,
          {"com.zelvo.Quendra", "PatchDeviceInfo", big_request}),
    sends("InterfaceAndMemberReachAnyMember",
          {"--interface", "com.zelvo.Quendra.Extra", "--member", "Ping", R"({"n": 1})"}, "",
          {"com.zelvo.Quendra.Extra", "Ping", R"({"n": 1})"}),
    sends("MemberAloneSendsNoInterface", {"--member", "Ping"}, "", {nullptr, "Ping", "{}"}),
    sends("AsyncInterfaceAndMember",
          {"--async", "--interface", "com.zelvo.Quendra.Extra", "--member", "Ping"}, "",
          {"com.zelvo.Quendra.Extra", "Ping", "{}"}),
};

// Puts the program in front of the arguments, giving the full argument vector that the fixture's
// runners and Coprocess take.
std::vector<std::string> command(const std::vector<std::string> &args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// One test body serves the four tables instantiated below, so a check added to it applies to every
// row of all of them.
class CallOutcome : public QuendraTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CallOutcome, ExitStatusOutputAndWhatWasSent) {
    const CallCase &c = GetParam();
    // The answer has to be in place before the program starts, as the call comes as soon as it is
    // connected.
    if (c.answer_member)
        peer().answer(c.answer_member, c.answer);

    // Declared for all rows but started for NoService only. It stands outside the branch so that
    // the bus is still there when the program runs.
    PrivateBus empty_bus;
    std::vector<std::string> args = c.args;
    if (c.target == Target::NoService) {
        ASSERT_TRUE(empty_bus.start());
        // The address goes in front because options must precede the operation. Appended to
        // {"recv.get-status"} it would be a usage error with status 64 instead of the call failure
        // the row is about.
        args.insert(args.begin(), {"--address", empty_bus.address()});
    } else if (c.target == Target::Nowhere) {
        args.insert(args.begin(), {"--address", "unix:path=/nonexistent/quendra-bus"});
    }
    // The program inherits this process's environment, so the changes are made here, and the
    // object is declared outside the branches to outlive the run.
    ScopedEnv env;
    if (c.target == Target::NoSessionBus) {
        env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
        // Both variables have to go: without an address sd-bus looks for the user's bus under
        // XDG_RUNTIME_DIR, and the row could then reach a real session bus.
        env.set("XDG_RUNTIME_DIR", nullptr);
    } else if (c.target == Target::SessionBusGone) {
        env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus");
    } else if (c.target == Target::SessionBusEmpty) {
        // Empty is not the same as unset: the program reports "is empty" here and "is not set" for
        // the row above.
        env.set("DBUS_SESSION_BUS_ADDRESS", "");
    } else if (c.target == Target::SystemBusGone) {
        env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system-bus");
    }

    std::string out, err;
    // A steady clock, so that a change of the system time during the run cannot falsify the
    // measured span.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_command(command(args), &out, &err, c.input), c.status) << err;
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    // The lower bound shows that the program waited, the upper one that it waited for its
    // --timeout and not for the default. The 10 seconds leave room for a slow machine.
    if (c.min_ms > 0) {
        EXPECT_GE(elapsed_ms, c.min_ms);
        EXPECT_LT(elapsed_ms, 10000);
    }
    EXPECT_EQ(out, c.out);
    // An empty expectation is a check as well: the program must then write nothing at all to
    // standard error.
    if (c.err.empty()) {
        EXPECT_EQ(err, "");
    } else {
        // Expected texts lack their last line break, hence the one added. The text for a missing
        // service holds one break between its two lines, so the program has to write two. For
        // prefix rows this is the only check that notices extra lines.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'),
                  std::count(c.err.begin(), c.err.end(), '\n') + 1)
            << err;
        if (c.err_is_prefix)
            EXPECT_EQ(err.substr(0, c.err.size()), c.err);
        else
            EXPECT_EQ(err, c.err + "\n");
    }

    auto calls = peer().received();
    // Stops the test on a mismatch, because the loop below uses the index of a received call to
    // read c.sent. With an empty list it is the proof that nothing reached the service.
    ASSERT_EQ(calls.size(), c.sent.size());
    for (size_t i = 0; i < calls.size(); i++) {
        // The record holds an empty interface string when the call carried none, so the flag is
        // needed to tell an absent interface from an empty one.
        EXPECT_EQ(calls[i].has_interface, c.sent[i].interface != nullptr);
        EXPECT_EQ(calls[i].interface, c.sent[i].interface ? c.sent[i].interface : "");
        EXPECT_EQ(calls[i].member, c.sent[i].member);
        // The object path and the destination are the same for all operations, so they are fixed
        // here and not repeated in the rows.
        EXPECT_EQ(calls[i].path, "/com/zelvo/Quendra");
        EXPECT_EQ(calls[i].destination, "com.zelvo.Quendra");
        EXPECT_EQ(calls[i].argument, c.sent[i].argument);
    }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CallOutcome, ::testing::ValuesIn(outcomes), row_name);
INSTANTIATE_TEST_SUITE_P(UsageErrorsSendNothing, CallOutcome, ::testing::ValuesIn(usage_errors), row_name);
INSTANTIATE_TEST_SUITE_P(Requests, CallOutcome, ::testing::ValuesIn(requests), row_name);
INSTANTIATE_TEST_SUITE_P(TimeoutUsageErrors, CallOutcome, ::testing::ValuesIn(timeout_usage_errors()), row_name);

using CallTest = QuendraTest;

TEST_F(CallTest, ListNamesEveryOperationWithItsInterfaceAndMember) {
    std::string out;
    ASSERT_EQ(run_command(command({"--list"}), &out), 0);
    // One line for each operation and no heading. The number has to be raised when an operation is
    // added to the program.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 16);
    // The whole line is compared, so the column widths count too. The line break straight after
    // the member shows that this operation is not marked "(also --async)", unlike send.set below.
    EXPECT_NE(
        out.find(
            "recv.get-sink-properties       com.zelvo.Quendra.Netrecv      GetSinkProperties\n"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            "send.set                       com.zelvo.Quendra.Netsend      Set (also --async)\n"),
        std::string::npos)
        << out;
    // Every listed name is an operation the program accepts.
    std::istringstream lines(out);
    std::string name, rest;
    // The first word is the operation; getline then takes the rest of its line, so that the next
    // round starts at the next name and not at an interface.
    while (lines >> name && std::getline(lines, rest)) {
        // Forgets the call of the previous name, so that the count of one below belongs to this
        // run alone.
        peer().reset();
        EXPECT_EQ(run_command(command({name}), nullptr), 0) << name;
        EXPECT_EQ(peer().received().size(), 1u) << name;
    }
}

TEST_F(CallTest, HelpExplainsTheExitStatuses) {
    std::string out;
    ASSERT_EQ(run_command(command({"--help"}), &out), 0);
    // Two phrases stand for the whole text, so the rest of the help can be reworded without
    // touching this test.
    EXPECT_NE(out.find("Usage: quendra-call"), std::string::npos);
    EXPECT_NE(out.find("64 usage error"), std::string::npos) << out;
    EXPECT_TRUE(peer().received().empty());
}

TEST_F(CallTest, BatchRunsEveryLineInOrderOnOneConnection) {
    // Besides the order this covers what a line may look like: empty, a comment, indented, ended
    // by CR LF, an option's value after "=" or after a blank, and a last line without a line
    // break.
    const std::string script = "ownership.take\n"
                               "\n"
                               "# the owner's changes\n"
                               "send.set {\"id\": \"tx-1\"}\n"
                               "  --async recv.set {\"id\": \"rx-1\"}\r\n"
                               "--interface=com.zelvo.Quendra.Extra --member Ping [1]\n"
                               "device-info.get";
    std::string out, err;
    ASSERT_EQ(run_command(command({"--batch"}), &out, &err, script), 0) << err;
    EXPECT_EQ(err, "");
    // Each answer is the reply's line followed by an empty one. Seven lines give five answers,
    // because the empty line and the comment get none.
    EXPECT_EQ(out, "{\"status\": \"ok\"}\n\n{\"status\": \"ok\"}\n\n{\"status\": \"ok\"}\n\n"
                   "{\"status\": \"ok\"}\n\n{\"status\": \"ok\"}\n\n");
    auto calls = peer().received();
    // The three arrays below are indexed by the received calls, so a different number has to stop
    // the test here.
    ASSERT_EQ(calls.size(), 5u);
    const char *members[] = {"TakeOwnership", "Set", "Set", "Ping", "GetDeviceInfo"};
    const char *interfaces[] = {"com.zelvo.Quendra", netsend, netrecv, "com.zelvo.Quendra.Extra",
                                "com.zelvo.Quendra"};
    const char *arguments[] = {"{}", "{\"id\": \"tx-1\"}", "{\"id\": \"rx-1\"}", "[1]", "{}"};
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].member, members[i]);
        EXPECT_EQ(calls[i].interface, interfaces[i]);
        EXPECT_EQ(calls[i].argument, arguments[i]);
        // The sender is the unique name the bus gives to a connection, so equal names mean one
        // connection. A step that opened its own would have another name and would not be the
        // owner that the first line made.
        EXPECT_EQ(calls[i].sender, calls[0].sender)
            << "step " << i << " came on another connection";
    }
}

TEST_F(CallTest, BatchGoesOnAfterAFailureAndExitsWithTheFirst) {
    peer().answer("Get", text(R"({"error": "no sender \"tx-9\""})"));
    peer().answer("GetStatus", error("com.zelvo.Quendra.Error.Busy", "try later"));
    // Skipped lines count: the diagnostics name the lines as an editor does.
    const std::string script = "send.get-status\n"
                               "\n"
                               "# the rest\n"
                               "send.get {\"id\": \"tx-9\"}\n"
                               "send.frobnicate {}\n"
                               "send.set {\"id\": \n"
                               "ownership.take\n";
    std::string out, err;
    ASSERT_EQ(run_command(command({"--batch"}), &out, &err, script), 2);
    EXPECT_EQ(out, "\n{\"error\": \"no sender \\\"tx-9\\\"\"}\n\n\n\n{\"status\": \"ok\"}\n\n");
    EXPECT_EQ(err,
              "quendra-call: line 1: Failed to call dbus method "
              "com.zelvo.Quendra.Netsend/GetStatus (-5). "
              "Error: com.zelvo.Quendra.Error.Busy : try later\n"
              "quendra-call: line 4: no sender \"tx-9\"\n"
              "quendra-call: line 5: unknown operation 'send.frobnicate' (see --list)\n"
              "quendra-call: line 6: the request is not valid JSON: unexpected token (column 7 of "
              "the request)\n");
    auto calls = peer().received();
    // GetStatus, Get and TakeOwnership arrived; the two lines with usage errors sent nothing and
    // did not stop the batch.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].member, "TakeOwnership");
}

TEST_F(CallTest, BatchLineErrorsAreUsageErrorsThatSendNothing) {
    // Each line is run as a batch of its own, so its number is 1 in every message. `message` is
    // the start of what follows that number, which lets a row leave out the parser's words or the
    // explanation of valid names.
    struct {
        const char *line;
        const char *message;
    } lines[] = {
        {"--frobnicate send.get", "unknown option '--frobnicate' in the batch line"},
        {"--member", "--member needs a value"},
        {"--async=yes send.set", "option '--async' takes no value"},
        {"--member= {}", "'' is not a valid D-Bus member name"},
        {"--async", "the batch line names no operation"},
        {"--interface com.zelvo.Quendra send.get", "--interface needs --member"},
        {"--async clock.set", "clock.set has no non-blocking form (see --list)"},
        {"send.get -", "a batch line carries its request itself"},
        {"send.get 42", "the request is not valid JSON: "},
        {"--member 1Bad", "'1Bad' is not a valid D-Bus member name"},
        {"recv.getstatus {}", "unknown operation 'recv.getstatus' (see --list); did you mean "
                              "'recv.get-status'?"},
        {"--interface com..Quendra --member Ping",
         "'com..Quendra' is not a valid D-Bus interface name"},
    };
    for (const auto &l : lines) {
        std::string out, err;
        EXPECT_EQ(run_command(command({"--batch"}), &out, &err, std::string(l.line) + "\n"), 64)
            << l.line;
        // A refused line is still answered, by the empty line alone, so a script that waits for
        // its answer is not left hanging.
        EXPECT_EQ(out, "\n") << l.line;
        // rfind with position 0 can match only at the very start, so a result of 0 means that the
        // text begins with the expected one.
        EXPECT_EQ(err.rfind(std::string("quendra-call: line 1: ") + l.message, 0), 0u) << err;
    }
    std::string out, err;
    EXPECT_EQ(run_command(command({"--batch"}), &out, &err,
                          std::string("send.get\nsend.get {}\0\n", 22)),
              64);
    EXPECT_EQ(err, "quendra-call: line 2: the batch line holds a NUL byte\n");
    // The one call is from "send.get", the first line of this last batch. It also shows that none
    // of the lines in the table sent anything.
    EXPECT_EQ(peer().received().size(), 1u);
}

// As an option of the whole batch --async is a preference, and clock.set falls back to the
// blocking call. Written in the line itself, as in "--async clock.set", it is a usage error. Both
// operations call a member named Set, so the one answer registered here serves both.
TEST_F(CallTest, BatchAsyncAppliesToTheLinesThatHaveANonBlockingForm) {
    // The error line tells the paths apart: "Call failed" is the non-blocking one.
    peer().answer("Set", error("com.zelvo.Quendra.Error.Busy", "try later"));
    std::string out, err;
    ASSERT_EQ(run_command(command({"--batch", "--async"}), &out, &err, "send.set\nclock.set\n"), 2);
    EXPECT_EQ(err, "quendra-call: line 1: Call failed: try later (com.zelvo.Quendra.Error.Busy)\n"
                   "quendra-call: line 2: Failed to call dbus method com.zelvo.Quendra.Clock/Set "
                   "(-5). "
                   "Error: com.zelvo.Quendra.Error.Busy : try later\n");
    EXPECT_EQ(peer().received().size(), 2u);
}

TEST_F(CallTest, BatchAnswersNeverHoldAnEmptyLine) {
    // An empty line marks the end of an answer, so a reply's own line breaks must not produce one.
    // Unformatted, each break becomes a blank: "{\n\n" turns into "{" and two blanks. With
    // --pretty, JSON is laid out anew, but a reply of two bare breaks is not JSON and again
    // becomes two blanks. An empty reply leaves just the ending line.
    struct {
        const char *option;
        std::string reply;
        std::string answer;
    } cases[] = {
        {"--user", "{\n\n\"status\": \"ok\"}\n", "{  \"status\": \"ok\"} \n\n"},
        {"--pretty", "{\n\n\"status\": \"ok\"}\n", "{\n  \"status\": \"ok\"\n}\n\n"},
        {"--user", "", "\n"},
        {"--pretty", "\n\n", "  \n\n"},
    };
    for (const auto &c : cases) {
        peer().answer("Get", text(c.reply));
        std::string out;
        // The exit status is not looked at, because some of these replies are no success for the
        // program; only the shape of the output matters here.
        run_command(command({"--batch", c.option}), &out, nullptr, "send.get\n");
        EXPECT_EQ(out, c.answer) << c.option << " " << c.reply;
    }
}

// quendra-call --batch with its standard input and output kept open, as a
// script's coprocess.
class Coprocess {
public:
    // If a pipe cannot be made, the members stay at -1: send() then fails and finish() returns -1
    // without waiting. Close-on-exec keeps this side's ends out of the program. If it held a copy
    // of its own input's writing end, it would never see the end of input and finish() would wait
    // for ever.
    explicit Coprocess(const std::vector<std::string> &args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
            return;
        // The 2 hands over the test's own standard error, so the program's diagnostics appear in
        // the test log.
        pid_ = spawn(command(args), in[0], out[1], 2);
        // The program has its own copies of these two ends. While this process kept out[1] open,
        // reading would not report the end of output after the program exits, and answer() would
        // sit out its whole timeout.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Coprocess() {
        // Does nothing more if the test has already called finish(). After a failed assertion it
        // is what ends the program and collects it, so that no process is left behind.
        finish();
        if (from_ >= 0)
            close(from_);
    }

    bool send(const std::string &line) {
        // A partial write counts as a failure and is not continued. The lines sent here are a few
        // dozen bytes, which a pipe takes in one piece.
        return write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // The next answer, up to and with its ending empty line; empty on a timeout.
    std::string answer(int timeout_ms = 5000) {
        std::string text;
        // Reads byte by byte, so nothing of the following answer is swallowed. The end is either
        // two line breaks in a row or, when the operation gave no reply, a text that is just one
        // break. This works only because an answer holds no empty line inside, which
        // BatchAnswersNeverHoldAnEmptyLine checks.
        while (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0) {
            if (text == "\n")
                break;
            struct pollfd p = {from_, POLLIN, 0};
            char c;
            // The timeout applies to each byte and not to the whole answer. The end of the output
            // and a read error also give "", and what was read up to then is dropped.
            if (poll(&p, 1, timeout_ms) <= 0 || read(from_, &c, 1) != 1)
                return "";
            text += c;
        }
        return text;
    }
    // Returns the exit status, or -1 if the program was killed by a signal, never started, or was
    // already collected.
    int finish() {
        if (to_ >= 0) {
            // Has to come before waitpid: the program leaves its loop at the end of its input, so
            // waiting with the pipe open would block both sides.
            close(to_);
            to_ = -1;
        }
        if (pid_ <= 0)
            return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        // Makes a second call return at once instead of waiting for a process that is gone.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

TEST_F(CallTest, BatchAnswersEachLineBeforeTheNextArrives) {
    peer().answer("Get", text(R"({"error": "no sender \"tx-9\""})"));
    // A program that writes to a pipe normally holds its output back in a buffer. If --batch did
    // so, or read ahead before answering, answer() would time out here, because the next line is
    // sent only after the answer to the last one.
    Coprocess batch({"--batch", "--pretty"});
    ASSERT_TRUE(batch.send("ownership.take\n"));
    EXPECT_EQ(batch.answer(), "{\n  \"status\": \"ok\"\n}\n\n");
    ASSERT_TRUE(batch.send("send.get {\"id\": \"tx-9\"}\n"));
    EXPECT_EQ(batch.answer(), "{\n  \"error\": \"no sender \\\"tx-9\\\"\"\n}\n\n");
    ASSERT_TRUE(batch.send("send.nothing\n"));
    EXPECT_EQ(batch.answer(), "\n");
    ASSERT_TRUE(batch.send("--async send.set {}\n"));
    EXPECT_EQ(batch.answer(), "{\n  \"status\": \"ok\"\n}\n\n");
    // The unknown operation would give 64, but the service's error came before it, so the batch
    // ends with 1.
    EXPECT_EQ(batch.finish(), 1);
    // Three of the four lines reached the service; "send.nothing" was refused before any call.
    EXPECT_EQ(peer().received().size(), 3u);
}

TEST_F(CallTest, BatchOnAnAddressWithoutABusFailsBeforeReadingALine) {
    std::string out, err;
    EXPECT_EQ(run_command(command({"--batch", "--address", "unix:path=/nonexistent/quendra-bus"}),
                          &out, &err, "ownership.take\n"),
              2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err,
              "quendra-call: cannot connect to unix:path=/nonexistent/quendra-bus: No such file "
              "or directory\n"
              "quendra-call: check that a bus listens at that address, or leave --address out "
              "for the session bus\n");
}

// A socket that takes connections and never answers: the wait for the bus is
// bounded by the call's timeout, not by sd-bus's own 90 s.
TEST_F(CallTest, SilentPeerAtTheAddressTimesOutAfterTheTimeout) {
    // An array and not a pointer to a literal, because mkdtemp writes the generated name into it.
    // The short path also has to fit into sun_path, about a hundred bytes on Linux.
    char dir[] = "/tmp/quendra-silent-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string path = std::string(dir) + "/bus", address = "unix:path=" + path;
    // Close-on-exec keeps the listening socket in this process, so closing it at the end really
    // removes the listener.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un where = {};
    where.sun_family = AF_UNIX;
    snprintf(where.sun_path, sizeof where.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
    ASSERT_EQ(listen(listener, 8), 0); // a connection waits in the backlog, unanswered
    // The wait is set by the option in the first two rows and by the environment in the third,
    // which gives no --timeout. The batch row shows that connecting is bounded in the same way
    // before any line is read.
    struct {
        std::vector<std::string> args;
        const char *default_timeout; // $SYSTEMD_BUS_TIMEOUT
    } cases[] = {
        {{"--timeout", "0.5", "--address", address, "device-info.get"}, nullptr},
        {{"--timeout", "0.5", "--address", address, "--batch"}, nullptr},
        {{"--address", address, "device-info.get"}, "0.5s"},
    };
    for (const auto &c : cases) {
        // The last argument, the operation or --batch, names the row in a failure.
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        ScopedEnv env;
        // Null in the first two rows keeps a value from the tester's environment out, so that only
        // --timeout can explain the time measured.
        env.set("SYSTEMD_BUS_TIMEOUT", c.default_timeout);
        std::string out, err;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run_command(command(c.args), &out, &err, "device-info.get\n"), 2);
        const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
        // The same bounds as in the table test: at least the half second asked for, and far below
        // the 90 seconds that would show the setting was ignored.
        EXPECT_GE(elapsed_ms, 500);
        EXPECT_LT(elapsed_ms, 10000);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "quendra-call: cannot connect to " + address + ": Connection timed out\n"
                       "quendra-call: check that a bus listens at that address, or leave "
                       "--address out for the session bus\n");
    }
    close(listener);
    // Closing a socket leaves its file behind, and rmdir removes only an empty directory, so the
    // file goes first.
    unlink(path.c_str());
    rmdir(dir);
}

// A temporary file, already unlinked, open for reading and writing.
int temporary_file() {
    // mkostemp replaces the X's in place, so this has to be a writable array.
    char path[] = "/tmp/quendra-call-test-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    // With the name gone the file lives only as long as its descriptors, so nothing is left behind
    // even if the test is aborted. On failure -1 is returned and there is nothing to unlink.
    if (fd >= 0)
        unlink(path);
    return fd;
}

// A run whose standard output cannot be written. `calls` may be above 0 because the call is made
// first and the loss is noticed only when its reply is printed.
struct LostOutputCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    size_t calls; // that reached the service
};

void PrintTo(const LostOutputCase &c, std::ostream *os) { *os << c.name; }

const LostOutputCase lost_outputs[] = {
    {"Reply", {"device-info.get"}, "", 1},
    {"PrettyReply", {"--pretty", "device-info.get"}, "", 1},
    {"AsyncReply", {"--async", "send.set"}, "", 1},
    // The batch stops at its first lost answer: no later step changes the device unseen.
    {"BatchStopsAtTheFirstLostAnswer", {"--batch"}, "ownership.take\nsend.set {}\n", 1},
    {"List", {"--list"}, "", 0},
    {"Help", {"--help"}, "", 0},
    {"Version", {"--version"}, "", 0},
};

// Each case is run twice, on a full device and with standard output closed, so the table gives two
// tests for each row.
class LostOutput : public QuendraTest,
                   public ::testing::WithParamInterface<std::tuple<LostOutputCase, bool>> {};

TEST_P(LostOutput, ExitsWithTheOutputStatusAndOneLine) {
    const LostOutputCase &c = std::get<0>(GetParam());
    const bool full = std::get<1>(GetParam());
    std::string err;
    // The status is 74 although the call itself succeeded, so a script cannot take a lost reply
    // for a delivered one.
    EXPECT_EQ(run_with_lost_stdout(command(c.args), full, c.input, &err), 74);
    EXPECT_EQ(err, full ? "quendra-call: cannot write standard output: No space left on device\n"
                        : "quendra-call: cannot write standard output: Bad file descriptor\n");
    // For the batch row this is what shows the stop: the script has two operations and just the
    // first is received.
    EXPECT_EQ(peer().received().size(), c.calls);
}

// GoogleTest needs test names that are unique and made of letters, digits and underscores, and the
// default for a tuple would be a bare number. The case's name and the kind of loss together give,
// for example, ReplyToAClosedOutput.
INSTANTIATE_TEST_SUITE_P(
    Outputs, LostOutput, ::testing::Combine(::testing::ValuesIn(lost_outputs), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<LostOutputCase, bool>> &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "ToAFullDisk" : "ToAClosedOutput");
    });

// A comment gets no answer, so the batch has nothing to print. The closed output must not be
// reported merely for being closed; compare the 74 of the table above.
TEST_F(CallTest, ClosedOutputIsFineWhenNothingIsWritten) {
    std::string err;
    EXPECT_EQ(run_with_lost_stdout(command({"--batch"}), false, "# nothing\n", &err), 0);
    EXPECT_EQ(err, "");
}

// An input that cannot be read is no empty request, nor an empty batch that succeeds.
TEST_F(CallTest, UnreadableInputIsACallFailureThatSendsNothing) {
    struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"device-info.patch", "-"},
         "quendra-call: cannot read the request from standard input: Is a directory\n"},
        {{"--batch"},
         "quendra-call: line 1: cannot read the batch from standard input: Is a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // A directory can be opened for reading, but reading from it fails with "Is a directory".
        // That gives a dependable read error, where an empty file would only give the end of
        // input.
        int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(directory, 0);
        int out_fd = temporary_file();
        std::string err;
        EXPECT_EQ(run_on_files(command(c.args), directory, out_fd, &err), 2);
        EXPECT_EQ(err, c.err);
        // Even the batch leaves the output empty: a failed read is not a line and gets no answer
        // of its own.
        EXPECT_EQ(whole_file(out_fd), "");
        close(out_fd);
        close(directory);
    }
    EXPECT_TRUE(peer().received().empty());
}

// D-Bus's maximum message size, the protocol's limit.
constexpr off_t dbus_max_message = 128L * 1024 * 1024;

// Standard input from a file of `size` NUL bytes (sparse: it costs no disk)
// followed by `tail`; after the run, how much of it was read.
struct SparseInput {
    // ftruncate extends the file without writing to it. The tail is put in place with pwrite,
    // which leaves the file offset at 0, so the program starts reading at the first byte.
    SparseInput(off_t size, const std::string &tail) : fd(temporary_file()) {
        if (fd >= 0 && (ftruncate(fd, size) < 0 ||
                        pwrite(fd, tail.data(), tail.size(), size) !=
                            static_cast<ssize_t>(tail.size()))) {
            // The -1 is what the tests assert on before the run, and it keeps the destructor from
            // closing the descriptor again.
            close(fd);
            fd = -1;
        }
    }
    ~SparseInput() {
        if (fd >= 0)
            close(fd);
    }
    // Meaningful only after the run has ended. It counts what was taken from the file, including
    // what the program read but did not use.
    off_t consumed() const { return lseek(fd, 0, SEEK_CUR); } // the child shared the offset
    int fd;
};

TEST_F(CallTest, RequestLongerThanTheMaximumMessageIsRefusedUnreadPastTheLimit) {
    // One byte over the limit is enough to know that a request is too long, so reading stops at
    // 134217729 bytes. The second row, 4096 over, shows that the rest stays unread; the first
    // alone could not, as its file ends right there. Exactly at the limit the length is accepted,
    // and the same status 64 comes from the JSON check instead.
    struct {
        off_t size;
        int status;
        const char *err;
        off_t consumed;
    } cases[] = {
        {dbus_max_message + 1, 64,
         "quendra-call: the request is longer than D-Bus's maximum message size (134217728 "
         "bytes)\n",
         dbus_max_message + 1},
        {dbus_max_message + 4096, 64,
         "quendra-call: the request is longer than D-Bus's maximum message size (134217728 "
         "bytes)\n",
         dbus_max_message + 1},
        // At the limit, the request's text is looked at: NUL bytes are not JSON.
        {dbus_max_message, 64,
         "quendra-call: the request is not valid JSON: '[' or '{' expected (line 1, column 1)\n",
         dbus_max_message},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        SparseInput input(c.size, "");
        ASSERT_GE(input.fd, 0);
        int out_fd = temporary_file();
        std::string err;
        EXPECT_EQ(run_on_files(command({"device-info.patch", "-"}), input.fd, out_fd, &err), c.status);
        EXPECT_EQ(err, c.err);
        // The real point of the test: a program that read everything and then refused it would
        // give the right message and fail here.
        EXPECT_EQ(input.consumed(), c.consumed);
        EXPECT_EQ(whole_file(out_fd), "");
        close(out_fd);
    }
    EXPECT_TRUE(peer().received().empty());
}

TEST_F(CallTest, BatchLineLongerThanTheMaximumMessageIsRefusedAndTheNextLineRuns) {
    // The first line is 8192 bytes over the limit and consists of NULs, yet the message must be
    // about its length. The tail ends that line and adds a second one, which is found only if the
    // rest of the long line is skipped up to its line break and not taken for a new line.
    SparseInput input(dbus_max_message + 8192, "\ndevice-info.get\n");
    ASSERT_GE(input.fd, 0);
    int out_fd = temporary_file();
    std::string err;
    EXPECT_EQ(run_on_files(command({"--batch"}), input.fd, out_fd, &err), 64);
    EXPECT_EQ(err, "quendra-call: line 1: the batch line is longer than D-Bus's maximum message "
                   "size (134217728 bytes)\n");
    // The refused line is answered with the empty line, and the next one as usual.
    EXPECT_EQ(whole_file(out_fd), "\n{\"status\": \"ok\"}\n\n");
    close(out_fd);
    auto calls = peer().received();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "GetDeviceInfo");
}

TEST_F(CallTest, RequestOverTheBusLimitSaysTheBusClosedTheConnection) {
    // The filling alone is as large as the bus's limit, and the 12 characters around it take the
    // request over. It is still far from a usage error, which begins at the protocol's own
    // maximum.
    const std::string request =
        "{\"name\": \"" + std::string(PrivateBus::max_message_size, 'x') + "\"}";
    // The size is taken from the request itself, so the expected text stays right if the fixture's
    // limit is changed.
    const std::string closed = "the bus closed the connection: the request (" +
                               std::to_string(request.size()) +
                               " bytes) may exceed the bus's message size limit\n";
    // The rows cover a blocking call, a non-blocking one and a batch. `err` leaves out the first
    // line of the diagnostics, whose wording is not fixed here.
    struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err; // after the library's line
    } cases[] = {
        {{"device-info.patch", "-"}, request, 2, "quendra-call: " + closed},
        {{"--async", "--member", "Ping", "-"}, request, 2, "quendra-call: " + closed},
        // The later steps of a batch say why they cannot run.
        {{"--batch"},
         "device-info.patch " + request + "\ndevice-info.get\n--async send.set\n",
         2,
         "quendra-call: line 1: " + closed +
             "quendra-call: line 2: the connection was lost at an earlier step\n"
             "quendra-call: line 3: the connection was lost at an earlier step\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string out, err;
        EXPECT_EQ(run_command(command(c.args), &out, &err, c.input), c.status);
        size_t first_line = err.find('\n');
        // Without a line break, first_line + 1 would wrap round to 0 and the whole text would be
        // compared, which would make for a misleading failure.
        ASSERT_NE(first_line, std::string::npos) << err;
        EXPECT_EQ(err.substr(first_line + 1), c.err) << err;
    }
    // The bus dropped the connection before delivering anything, and the later steps of the batch
    // did not send their calls over a new one.
    EXPECT_TRUE(peer().received().empty());
}

TEST_F(CallTest, PrettyOutputIsBoundedByTheReplyWhateverItsNesting) {
    const int depth = 2000; // Jansson parses up to 2048 levels
    // The reply is 2000 opening brackets, 20001 zeros with commas between them and 2000 closing
    // brackets, 44001 bytes. At two blanks a level each zero would be indented by 4000, about 80
    // MB in all.
    std::string reply = std::string(depth, '[');
    for (int i = 0; i < 20000; i++)
        reply += "0,";
    reply += "0" + std::string(depth, ']');
    peer().answer("Get", text(reply));
    std::string out, err;
    // Status 1 and not 0, because an array cannot hold "status": "ok"; the formatted reply is
    // printed all the same.
    ASSERT_EQ(run_command(command({"--pretty", "send.get"}), &out, &err), 1) << err;
    // Deep levels stop indenting: at most 18 bytes a byte of the reply, not 2 a level.
    EXPECT_LE(out.size(), 18 * reply.size() + 1);
    // Indentation stops at 16 blanks, eight levels of two. A zero with its comma therefore takes
    // 16 + 2 + 1 = 19 bytes instead of 2, well within the bound, and the next check shows that no
    // line goes deeper.
    EXPECT_NE(out.find("\n" + std::string(16, ' ') + "0,\n"), std::string::npos);
    EXPECT_EQ(out.find(std::string(17, ' ')), std::string::npos);
    // Nothing but blanks and line breaks was added.
    std::string tokens;
    for (char ch : out)
        if (ch != ' ' && ch != '\n')
            tokens += ch;
    // Dropping every blank and break is a fair comparison only because the reply has no strings,
    // in which they would be part of the data.
    EXPECT_EQ(tokens, reply);
}

TEST_F(CallTest, TimeoutTakesAPlainNumberOfSecondsFromAMillisecondToAYear) {
    // --list makes the program check the value without connecting or waiting, so even the largest
    // is tried at once. The values include both ends of the range, one with digits finer than a
    // millisecond, and one with leading zeros.
    for (const char *value : {"0.001", "0.0010009", "2", "0.5", "007", "31622400"}) {
        std::string err;
        EXPECT_EQ(run_command(command({"--timeout", value, "--list"}), nullptr, &err), 0) << value;
        EXPECT_EQ(err, "") << value;
    }
}

// The path of `program` on $PATH, or "".
std::string find_on_path(const std::string &program) {
    // getenv gives null when PATH is not set; the search then runs over nothing and returns "".
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    // The first match wins, as in a shell. Empty entries, which a shell takes for the current
    // directory, are skipped.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return dir + "/" + program;
    return "";
}

// An `ssh` first on $PATH that, as ssh would run the stdio bridge on the host,
// runs it against the test bus, and fails as ssh does for hosts named
// "unreachable...". It writes the arguments it got to `args_file`.
class SshStandIn {
public:
    // If the directory or the script cannot be made, the constructor returns early and PATH stays
    // as it was.
    SshStandIn() {
        char dir[] = "/tmp/quendra-ssh-XXXXXX";
        if (!mkdtemp(dir))
            return;
        dir_ = dir;
        args_file = dir_ + "/args";
        bridge = find_on_path("systemd-stdio-bridge");
        FILE *script = fopen((dir_ + "/ssh").c_str(), "w");
        if (!script)
            return;
        // The program calls ssh with -xT, --, the host and the command, so $3 is the host. The
        // arguments are recorded before the host is examined and overwrite those of the previous
        // run. exec puts the bridge in the shell's place, so it talks over the same standard input
        // and output. The bus address is written in now, so the script serves the bus that runs at
        // this moment.
        fprintf(script,
                "#!/bin/sh\n"
                "echo \"$*\" >'%s'\n"
                "case \"$3\" in unreachable*)\n"
                "    echo \"ssh: Could not resolve hostname $3: Name or service not known\" >&2\n"
                "    exit 255;;\n"
                "esac\n"
                "exec '%s' --bus-path='%s'\n",
                args_file.c_str(), bridge.c_str(), test_bus().address().c_str());
        fclose(script);
        // fopen creates the file without execute permission, and the search along PATH would pass
        // over it.
        chmod((dir_ + "/ssh").c_str(), 0755);
        const char *path = getenv("PATH");
        // In front of the other directories, so that it is found before a real ssh. The rest of
        // PATH is kept because the script and the program may need it.
        env_.set("PATH", (dir_ + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    }
    ~SshStandIn() {
        // The files go before the directory, which has to be empty to be removed. args_file does
        // not exist if ssh was never run, and unlink then simply fails.
        unlink(args_file.c_str());
        unlink((dir_ + "/ssh").c_str());
        rmdir(dir_.c_str());
    }
    // The arguments of the latest run, joined by blanks, or "" if the script was not run.
    std::string args() const {
        std::ifstream in(args_file);
        std::string line;
        std::getline(in, line);
        return line;
    }

    // Empty when the bridge is not installed. A test that connects has to check this first; one
    // with an unreachable host need not, as the script then exits before using it.
    std::string bridge;
    std::string args_file;

private:
    std::string dir_;
    ScopedEnv env_;
};

TEST_F(CallTest, HostReachesTheServiceThroughSshAndTheStdioBridge) {
    SshStandIn ssh;
    ASSERT_NE(ssh.bridge, "") << "systemd-stdio-bridge is not on PATH: it comes with Debian's "
                                 "systemd package (sh scripts/install-deps.sh installs it)";
    std::string out, err;
    EXPECT_EQ(run_command(command({"--host", "operator@device", "device-info.get"}), &out, &err),
              0)
        << err;
    EXPECT_EQ(out, "{\"status\": \"ok\"}\n");
    // The "--" ends ssh's own options, so a host that begins with a dash is still taken as a host.
    EXPECT_EQ(ssh.args(), "-xT -- operator@device systemd-stdio-bridge");

    // A batch keeps one connection, and so its ownership, across the bridge.
    EXPECT_EQ(run_command(command({"-H", "device", "--batch"}), &out, &err,
                          "ownership.take\n--async send.set {}\n"),
              0)
        << err;
    EXPECT_EQ(ssh.args(), "-xT -- device systemd-stdio-bridge");
    auto calls = peer().received();
    // The peer was not reset between the two runs, so the first call is from the single operation
    // and the other two are from the batch.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].member, "GetDeviceInfo");
    EXPECT_EQ(calls[1].member, "TakeOwnership");
    EXPECT_EQ(calls[2].member, "Set");
    // Compared with the second call and not with the first, which came from another run and so
    // over another connection.
    EXPECT_EQ(calls[2].sender, calls[1].sender);
}

TEST_F(CallTest, UnreachableHostIsACallFailureWithTheTransportsReason) {
    SshStandIn ssh;
    // The operation and the batch have to fail alike. The standard input is given to both, but the
    // connection fails before it matters.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--host", "unreachable.invalid", "device-info.get"},
             {"--host", "unreachable.invalid", "--batch"}}) {
        std::string out, err;
        EXPECT_EQ(run_command(command(args), &out, &err, "device-info.get\n"), 2);
        EXPECT_EQ(out, "");
        // Three lines are expected: ssh's own, which reaches the same standard error, then the
        // program's reason and its advice. Of the reason only the start is fixed, since what
        // follows "over ssh: " is the error the library reports.
        std::istringstream lines(err);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "ssh: Could not resolve hostname unreachable.invalid: Name or service not "
                        "known");
        std::getline(lines, line);
        EXPECT_EQ(line.rfind("quendra-call: cannot reach the system bus of unreachable.invalid "
                             "over ssh: ",
                             0),
                  0u)
            << line;
        std::getline(lines, line);
        EXPECT_EQ(line, "quendra-call: the host needs an ssh server that lets you in without a "
                        "prompt, and systemd-stdio-bridge (Debian's systemd package)");
        // A further line would mean that the failure was reported twice, or once more for the
        // batch's line.
        EXPECT_FALSE(std::getline(lines, line)) << line;
    }
    EXPECT_TRUE(peer().received().empty());
}

TEST_F(CallTest, UnknownContainerIsACallFailureThatSaysWhatToDo) {
    std::string out, err;
    EXPECT_EQ(run_command(command({"--machine", "quendra-test-nosuch", "device-info.get"}), &out,
                          &err),
              2);
    std::istringstream lines(err);
    std::string line;
    std::getline(lines, line);
    // Only the start is compared, as the reason after the container's name can depend on the
    // machine: whether containers can be looked up there and whether the test runs as root.
    EXPECT_EQ(line.rfind("quendra-call: cannot reach the system bus of the container "
                         "quendra-test-nosuch: ",
                         0),
              0u)
        << err;
    std::getline(lines, line);
    EXPECT_EQ(line, "quendra-call: it must be a running local container (machinectl list), "
                    "reached as root");
    // The reason and the advice are all that may be written.
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

} // namespace
