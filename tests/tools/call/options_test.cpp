// One call of quendra-call and the options that shape it: its exit statuses,
// the request it sends, --async, --timeout, --interface and --member, --list
// and --help, and the usage errors of the command line.
#include "call_rows.h"
#include "expected_operations.h"

#include <fstream>
#include <sstream>

#include <stdio.h>

using namespace call_test;

namespace {

const CallCase outcomes[] = {
    CallCase("SuccessPrintsTheReply", {"recv.get-status", R"({"id": "rx-1"})"})
        .answering("GetStatus", text(R"({"status": "ok", "state": "receiving"})"))
        .prints("{\"status\": \"ok\", \"state\": \"receiving\"}\n")
        .sends({{netrecv, "GetStatus", R"({"id": "rx-1"})"}}),
    CallCase("ServiceErrorIsExplainedOnStderr", {"send.get", R"({"id": "tx-9"})"})
        .answering("Get", text(R"({"error": "no sender \"tx-9\""})"))
        .exits(1)
        .prints("{\"error\": \"no sender \\\"tx-9\\\"\"}\n")
        .says("quendra-call: no sender \"tx-9\"")
        .sends({{netsend, "Get", R"({"id": "tx-9"})"}}),
    CallCase("StatusOtherThanOkIsAServiceError", {"send.get"})
        .answering("Get", text(R"({"status": "busy"})"))
        .exits(1)
        .prints("{\"status\": \"busy\"}\n")
        .says("quendra-call: busy")
        .sends({{netsend, "Get", "{}"}}),
    CallCase("ReplyOutsideTheConventionIsAServiceError", {"send.get"})
        .answering("Get", text("not json"))
        .exits(1)
        .prints("not json\n")
        .says("quendra-call: the reply does not report success")
        .sends({{netsend, "Get", "{}"}}),
    CallCase("DBusErrorIsACallFailureWithTheLibrarysLine", {"send.get"})
        .answering("Get", error("com.zelvo.Quendra.Error.Busy", "try later"))
        .exits(2)
        .says("quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get (-5). "
              "Error: com.zelvo.Quendra.Error.Busy : try later")
        .sends({{netsend, "Get", "{}"}}),
    CallCase("ReplyThatIsNotAStringIsACallFailure", {"send.get"})
        .answering("Get", kind(Answer::NotAString))
        .exits(2)
        .says("quendra-call: Failed to read dbus reply from com.zelvo.Quendra.Netsend/Get (-6)")
        .sends({{netsend, "Get", "{}"}}),
    CallCase("SilentServiceTimesOutAfterTimeout", {"--timeout", "0.5", "send.get"})
        .answering("Get", kind(Answer::Silent))
        .exits(75)
        .says("quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get "
              "(-110). Error: org.freedesktop.DBus.Error.Timeout : Connection timed out\n"
              "quendra-call: send.get got no answer within 0.5 s\n"
              "quendra-call: the device may be busy: try again, or wait longer with --timeout TIME")
        .sends({{netsend, "Get", "{}"}})
        .lasting(500),
    // A whole number is seconds too, not milliseconds.
    CallCase("SilentServiceTimesOutAfterWholeSeconds", {"--timeout", "2", "send.get"})
        .answering("Get", kind(Answer::Silent))
        .exits(75)
        .says("quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get "
              "(-110). Error: org.freedesktop.DBus.Error.Timeout : Connection timed out\n"
              "quendra-call: send.get got no answer within 2 s\n"
              "quendra-call: the device may be busy: try again, or wait longer with --timeout TIME")
        .sends({{netsend, "Get", "{}"}})
        .lasting(2000),
    CallCase("AsyncSetGivesTheReply", {"--async", "send.set", R"({"id": "tx-1"})"})
        .answering("Set", text(R"({"status": "ok", "created": true})"))
        .prints("{\"status\": \"ok\", \"created\": true}\n")
        .sends({{netsend, "Set", R"({"id": "tx-1"})"}}),
    CallCase("AsyncDBusErrorIsACallFailureWithTheAsyncLine", {"--async", "recv.set"})
        .answering("Set", error("com.zelvo.Quendra.Error.Busy", "try later"))
        .exits(2)
        .says("quendra-call: Call failed: try later (com.zelvo.Quendra.Error.Busy)")
        .sends({{netrecv, "Set", "{}"}}),
    CallCase("AsyncServiceErrorIsExplained", {"--async", "recv.set"})
        .answering("Set", text(R"({"error": "device is owned by :1.7"})"))
        .exits(1)
        .prints("{\"error\": \"device is owned by :1.7\"}\n")
        .says("quendra-call: device is owned by :1.7")
        .sends({{netrecv, "Set", "{}"}}),
    CallCase("AsyncSilentServiceTimesOutAfterTimeout", {"--async", "--timeout", "0.5", "send.set"})
        .answering("Set", kind(Answer::Silent))
        .exits(75)
        .says("quendra-call: Call failed: Method call timed out "
              "(org.freedesktop.DBus.Error.NoReply)\n"
              "quendra-call: send.set got no answer within 0.5 s\n"
              "quendra-call: the device may have made the change without its answer arriving: "
              "read the device's state (a .get operation) before trying again, or wait longer "
              "with --timeout TIME")
        .sends({{netsend, "Set", "{}"}})
        .lasting(500),
    // --timeout in SYSTEMD_BUS_TIMEOUT's units, whole and fractional: the wait
    // is the unit's, neither the number's in seconds nor shorter.
    CallCase("TimeoutInMilliseconds", {"--timeout", "500ms", "send.get"})
        .answering("Get", kind(Answer::Silent))
        .exits(75)
        .says("quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get "
              "(-110). Error: org.freedesktop.DBus.Error.Timeout : Connection timed out\n"
              "quendra-call: send.get got no answer within 0.5 s\n"
              "quendra-call: the device may be busy: try again, or wait longer with --timeout TIME")
        .sends({{netsend, "Get", "{}"}})
        .lasting(500),
    CallCase("TimeoutInWholeSecondsWithTheirUnit", {"--timeout", "1s", "send.get"})
        .answering("Get", kind(Answer::Silent))
        .exits(75)
        .says("quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get "
              "(-110). Error: org.freedesktop.DBus.Error.Timeout : Connection timed out\n"
              "quendra-call: send.get got no answer within 1 s\n"
              "quendra-call: the device may be busy: try again, or wait longer with --timeout TIME")
        .sends({{netsend, "Get", "{}"}})
        .lasting(1000),
    CallCase("TimeoutInAFractionOfAMinute", {"--timeout", "0.01min", "--async", "send.set"})
        .answering("Set", kind(Answer::Silent))
        .exits(75)
        .says("quendra-call: Call failed: Method call timed out "
              "(org.freedesktop.DBus.Error.NoReply)\n"
              "quendra-call: send.set got no answer within 0.6 s\n"
              "quendra-call: the device may have made the change without its answer arriving: "
              "read the device's state (a .get operation) before trying again, or wait longer "
              "with --timeout TIME")
        .sends({{netsend, "Set", "{}"}})
        .lasting(600),
    CallCase("TimeoutInPartsWithBlanks", {"--timeout", " 0.2s 300ms ", "send.get"})
        .answering("Get", kind(Answer::Silent))
        .exits(75)
        .says("quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get "
              "(-110). Error: org.freedesktop.DBus.Error.Timeout : Connection timed out\n"
              "quendra-call: send.get got no answer within 0.5 s\n"
              "quendra-call: the device may be busy: try again, or wait longer with --timeout TIME")
        .sends({{netsend, "Get", "{}"}})
        .lasting(500),
};

// This must stay above the table that reads it, as both are initialised at run time, in order of
// definition within the file. The text is valid JSON, because the program checks that before it
// sends, and comes to 300012 bytes: 10 before the filler, 300000 of filler and 2 after it. That is
// well over the 64 KiB a Linux pipe holds by default, so a reader that stopped after one short
// read would send it cut.
const std::string big_request = "{\"blob\": \"" + std::string(300000, 'x') + "\"}";

const CallCase requests[] = {
    CallCase("NoRequestSendsAnEmptyObject", {"ownership.take"})
        .prints(ok_line)
        .sends({{"com.zelvo.Quendra", "TakeOwnership", "{}"}}),
    CallCase("ArgumentIsSentUnchanged", {"recv.set", "[ {\"id\" : \"rx-1\"} ]"})
        .prints(ok_line)
        .sends({{netrecv, "Set", "[ {\"id\" : \"rx-1\"} ]"}}),
    CallCase("DashSendsStdinUnchanged", {"device-info.patch", "-"})
        .reading("{\"name\": \"Studio A\"}\n")
        .prints(ok_line)
        .sends({{"com.zelvo.Quendra", "PatchDeviceInfo", "{\"name\": \"Studio A\"}\n"}}),
    CallCase("DashSendsALargeRequestWhole", {"device-info.patch", "-"})
        .reading(big_request)
        .prints(ok_line)
        .sends({{"com.zelvo.Quendra", "PatchDeviceInfo", big_request}}),
    CallCase("InterfaceAndMemberReachAnyMember",
             {"--interface", "com.zelvo.Quendra.Extra", "--member", "Ping", R"({"n": 1})"})
        .prints(ok_line)
        .sends({{"com.zelvo.Quendra.Extra", "Ping", R"({"n": 1})"}}),
    // An escape is plain text in the request: what it decodes to is the service's concern.
    CallCase("EscapedNoncharacterIsSentAsWritten",
             {"recv.set", R"([{"id":"rx-1","name":"a\ufffeb"}])"})
        .prints(ok_line)
        .sends({{netrecv, "Set", R"([{"id":"rx-1","name":"a\ufffeb"}])"}}),
    CallCase("MemberAloneSendsNoInterface", {"--member", "Ping"})
        .prints(ok_line)
        .sends({{nullptr, "Ping", "{}"}}),
    CallCase("AsyncInterfaceAndMember",
             {"--async", "--interface", "com.zelvo.Quendra.Extra", "--member", "Ping"})
        .prints(ok_line)
        .sends({{"com.zelvo.Quendra.Extra", "Ping", "{}"}}),
};

// Positions in the messages can be counted: {"a": " takes bytes 0 to 6, so the \xff sits at offset
// 7. A raw string ends at its first )", so InvalidJson holds just {"id": and a blank, 7 bytes. The
// NUL rows pass a length, since a std::string made from the bare literal would stop at the NUL.
// RawNoncharacter splits its literal before the b, which would otherwise be read as a further
// digit of \xbe. Swapped letters stay within two edits, so send.gte finds send.get, while
// recv.gt-stts lacks three letters and finds nothing.
const CallCase usage_errors[] = {
    CallCase("UnknownOperation", {"recv.frobnicate"})
        .usage_error("quendra-call: unknown operation 'recv.frobnicate' (see --list)"),
    // What the user typed is echoed only where it looks like a name, never a request.
    CallCase("UnknownOperationWithARequestGlued", {"device-info.patch{\"key\":\"s3cr3t\"}"})
        .usage_error("quendra-call: unknown operation: the word where the operation belongs is not "
                     "an operation's name (see --list), and is not shown, as it may be part of a "
                     "request"),
    CallCase("OperationInAnotherCase", {"Recv.Get-Status"})
        .usage_error("quendra-call: unknown operation 'Recv.Get-Status' (see --list); did you "
                     "mean 'recv.get-status'?"),
    CallCase("OperationInItsDBusForm", {"Netrecv.GetStatus", "{}"})
        .usage_error("quendra-call: unknown operation 'Netrecv.GetStatus' (see --list); did you "
                     "mean 'recv.get-status'?"),
    // A word as long as the buffer that repeats it is shown; one byte more is not.
    CallCase("UnknownOperationOf64CharactersIsShown", {std::string(64, 'q')})
        .usage_error("quendra-call: unknown operation '" + std::string(64, 'q') + "' (see --list)"),
    CallCase("UnknownOperationOf65CharactersIsNotShown", {std::string(65, 'q')})
        .usage_error("quendra-call: unknown operation: the word where the operation belongs is not "
                     "an operation's name (see --list), and is not shown, as it may be part of a "
                     "request"),
    CallCase("UnknownOptionWithAValue", {"--key=s3cr3t", "send.get"})
        .usage_error("quendra-call: unknown option '--key' (see --help)"),
    CallCase("MisspeltOptionIsNamed", {"--adress", "unix:path=/run/x", "send.get"})
        .usage_error("quendra-call: unknown option '--adress' (see --help); did you mean "
                     "'--address'?"),
    CallCase("MisspeltOptionWithAValueIsNamed", {"--timeuot=2", "send.get"})
        .usage_error("quendra-call: unknown option '--timeuot' (see --help); did you mean "
                     "'--timeout'?"),
    CallCase("MisspeltOptionOfTheBatchIsNamed", {"--bacth"})
        .usage_error("quendra-call: unknown option '--bacth' (see --help); did you mean "
                     "'--batch'?"),
    // A prefix of one option's name is that option (getopt's rule); of two, each is named.
    CallCase("PrefixOfTwoOptionsNamesBoth", {"--a", "unix:path=/run/x", "send.get"})
        .usage_error("quendra-call: option '--a' is ambiguous: --async, --address (see --help)"),
    CallCase("UnknownShortOptionInAGroup", {"-xh", "send.get"})
        .usage_error("quendra-call: unknown option '-x' (see --help)"),
    CallCase("InvalidJsonIsNotQuoted", {"device-info.patch", R"({"key": "s3cr3t)"})
        .usage_error("quendra-call: the request is not valid JSON: premature end of input "
                     "(line 1, column 15)"),
    CallCase("NoOperation", {})
        .usage_error("quendra-call: no operation given (see --list, --help)"),
    CallCase("InvalidJson", {"send.get", R"({"id": )"})
        .usage_error("quendra-call: the request is not valid JSON: unexpected token (line 1, "
                     "column 7)"),
    CallCase("TopLevelScalar", {"send.get", "42"})
        .usage_error_starting("quendra-call: the request is not valid JSON: "),
    CallCase("TrailingText", {"send.get", "{} {}"})
        .usage_error_starting("quendra-call: the request is not valid JSON: "),
    // What D-Bus cannot carry is named by its byte offset, before any connection.
    CallCase("InvalidUtf8OnStdin", {"send.get", "-"})
        .reading("{\"a\": \"\xff\"}")
        .usage_error("quendra-call: the request cannot be sent as a D-Bus string: a byte that "
                     "is not UTF-8 at byte offset 7"),
    CallCase("NulByteOnStdin", {"send.get", "-"})
        .reading(std::string("{}\0{}", 5))
        .usage_error("quendra-call: the request cannot be sent as a D-Bus string: a NUL byte at "
                     "byte offset 2"),
    // Jansson skips this NUL, and the library would send the text cut there.
    CallCase("NulByteJanssonSkipsOnStdin", {"send.get", "-"})
        .reading(std::string("[1\0]", 4))
        .usage_error("quendra-call: the request cannot be sent as a D-Bus string: a NUL byte at "
                     "byte offset 2"),
    CallCase("RawNoncharacter", {"send.set", "{\"id\":\"tx-1\",\"name\":\"a\xef\xbf\xbe" "b\"}"})
        .usage_error("quendra-call: the request cannot be sent as a D-Bus string: the Unicode "
                     "noncharacter U+FFFE at byte offset 22"),
    CallCase("EmptyStdin", {"send.get", "-"})
        .usage_error_starting("quendra-call: the request is not valid JSON: "),
    CallCase("UnknownOption", {"--frobnicate", "send.get"})
        .usage_error("quendra-call: unknown option '--frobnicate' (see --help)"),
    CallCase("OptionWithoutAValueGivenOne", {"--list=all"})
        .usage_error("quendra-call: option '--list' takes no value"),
    CallCase("OptionAfterTheOperation", {"send.get", "--pretty"})
        .usage_error("quendra-call: option '--pretty' after the operation (options come first)"),
    CallCase("TimeoutWithoutItsValue", {"--timeout"})
        .usage_error("quendra-call: option '--timeout' needs a value"),
    CallCase("TimeoutGivenARequest", {"--timeout", R"({"key": "s3cr3t"})", "send.get"})
        .usage_error("quendra-call: --timeout needs a duration, in seconds (2, 0.5) or with a "
                     "unit (500ms, 2s, 1min), not '(not shown)'"),
    CallCase("InvalidMemberName",
             {"--interface", "com.zelvo.Quendra.Netrecv", "--member", "a-b"})
        .usage_error("quendra-call: 'a-b' is not a valid D-Bus member name (A-Z a-z 0-9 _, not "
                     "starting with a digit)"),
    CallCase("MemberNameStartingWithADigit", {"--member", "1Bad"})
        .usage_error("quendra-call: '1Bad' is not a valid D-Bus member name (A-Z a-z 0-9 _, not "
                     "starting with a digit)"),
    CallCase("InterfaceNameWithOneElement", {"--interface", "Quendra", "--member", "Ping"})
        .usage_error("quendra-call: 'Quendra' is not a valid D-Bus interface name (elements of "
                     "A-Z a-z 0-9 _ joined by dots, none starting with a digit)"),
    CallCase("InterfaceNameWithAnEmptyElement",
             {"--interface", "com..Quendra", "--member", "Ping"})
        .usage_error("quendra-call: 'com..Quendra' is not a valid D-Bus interface name "
                     "(elements of A-Z a-z 0-9 _ joined by dots, none starting with a digit)"),
    CallCase("InterfaceNameEndingInADot", {"--interface", "com.zelvo.", "--member", "Ping"})
        .usage_error("quendra-call: 'com.zelvo.' is not a valid D-Bus interface name (elements "
                     "of A-Z a-z 0-9 _ joined by dots, none starting with a digit)"),
    CallCase("InterfaceElementStartingWithADigit",
             {"--async", "--interface", "com.1zelvo", "--member", "Ping"})
        .usage_error("quendra-call: 'com.1zelvo' is not a valid D-Bus interface name (elements "
                     "of A-Z a-z 0-9 _ joined by dots, none starting with a digit)"),
    CallCase("MemberNameTooLong", {"--member", std::string(256, 'M')})
        .usage_error("quendra-call: '(not shown)' is not a valid D-Bus member name (A-Z a-z 0-9 "
                     "_, not starting with a digit)"),
    CallCase("AsyncWhereNoNonBlockingFormExists", {"--async", "clock.set"})
        .usage_error("quendra-call: clock.set has no non-blocking form (see --list)"),
    // Every argument counts, also beside --list, --help and --version.
    CallCase("ListWithAnArgument", {"--list", "extra"})
        .usage_error("quendra-call: --list takes no arguments"),
    CallCase("HelpWithAnArgument", {"--help", "send.get"})
        .usage_error("quendra-call: --help takes no arguments"),
    CallCase("VersionWithAnArgument", {"--version", "{}"})
        .usage_error("quendra-call: --version takes no arguments"),
    CallCase("HelpAndList", {"--list", "-h"})
        .usage_error("quendra-call: choose one of --help, --version and --list"),
    CallCase("HelpBeforeAnUnknownOption", {"--help", "--frobnicate"})
        .usage_error("quendra-call: unknown option '--frobnicate' (see --help)"),
    // A misspelt operation gets the nearest name within two edits.
    CallCase("MisspeltOperationGetsASuggestion", {"recv.getstatus"})
        .usage_error("quendra-call: unknown operation 'recv.getstatus' (see --list); did you "
                     "mean 'recv.get-status'?"),
    CallCase("SwappedLettersGetASuggestion", {"send.gte"})
        .usage_error("quendra-call: unknown operation 'send.gte' (see --list); did you mean "
                     "'send.get'?"),
    CallCase("MissingLetterInTheGroupGetsASuggestion", {"rcv.remove", "{}"})
        .usage_error("quendra-call: unknown operation 'rcv.remove' (see --list); did you mean "
                     "'recv.remove'?"),
    CallCase("ThreeEditsAwayGetsNone", {"recv.gt-stts"})
        .usage_error("quendra-call: unknown operation 'recv.gt-stts' (see --list)"),
    CallCase("InterfaceWithoutMember", {"--interface", "com.zelvo.Quendra", "{}"})
        .usage_error("quendra-call: --interface needs --member"),
    CallCase("ArgumentAfterTheRequest", {"send.get", "{}", "{}"})
        .usage_error("quendra-call: unexpected argument after the request"),
};

// --timeout takes a plain decimal number of seconds, from 1 ms; "0x10" is not 16 s.
std::vector<CallCase> timeout_usage_errors() {
    std::vector<CallCase> cases;
    const std::string units = " (it takes us, ms, s, min, h, d, w, M, y)";
    struct {
        const char *name, *value;
        std::string message; // after "quendra-call: --timeout "
    } values[] = {
        {"Word", "soon", "needs a duration, in seconds (2, 0.5) or with a unit (500ms, 2s, 1min), "
                         "not 'soon'"},
        {"Negative", "-1", "needs a duration, in seconds (2, 0.5) or with a unit (500ms, 2s, 1min), "
                           "not '-1'"},
        {"Zero", "0", "'0' is out of range: from 1ms to 366d"},
        {"Hexadecimal", "0x10", "'0x10': unknown unit 'x'" + units},
        {"Exponent", "1e-300", "'1e-300': unknown unit 'e-'" + units},
        {"Infinity", "inf", "needs a duration, in seconds (2, 0.5) or with a unit (500ms, 2s, "
                            "1min), not 'inf'"},
        {"NotANumber", "nan", "needs a duration, in seconds (2, 0.5) or with a unit (500ms, 2s, "
                              "1min), not 'nan'"},
        {"Empty", "", "needs a duration, in seconds (2, 0.5) or with a unit (500ms, 2s, 1min), "
                      "not ''"},
        {"UnknownUnit", "2fortnights", "'2fortnights': unknown unit 'fortnights'" + units},
        {"UnitInTheWrongCase", "2S", "'2S': unknown unit 'S'" + units},
        {"DotWithoutDigits", "2.", "needs a duration, in seconds (2, 0.5) or with a unit (500ms, "
                                   "2s, 1min), not '2.'"},
        {"UnderAMillisecond", "0.0009", "'0.0009' is out of range: from 1ms to 366d"},
        {"UnderAMillisecondInItsUnit", "999us", "'999us' is out of range: from 1ms to 366d"},
        {"OverAYear", "31622401", "'31622401' is out of range: from 1ms to 366d"},
        {"OverAYearInDays", "367d", "'367d' is out of range: from 1ms to 366d"},
        // A short value is shown as typed, and a comma for a decimal point is named.
        {"Plus", "+2", "needs a duration, in seconds (2, 0.5) or with a unit (500ms, 2s, 1min), "
                       "not '+2'"},
        {"DecimalComma", "1,5", "'1,5': unknown unit ',' (it takes us, ms, s, min, h, d, w, M, y; "
                                "a fraction is written with '.')"},
    };
    for (const auto &v : values)
        cases.push_back(CallCase(v.name, {"--timeout", v.value, "send.get"})
                            .usage_error("quendra-call: --timeout " + v.message));
    return cases;
}

// The four tables run through the same parameterised test, CallOutcome, so a new kind of case
// needs a row and no new test body. googletest requires the first argument to be unique among the
// instantiations of one suite. It also requires the names that row_name returns to be unique
// within an instantiation and made of letters, digits and underscores, which is why the rows carry
// names instead of being called after their arguments.
INSTANTIATE_TEST_SUITE_P(Outcomes, CallOutcome, ::testing::ValuesIn(outcomes), row_name);
INSTANTIATE_TEST_SUITE_P(UsageErrorsSendNothing, CallOutcome, ::testing::ValuesIn(usage_errors), row_name);
INSTANTIATE_TEST_SUITE_P(Requests, CallOutcome, ::testing::ValuesIn(requests), row_name);
// The rows come from a function that returns a temporary vector; that is fine because ValuesIn
// copies the elements into the generator it returns.
INSTANTIATE_TEST_SUITE_P(TimeoutUsageErrors, CallOutcome, ::testing::ValuesIn(timeout_usage_errors()), row_name);

TEST_F(CallTest, ListNamesEveryOperationWithItsInterfaceAndMember) {
    std::string out;
    ASSERT_EQ(run_command(command({"--list"}), &out), 0);
    std::string listed;
    for (const quendra_test::ExpectedOperation &op : quendra_test::expected_operations) {
        char line[128];
        snprintf(line, sizeof line, "%-30s %-30s %-22s %s%s\n", op.name, op.interface, op.member,
                 op.changes_state ? "changes state" : "reads only",
                 op.call_async ? ", also --async" : "");
        listed += line;
    }
    EXPECT_EQ(out, listed);
    EXPECT_NE(out.find("recv.get-sink-properties       com.zelvo.Quendra.Netrecv      "
                       "GetSinkProperties      reads only\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("send.set                       com.zelvo.Quendra.Netsend      "
                       "Set                    changes state, also --async\n"),
              std::string::npos)
        << out;
    // OPERATION --help starts with the operation's row.
    for (const char *help : {"--help", "-h"}) {
        std::string text;
        ASSERT_EQ(run_command(command({"--pretty", "send.set", help}), &text), 0);
        EXPECT_EQ(text.rfind("send.set                       com.zelvo.Quendra.Netsend      "
                             "Set                    changes state, also --async\n\n",
                             0),
                  0u)
            << text;
    }
    // Every listed name is an operation the program accepts.
    std::istringstream lines(out);
    std::string name, rest;
    while (lines >> name && std::getline(lines, rest)) {
        peer().reset();
        EXPECT_EQ(run_command(command({name}), nullptr), 0) << name;
        EXPECT_EQ(peer().received().size(), 1u) << name;
    }
}

// OPERATION --help says what quendra-operations(7) says of the operation:
// every operation has its section there, and its help carries the section's
// request members and its example request.
TEST_F(CallTest, OperationHelpShowsItsRequestMembersAndExampleFromTheManualPage) {
    std::ifstream file(QUENDRA_OPERATIONS_PAGE);
    ASSERT_TRUE(file) << QUENDRA_OPERATIONS_PAGE;
    std::stringstream read;
    read << file.rdbuf();
    const std::string page = read.str();
    for (const quendra_test::ExpectedOperation &op : quendra_test::expected_operations) {
        SCOPED_TRACE(op.name);
        const std::string interface = op.interface;
        const std::string short_interface =
            interface == "com.zelvo.Quendra" ? "root" : interface.substr(interface.rfind('.') + 1);
        const std::string heading = ".SS " + short_interface + " " + op.member + " (" + op.name + ")\n";
        const size_t section = page.find(heading);
        ASSERT_NE(section, std::string::npos) << "quendra-operations(7) has no section " << heading;
        const size_t request = page.find("\n> ", section);
        ASSERT_NE(request, std::string::npos);
        std::string example = page.substr(request + 1, page.find('\n', request + 1) - request - 1);
        for (size_t at; (at = example.find("\\-")) != std::string::npos;)
            example.erase(at, 1); // roff's minus
        std::string text;
        ASSERT_EQ(run_command(command({op.name, "--help"}), &text), 0);
        EXPECT_NE(text.find("\nRequest members:"), std::string::npos) << text;
        EXPECT_NE(text.find("\nExample, a request (>) and its reply (<):\n    " + example + "\n"),
                  std::string::npos)
            << text;
    }
}

// Only fragments of the help are pinned, so its wording can change freely as long as the usage
// line and the status for usage errors remain.
TEST_F(CallTest, HelpExplainsTheExitStatuses) {
    std::string out;
    ASSERT_EQ(run_command(command({"--help"}), &out), 0);
    EXPECT_NE(out.find("Usage: quendra-call"), std::string::npos);
    // 64 is the status the program gives for input it refuses as unusable, for example a request
    // longer than the maximum message.
    EXPECT_NE(out.find("64 usage error"), std::string::npos) << out;
    EXPECT_TRUE(peer().received().empty());
}

// As in the stand-in: --help, --version and --list win over the other
// options of a command line that parses, even options that could not go
// together; nothing is sent.
TEST_F(CallTest, HelpVersionAndListWinOverTheOtherOptions) {
    // Several of these lines would be refused without their last option: --interface, for one,
    // needs --member. In each row the option that wins stands last, so the program has to parse
    // the whole line before it decides; that is also why args.back() is enough to identify a
    // failing row.
    struct {
        std::vector<std::string> args;
        const char *starts;
    } cases[] = {
        {{"--async", "--pretty", "--timeout", "2", "--help"}, "Usage: quendra-call"},
        {{"--user", "--system", "-h"}, "Usage: quendra-call"},
        {{"--interface", "com.zelvo.Quendra.Netsend", "--batch", "--help"}, "Usage: quendra-call"},
        {{"--host", "device", "--version"}, "quendra-call "},
        {{"--batch", "--member", "Get", "--list"}, "clock.set "},
    };
    for (const auto &c : cases) {
        std::string out, err;
        EXPECT_EQ(run_command(command(c.args), &out, &err), 0) << c.args.back();
        // A search backwards from position 0 can match only at position 0, so this is a test for a
        // prefix that does not scan the rest of the output. The blank at the end of "clock.set "
        // makes the whole first name match, not just its beginning.
        EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
        // The options that were overruled must not leave a warning or a usage message behind
        // either.
        EXPECT_EQ(err, "");
    }
    EXPECT_TRUE(peer().received().empty());
}

// This is the accepting side of the range whose refusals are in the timeout table. 0.001 is the
// lower bound of 1 ms and 31622400 is 366 * 86400 s, the upper bound, where one second more is
// refused. 0.0010009 is 1000.9 microseconds, finer than the smallest unit but still accepted, and
// 007 shows that leading zeros are allowed.
TEST_F(CallTest, TimeoutTakesAPlainNumberOfSecondsFromAMillisecondToAYear) {
    for (const char *value : {"0.001", "0.0010009", "2", "0.5", "007", "31622400"}) {
        std::string err;
        // --list ends the run once the options have parsed, so even a timeout of a year is tried
        // without waiting and without a service to call.
        EXPECT_EQ(run_command(command({"--timeout", value, "--list"}), nullptr, &err), 0) << value;
        EXPECT_EQ(err, "") << value;
    }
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
        // A directory can be opened for reading, but read() on it fails with EISDIR, for root as
        // well. That gives a dependable read error, where an empty file would give a plain end of
        // input. O_CLOEXEC keeps this descriptor itself from leaking into the program that is
        // started.
        int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(directory, 0);
        // Output goes to a file here because the run is given descriptors in place of the strings
        // that run_command takes; the file is read back below to show that nothing was printed.
        int out_fd = temporary_file();
        std::string err;
        // The status is 2, a call failure, and not 64: the command line itself was correct.
        EXPECT_EQ(run_on_files(command(c.args), directory, out_fd, &err), 2);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(whole_file(out_fd), "");
        // Both descriptors are opened anew for each row, so they are closed at the end of each
        // round.
        close(out_fd);
        close(directory);
    }
    EXPECT_TRUE(peer().received().empty());
}

// To learn that a request is too long, the program has to read one byte past the limit of
// 134217728, and it must not read more than that. The row with 4096 bytes too many therefore
// expects the same consumption as the row with one byte too many. At exactly the limit the input
// is read in full and then refused for its content, which shows that the length alone was still
// acceptable.
TEST_F(CallTest, RequestLongerThanTheMaximumMessageIsRefusedUnreadPastTheLimit) {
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
        // At the limit, the request's text is looked at: NUL bytes cannot travel.
        {dbus_max_message, 64,
         "quendra-call: the request cannot be sent as a D-Bus string: a NUL byte at byte offset "
         "0\n",
         dbus_max_message},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // The input reads as NUL bytes from its start, as the last row's offset 0 confirms, so the
        // limit can be reached without building a request of 128 MiB in memory here.
        SparseInput input(c.size, "");
        ASSERT_GE(input.fd, 0);
        int out_fd = temporary_file();
        std::string err;
        EXPECT_EQ(run_on_files(command({"device-info.patch", "-"}), input.fd, out_fd, &err), c.status);
        EXPECT_EQ(err, c.err);
        // The message is the same however much was read, so only this check tells a program that
        // stops just past the limit from one that reads to the end first.
        EXPECT_EQ(input.consumed(), c.consumed);
        EXPECT_EQ(whole_file(out_fd), "");
        close(out_fd);
    }
    EXPECT_TRUE(peer().received().empty());
}

// Such a request passes the program's own checks, being valid JSON and shorter than D-Bus's
// maximum, and is turned away by the bus, which drops the connection. The status is 75 and not the
// 2 of an ordinary call failure, and the message gives the size so that the user can see the
// likely cause.
TEST_F(CallTest, RequestOverTheBusLimitSaysTheBusClosedTheConnection) {
    // The filler alone is as long as the bus's limit, and the JSON around it adds 12 bytes, so the
    // text exceeds the limit before any message header is counted.
    const std::string request =
        "{\"name\": \"" + std::string(PrivateBus::max_message_size, 'x') + "\"}";
    const std::string closed = "the bus closed the connection: the request (" +
                               std::to_string(request.size()) +
                               " bytes) may exceed the bus's message size limit\n";
    struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err; // after the library's line
    } cases[] = {
        {{"device-info.patch", "-"}, request, 75, "quendra-call: " + closed},
        {{"--async", "--member", "Ping", "-"}, request, 75, "quendra-call: " + closed},
        // A batch stops there; going on, its later steps say why they cannot run.
        {{"--batch"},
         "device-info.patch " + request + "\ndevice-info.get\n",
         75,
         "quendra-call: line 1: " + closed +
             "quendra-call: line 1: the batch stops at this line: the lines after it were not "
             "run (--keep-going runs them)\n"},
        {{"--batch", "--keep-going"},
         "device-info.patch " + request + "\ndevice-info.get\n--async send.set\n",
         75,
         "quendra-call: line 1: " + closed +
             "quendra-call: line 2: the connection was lost at an earlier step\n"
             "quendra-call: line 3: the connection was lost at an earlier step\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::string out, err;
        EXPECT_EQ(run_command(command(c.args), &out, &err, c.input), c.status);
        // The first line of stderr is the library's own account of the failure. It is skipped
        // without pinning its text; only what the program adds after it is compared.
        size_t first_line = err.find('\n');
        // This has to stop the test, because npos + 1 wraps round to 0 and the comparison below
        // would then run on the whole text as if a line had been skipped.
        ASSERT_NE(first_line, std::string::npos) << err;
        EXPECT_EQ(err.substr(first_line + 1), c.err) << err;
    }
    // Checked once after all rows: neither the oversized requests nor the batch lines that
    // followed them may have reached the service.
    EXPECT_TRUE(peer().received().empty());
}

} // namespace
