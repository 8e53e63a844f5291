// A request may carry credentials and a reply private data: neither may reach
// a diagnostic. Every path, failing or not, runs with a marked secret in the
// request and in the reply, and no log line and nothing on stderr may show it.
#include "fault_support.h"

#include <quendra.h>

#include <chrono>

using namespace quendra_test;

namespace {

// Globals of one file are built in the order they are defined, so the two secrets must stay above
// the texts that embed them. A search for the marker alone finds a leak whatever text surrounds
// it.
const std::string request_secret = "Tr0ub4dor-request-7f3a";
const std::string reply_secret = "reply-token-91c2e";
const std::string request = "{\"id\": \"rx-1\", \"password\": \"" + request_secret + "\"}";
const std::string reply = "{\"status\": \"ok\", \"token\": \"" + reply_secret + "\"}";

enum class Mode { Blocking, NonBlocking, Check };

struct SecretCase {
    std::string name;
    Mode mode;
    Answer answer;        // what the peer answers "Set"
    std::string member;   // called on Netsend
    std::string request;  // for Check: the reply text checked
    bool logs;            // the path writes a line
    uint64_t timeout_us = 0;
    bool closed = false;  // the connection is closed first
    bool no_service = false;
};
void PrintTo(const SecretCase &c, std::ostream *os) { *os << c.name; }

const Answer ok_with_secret{Answer::Text, reply, ""};
const Answer refusal{Answer::Error, "com.zelvo.Quendra.Error.Refused", "refused"};
const Answer refusal_name_only{Answer::ErrorNameOnly, "com.zelvo.Quendra.Error.Refused", ""};
const Answer silent{Answer::Silent, "", ""};
const Answer not_a_string{Answer::NotAString, "", ""};
const Answer secret_then_more{Answer::TextThenMore, reply, ""};
// Cuts the closing quote and brace, adds two bytes and closes the text again, so the secret stays
// whole in front of the bad bytes. 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a
// continuation byte.
const std::string not_utf8 = request.substr(0, request.size() - 2) + "\xC3\x28\"}";

std::vector<SecretCase> secret_cases() {
    std::vector<SecretCase> cases;
    for (Mode mode : {Mode::Blocking, Mode::NonBlocking}) {
        const std::string kind = mode == Mode::Blocking ? "Blocking" : "NonBlocking";
        // Overwrites the empty name and the mode of each row, so "Timeout" becomes BlockingTimeout
        // and NonBlockingTimeout; gtest needs the names to be unique.
        auto add = [&](const std::string &what, SecretCase c) {
            c.name = kind + what;
            c.mode = mode;
            cases.push_back(std::move(c));
        };
        add("Success", {"", mode, ok_with_secret, "Set", request, false});
        add("SuccessWithMoreArguments", {"", mode, secret_then_more, "Set", request, false});
        add("ErrorAnswer", {"", mode, refusal, "Set", request, true});
        add("ErrorAnswerWithoutMessage", {"", mode, refusal_name_only, "Set", request, true});
        add("Timeout", {"", mode, silent, "Set", request, true, 100 * 1000});
        add("ReplyNotAString", {"", mode, not_a_string, "Set", request, true});
        // The last values are positional: timeout_us, closed, no_service. Here 0, false, true
        // stops the peer; the next row's 0, true closes the connection instead.
        add("NoService", {"", mode, ok_with_secret, "Set", request, true, 0, false, true});
        add("ClosedConnection", {"", mode, ok_with_secret, "Set", request, true, 0, true});
        // A D-Bus member name must not begin with a digit, so this one is invalid whatever the
        // peer would answer.
        add("MemberRefused", {"", mode, ok_with_secret, "1Set", request, true});
        add("RequestNotUtf8", {"", mode, ok_with_secret, "Set", not_utf8, true});
    }
    cases.push_back({"CheckOfASuccess", Mode::Check, {}, "", reply, false});
    cases.push_back({"CheckOfAnError", Mode::Check, {}, "",
                     "{\"error\": \"bad password " + request_secret + "\"}", false});
    cases.push_back({"CheckOfAnotherStatus", Mode::Check, {}, "", "{\"status\": \"" + reply_secret + "\"}",
                     false});
    cases.push_back({"CheckOfNotJson", Mode::Check, {}, "", "password=" + request_secret, false});
    cases.push_back({"CheckOfTruncatedJson", Mode::Check, {}, "", reply.substr(0, reply.size() - 4), false});
    return cases;
}

class Secret : public QuendraTest, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(Secret, AppearsInNoDiagnostic) {
    const SecretCase &c = GetParam();
    peer().answer("Set", c.answer);
    // A timeout of 0 leaves the connection's own timeout in place.
    if (c.timeout_us) {
        ASSERT_GE(sd_bus_set_method_call_timeout(bus, c.timeout_us), 0);
    }
    if (c.no_service)
        peer().stop();
    // Closing ends the connection but keeps the object, so the calls below still get a valid
    // pointer.
    if (c.closed)
        sd_bus_close(bus);

    // Redirected only now, so that what the setup writes is not searched.
    StderrFile err;
    err.redirect();
    const auto start = std::chrono::steady_clock::now();
    switch (c.mode) {
    case Mode::Blocking:
        g_free(quendra_template(bus, c.request.c_str(), "com.zelvo.Quendra.Netsend", c.member.c_str()));
        break;
    case Mode::NonBlocking: {
        ReplyRecorder replies;
        // A negative result means no call was started, so no reply is awaited; whether that was
        // the path meant is judged by the log check below.
        if (template_async(bus, c.request.c_str(), "com.zelvo.Quendra.Netsend", c.member.c_str(),
                           record_reply, &replies) >= 0) {
            EXPECT_TRUE(process_until(bus, [&] { return replies.count() > 0; }));
        }
        break;
    }
    case Mode::Check: {
        char *explanation = nullptr;
        // The explanation goes to the caller, not to a diagnostic, so it is freed without being
        // searched.
        quendra_dbus_check_call_successful(c.request.c_str(), &explanation);
        g_free(explanation);
        break;
    }
    }
    // Taken before stderr is restored and read, so that this work does not count towards the
    // elapsed time. Rows without a timeout pass at once.
    const bool timed_out_in_bounds = !c.timeout_us || ended_on_timeout(start, c.timeout_us);
    err.restore();
    EXPECT_TRUE(timed_out_in_bounds);
    const std::string written = err.text();

    auto lines = log.lines();
    // Without this, a row that never reached its logging path would pass, since an empty log shows
    // no secret.
    EXPECT_EQ(!lines.empty(), c.logs) << "the path was not the one meant";
    for (const auto &line : lines) {
        EXPECT_EQ(line.message.find(request_secret), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(reply_secret), std::string::npos) << line.message;
    }
    EXPECT_EQ(written.find(request_secret), std::string::npos) << written;
    EXPECT_EQ(written.find(reply_secret), std::string::npos) << written;
}

INSTANTIATE_TEST_SUITE_P(Paths, Secret, ::testing::ValuesIn(secret_cases()), row_name);

} // namespace
