// quendra-call --batch: one operation a line on one connection, each answer
// ended by an empty line, the lines' errors named by their numbers.
#include "call_rows.h"

#include <poll.h>
#include <sys/wait.h>

using namespace call_test;

namespace {

const CallCase outcomes[] = {
    CallCase("BatchSilentServiceTimesOutAfterTimeout", {"--timeout", "0.5", "--batch"})
        .reading("send.get\n")
        .answering("Get", kind(Answer::Silent))
        .exits(75)
        .prints("\n")
        .says("quendra-call: line 1: Failed to call dbus method com.zelvo.Quendra.Netsend/Get "
              "(-110). Error: org.freedesktop.DBus.Error.Timeout : Connection timed out\n"
              "quendra-call: line 1: send.get got no answer within 0.5 s\n"
              "quendra-call: line 1: the device may be busy: try again, or wait longer with "
              "--timeout TIME")
        .sends({{netsend, "Get", "{}"}})
        .lasting(500),
    CallCase("MissingServiceInABatchNamesTheLine", {"--batch"})
        .reading("device-info.get\n")
        .on(Target::NoService)
        .exits(69)
        .prints("\n")
        .says("quendra-call: line 1: Failed to call dbus method com.zelvo.Quendra/GetDeviceInfo "
              "(-113). Error: org.freedesktop.DBus.Error.ServiceUnknown : The name "
              "com.zelvo.Quendra was not provided by any .service files\n"
              "quendra-call: line 1: nobody owns the name com.zelvo.Quendra on this bus: is the "
              "service, or quendra-standin, running there?"),
};

// Neither row lists calls under sends(), so the runner also asserts that the send.get named on the
// command line did not reach the peer.
const CallCase usage_errors[] = {
    CallCase("BatchWithAnOperation", {"--batch", "send.get"})
        .usage_error("quendra-call: --batch reads its operations from standard input only"),
    CallCase("KeepGoingWithoutBatch", {"--keep-going", "send.get"})
        .usage_error("quendra-call: --keep-going needs --batch"),
};

INSTANTIATE_TEST_SUITE_P(Outcomes, CallOutcome, ::testing::ValuesIn(outcomes), row_name);
INSTANTIATE_TEST_SUITE_P(UsageErrorsSendNothing, CallOutcome, ::testing::ValuesIn(usage_errors), row_name);

TEST_F(CallTest, BatchRunsEveryLineInOrderOnOneConnection) {
    // Seven lines, of which the empty one and the comment are skipped, leaving five operations.
    // The others also cover leading spaces, a carriage return before the line break, options on a
    // line, and a last line without a line break.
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
    // One answer for each of the five operations: the reply, its line break, then the empty line.
    // The skipped lines print nothing, not even an empty line.
    EXPECT_EQ(out, "{\"status\": \"ok\"}\n\n{\"status\": \"ok\"}\n\n{\"status\": \"ok\"}\n\n"
                   "{\"status\": \"ok\"}\n\n{\"status\": \"ok\"}\n\n");
    auto calls = peer().received();
    // Must be an ASSERT: the loop below indexes arrays of five entries by the number of calls.
    ASSERT_EQ(calls.size(), 5u);
    const char *members[] = {"TakeOwnership", "Set", "Set", "Ping", "GetDeviceInfo"};
    const char *interfaces[] = {"com.zelvo.Quendra", netsend, netrecv, "com.zelvo.Quendra.Extra",
                                "com.zelvo.Quendra"};
    // An operation written without a request is sent with an empty object, as the first and last
    // entries show.
    const char *arguments[] = {"{}", "{\"id\": \"tx-1\"}", "{\"id\": \"rx-1\"}", "[1]", "{}"};
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].member, members[i]);
        EXPECT_EQ(calls[i].interface, interfaces[i]);
        EXPECT_EQ(calls[i].argument, arguments[i]);
        // The bus gives each connection its own unique name, so equal senders mean that one
        // connection carried all the calls.
        EXPECT_EQ(calls[i].sender, calls[0].sender)
            << "step " << i << " came on another connection";
    }
}

// A batch is not a transaction: the lines before the failed one have run;
// nothing after it is sent, and the status is the failed line's.
TEST_F(CallTest, BatchStopsAtTheFirstLineThatDoesNotSucceed) {
    const std::string stop = "the batch stops at this line: the lines after it were not run "
                             "(--keep-going runs them)\n";
    const std::string refused = R"({"error": "device is owned by :1.7"})";
    struct {
        const char *name;
        const char *member; // answers with `answer`
        Answer answer;
        std::string script;
        int status;
        std::string out;
        std::string err;
        std::vector<std::string> sent;
    } cases[] = {
        {"RefusedOwnershipStopsTheChangesWrittenForIt", "TakeOwnership", text(refused),
         "ownership.take\nclock.set {\"source\": \"ptp\"}\nownership.remove\n", 1,
         refused + "\n\n",
         "quendra-call: line 1: device is owned by :1.7\nquendra-call: line 1: " + stop,
         {"TakeOwnership"}},
        {"DBusErrorStopsIt", "GetStatus", error("com.zelvo.Quendra.Error.Busy", "try later"),
         "device-info.get\n \t# an indented comment is one too\nsend.get-status\nsend.get\n", 2, ok_line + "\n\n",
         "quendra-call: line 3: Failed to call dbus method com.zelvo.Quendra.Netsend/GetStatus "
         "(-5). Error: com.zelvo.Quendra.Error.Busy : try later\nquendra-call: line 3: " + stop,
         {"GetDeviceInfo", "GetStatus"}},
        {"LineThatDoesNotParseStopsItAfterTheLinesBefore", "Get", ok,
         "device-info.get\nsend.frobnicate\nsend.get\n", 65, ok_line + "\n\n",
         "quendra-call: line 2: unknown operation 'send.frobnicate' (see --list)\n"
         "quendra-call: line 2: " + stop,
         {"GetDeviceInfo"}},
        {"RequestThatIsNotJsonStopsIt", "Get", ok, "send.get {\"id\": \nsend.get\n", 64, "\n",
         "quendra-call: line 1: the request is not valid JSON: unexpected token (column 7 of the "
         "request)\nquendra-call: line 1: " + stop,
         {}},
        {"EveryLineSucceeding", "Get", ok, "send.get\nsend.get\n", 0,
         ok_line + "\n" + ok_line + "\n", "", {"Get", "Get"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        peer().reset();
        peer().answer(c.member, c.answer);
        std::string out, err;
        EXPECT_EQ(run_command(command({"--batch"}), &out, &err, c.script), c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        std::vector<std::string> sent;
        for (const auto &call : peer().received())
            sent.push_back(call.member);
        EXPECT_EQ(sent, c.sent);
    }
}

TEST_F(CallTest, BatchKeepingGoingRunsEveryLineAndExitsWithTheFirstFailure) {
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
    ASSERT_EQ(run_command(command({"--batch", "--keep-going"}), &out, &err, script), 2);
    EXPECT_EQ(out, "\n{\"error\": \"no sender \\\"tx-9\\\"\"}\n\n\n\n{\"status\": \"ok\"}\n\n");
    // No line says that the batch stops here, as that message belongs to runs without
    // --keep-going.
    EXPECT_EQ(err,
              "quendra-call: line 1: Failed to call dbus method "
              "com.zelvo.Quendra.Netsend/GetStatus (-5). "
              "Error: com.zelvo.Quendra.Error.Busy : try later\n"
              "quendra-call: line 4: no sender \"tx-9\"\n"
              "quendra-call: line 5: unknown operation 'send.frobnicate' (see --list)\n"
              "quendra-call: line 6: the request is not valid JSON: unexpected token (column 7 of "
              "the request)\n");
    auto calls = peer().received();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].member, "TakeOwnership");
}

TEST_F(CallTest, BatchLineErrorsAreUsageErrorsThatSendNothing) {
    struct {
        const char *line;
        const char *message;
    } lines[] = {
        {"--frobnicate send.get", "unknown option '--frobnicate' in the batch line"},
        {"--member", "option '--member' needs a value"},
        // The command line's messages, for what belongs there.
        {"--pretty send.get", "option '--pretty' goes on the command line, before --batch "
                              "(quendra-call --pretty --batch); a batch line takes --async, "
                              "--interface and --member\n"},
        {"--timeout=2 send.get", "option '--timeout' goes on the command line, before --batch "
                                 "(quendra-call --timeout TIME --batch); a batch line takes "
                                 "--async, --interface and --member\n"},
        {"--system send.get", "option '--system' goes on the command line, before --batch "
                              "(quendra-call --system --batch); a batch line takes --async, "
                              "--interface and --member\n"},
        {"send.get --pretty", "option '--pretty' after the operation (options come first)\n"},
        {"--member Ping -x", "option '-x' after the operation (options come first)\n"},
        {"--async=yes send.set", "option '--async' takes no value"},
        {"--member= {}", "'' is not a valid D-Bus member name"},
        {"--async", "the batch line names no operation"},
        {"--interface com.zelvo.Quendra send.get", "--interface needs --member"},
        {"--async clock.set", "clock.set has no non-blocking form (see --list)"},
        {"send.get -", "a batch line carries its request itself"},
        {"send.get 42", "the request is not valid JSON: "},
        {"send.get [\"\xef\xb7\x90\"]", "the request cannot be sent as a D-Bus string: the "
                                          "Unicode noncharacter U+FDD0 at byte offset 2"},
        {"--member 1Bad", "'1Bad' is not a valid D-Bus member name"},
        {"recv.getstatus {}", "unknown operation 'recv.getstatus' (see --list); did you mean "
                              "'recv.get-status'?"},
        {"Netsend.Remove {}", "unknown operation 'Netsend.Remove' (see --list); did you mean "
                              "'send.remove'?"},
        // A request where the operation belongs is not repeated, and the line says why.
        {"{\"password\": \"s3cr3t\"}", "unknown operation: the word where the operation belongs "
                                       "is not an operation's name (see --list), and is not "
                                       "shown, as it may be part of a request\n"},
        {"--asycn send.set", "unknown option '--asycn' in the batch line; did you mean '--async'?"},
        {"--interface com..Quendra --member Ping",
         "'com..Quendra' is not a valid D-Bus interface name"},
    };
    for (const auto &l : lines) {
        std::string out, err;
        EXPECT_EQ(run_command(command({"--batch"}), &out, &err, std::string(l.line) + "\n"), 64)
            << l.line;
        EXPECT_EQ(out, "\n") << l.line;
        EXPECT_EQ(err.rfind(std::string("quendra-call: line 1: ") + l.message, 0), 0u) << err;
    }
    std::string out, err;
    EXPECT_EQ(run_command(command({"--batch"}), &out, &err,
                          std::string("send.get {}\0\nsend.get\n", 22)),
              64);
    EXPECT_EQ(err, "quendra-call: line 1: the batch line holds a NUL byte\n"
                   "quendra-call: line 1: the batch stops at this line: the lines after it were "
                   "not run (--keep-going runs them)\n");
    EXPECT_TRUE(peer().received().empty());
}

TEST_F(CallTest, BatchAsyncAppliesToTheLinesThatHaveANonBlockingForm) {
    // The error line tells the paths apart: "Call failed" is the non-blocking one.
    peer().answer("Set", error("com.zelvo.Quendra.Error.Busy", "try later"));
    std::string out, err;
    // Given for the whole batch, --async is a preference: clock.set, which has no non-blocking
    // form, is called the ordinary way. Written on the clock.set line itself it is a usage error,
    // as BatchLineErrorsAreUsageErrorsThatSendNothing checks.
    ASSERT_EQ(run_command(command({"--batch", "--async", "--keep-going"}), &out, &err,
                          "send.set\nclock.set\n"),
              2);
    EXPECT_EQ(err, "quendra-call: line 1: Call failed: try later (com.zelvo.Quendra.Error.Busy)\n"
                   "quendra-call: line 2: Failed to call dbus method com.zelvo.Quendra.Clock/Set "
                   "(-5). "
                   "Error: com.zelvo.Quendra.Error.Busy : try later\n");
    EXPECT_EQ(peer().received().size(), 2u);
}

TEST_F(CallTest, BatchAnswersNeverHoldAnEmptyLine) {
    // An empty line marks the end of an answer, so one inside a reply would split it in two for
    // the reader. Without --pretty each line break of the reply becomes a space: the two after the
    // brace give two spaces, the last one a trailing space. With --pretty the JSON is laid out
    // anew, but a reply of line breaks alone is again turned into spaces.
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
        run_command(command({"--batch", c.option}), &out, nullptr, "send.get\n");
        EXPECT_EQ(out, c.answer) << c.option << " " << c.reply;
    }
}

// quendra-call --batch with its standard input and output kept open, as a
// script's coprocess.
class Coprocess {
public:
    explicit Coprocess(const std::vector<std::string> &args, int err_fd = 2) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
            return;
        pid_ = spawn(command(args), in[0], out[1], err_fd);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Coprocess() {
        finish();
        if (from_ >= 0)
            close(from_);
    }

    // A short write counts as a failure; the rest of the line is not retried.
    bool send(const std::string &line) {
        return write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    // The next answer, up to and with its ending empty line; empty on a timeout.
    std::string answer(int timeout_ms = wait_limit_ms) {
        std::string text;
        // Stops at the first empty line: a reply ends in "\n\n", while a failed line without a
        // reply is a lone "\n", caught inside the loop. Waiting there for a second line break
        // would run into the next answer or time out.
        while (text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0) {
            if (text == "\n")
                break;
            struct pollfd p = {from_, POLLIN, 0};
            char c;
            // Reads one byte at a time so that nothing of the next answer is taken and lost. The
            // timeout therefore bounds the wait for each byte, not for the whole answer.
            if (poll(&p, 1, timeout_ms) <= 0 || read(from_, &c, 1) != 1)
                return "";
            text += c;
        }
        return text;
    }
    // Whether the program ends with its standard input still open.
    bool ends_by_itself(int timeout_ms = wait_limit_ms) {
        struct pollfd p = {from_, POLLIN, 0};
        char c;
        // poll() also wakes up on a hang-up, and a read of 0 bytes then means the program has
        // closed its output. A byte still unread makes this false, so take the pending answers
        // with answer() first.
        return poll(&p, 1, timeout_ms) > 0 && read(from_, &c, 1) == 0;
    }
    // Closing standard input is what tells the program that the batch is over, so it has to come
    // before the wait. Returns the exit status, or -1 when the program was not running, was
    // already reaped, or died by a signal.
    int finish() {
        if (to_ >= 0) {
            close(to_);
            to_ = -1;
        }
        if (pid_ <= 0)
            return -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // -1 before the start and again once finish() has reaped the program.
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

TEST_F(CallTest, BatchAnswersEachLineBeforeTheNextArrives) {
    peer().answer("Get", text(R"({"error": "no sender \"tx-9\""})"));
    // --keep-going is needed because the second line's reply is an error, which would otherwise
    // end the program before the third.
    Coprocess batch({"--batch", "--pretty", "--keep-going"});
    ASSERT_TRUE(batch.send("ownership.take\n"));
    // Getting the answer while standard input is still open shows that the program writes it out
    // at once, not at the end of its input or when a buffer fills.
    EXPECT_EQ(batch.answer(), "{\n  \"status\": \"ok\"\n}\n\n");
    ASSERT_TRUE(batch.send("send.get {\"id\": \"tx-9\"}\n"));
    EXPECT_EQ(batch.answer(), "{\n  \"error\": \"no sender \\\"tx-9\\\"\"\n}\n\n");
    ASSERT_TRUE(batch.send("send.nothing\n"));
    EXPECT_EQ(batch.answer(), "\n");
    ASSERT_TRUE(batch.send("--async send.set {}\n"));
    EXPECT_EQ(batch.answer(), "{\n  \"status\": \"ok\"\n}\n\n");
    EXPECT_EQ(batch.finish(), 1);
    EXPECT_EQ(peer().received().size(), 3u);
}

// Without --keep-going, the first line that fails ends the batch as soon as
// its answer is out, without waiting for another line; whether one would
// have come is not known, and the last diagnostic says only what is.
TEST_F(CallTest, BatchStopsAtAFailedLineWithoutReadingTheNext) {
    peer().answer("TakeOwnership", text(R"({"error": "device is owned by :1.7"})"));
    int err_fd = temporary_file();
    ASSERT_GE(err_fd, 0);
    Coprocess batch({"--batch"}, err_fd);
    ASSERT_TRUE(batch.send("ownership.take\n"));
    EXPECT_EQ(batch.answer(), "{\"error\": \"device is owned by :1.7\"}\n\n");
    EXPECT_TRUE(batch.ends_by_itself());
    EXPECT_EQ(batch.finish(), 1);
    EXPECT_EQ(whole_file(err_fd), "quendra-call: line 1: device is owned by :1.7\n"
                                  "quendra-call: line 1: the batch stops at this line: no line "
                                  "after it is read or run (--keep-going runs them)\n");
    close(err_fd);
    EXPECT_EQ(peer().received().size(), 1u);
}

// The batch's last line claims nothing of lines after it.
TEST_F(CallTest, BatchStoppedAtItsLastLineSaysNothingOfLaterLines) {
    peer().answer("Get", text(R"({"error": "no sender \"tx-9\""})"));
    std::string out, err;
    EXPECT_EQ(run_command(command({"--batch"}), &out, &err, "ownership.take\nsend.get\n"), 1);
    EXPECT_EQ(err, "quendra-call: line 2: no sender \"tx-9\"\n");
}

TEST_F(CallTest, BatchOnAnAddressWithoutABusFailsBeforeReadingALine) {
    std::string out, err;
    EXPECT_EQ(run_command(command({"--batch", "--address", "unix:path=/nonexistent/quendra-bus"}),
                          &out, &err, "ownership.take\n"),
              69);
    // Not even an empty line: no line was read, so there is no answer to end.
    EXPECT_EQ(out, "");
    EXPECT_EQ(err,
              "quendra-call: cannot connect to unix:path=/nonexistent/quendra-bus: No such file "
              "or directory\n"
              "quendra-call: check that a bus listens at that address, or leave --address out "
              "for the session bus\n");
}

TEST_F(CallTest, BatchLineLongerThanTheMaximumMessageIsRefusedAndTheNextLineRunsKeepingGoing) {
    SparseInput input(dbus_max_message + 8192, "\ndevice-info.get\n");
    ASSERT_GE(input.fd, 0);
    int out_fd = temporary_file();
    std::string err;
    EXPECT_EQ(run_on_files(command({"--batch", "--keep-going"}), input.fd, out_fd, &err), 65);
    EXPECT_EQ(err, "quendra-call: line 1: the batch line is longer than D-Bus's maximum message "
                   "size (134217728 bytes)\n");
    EXPECT_EQ(whole_file(out_fd), "\n{\"status\": \"ok\"}\n\n");
    close(out_fd);
    auto calls = peer().received();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "GetDeviceInfo");
}

} // namespace
