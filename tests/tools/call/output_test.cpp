// What quendra-call puts before a person: replies as they came or indented
// (--pretty), the service's text made terminal-safe, and an output that cannot
// be written.
#include "call_rows.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <tuple>

using namespace call_test;

namespace {

// A reply that would set the terminal's clipboard (OSC 52) and turn its text around.
const std::string osc52_reply = "{\"status\": \"ok\"}\x1b]52;c;aGk=\x07 \xe2\x80\xae\nnext line\n";

const CallCase outcomes[] = {
    CallCase("ControlCharactersOfTheServiceStayOffTheTerminal", {"send.get"})
        .answering("Get", error("com.zelvo.Quendra.Error.Busy",
                                "try\nlater\x1b[2J\xc2\x9b" "2K \xc3\xa9"))
        .exits(2)
        .says("quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get (-5). "
              "Error: com.zelvo.Quendra.Error.Busy : try later [2J 2K \xc3\xa9")
        .sends({{netsend, "Get", "{}"}}),
    CallCase("BidiControlsOfTheServiceStayOffTheTerminal", {"send.get"})
        .answering("Get", error("com.zelvo.Quendra.Error.Busy",
                                "a\xe2\x80\xae" "b\xe2\x81\xa6" "c\x7f"))
        .exits(2)
        .says("quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get (-5). "
              "Error: com.zelvo.Quendra.Error.Busy : a b c")
        .sends({{netsend, "Get", "{}"}}),
    // The reply stays byte for byte what the service sent; only its explanation is cleaned.
    CallCase("ExplanationIsCleanedTheReplyIsNot", {"send.get"})
        .answering("Get", text("{\"error\": \"a\\u202eb\\u009bc\\u001b[2J\xe2\x80\xae\"}"))
        .exits(1)
        .prints("{\"error\": \"a\\u202eb\\u009bc\\u001b[2J\xe2\x80\xae\"}\n")
        .says("quendra-call: a b c [2J")
        .sends({{netsend, "Get", "{}"}}),
    // Piped or in a file, the reply is byte for byte what came, escapes and all.
    CallCase("ARawEscapeInTheReplyStaysInPipedOutput", {"send.get"})
        .answering("Get", text(osc52_reply))
        .exits(1)
        .prints(osc52_reply)
        .says("quendra-call: the reply does not report success")
        .sends({{netsend, "Get", "{}"}}),
    CallCase("PrettyIndentsAndKeepsTheServicesTokens", {"--pretty", "send.get"})
        .answering("Get", text(R"({"status":"ok","a":[1,0.1,{},[ ]],"b":{"c":"x, y: [z] \"{"}})"))
        .prints("{\n  \"status\": \"ok\",\n  \"a\": [\n    1,\n    0.1,\n    {},\n    []\n  ],\n"
                "  \"b\": {\n    \"c\": \"x, y: [z] \\\"{\"\n  }\n}\n")
        .sends({{netsend, "Get", "{}"}}),
    // Escapes stay as the service wrote them, and a reply's own last line break is not doubled.
    CallCase("PrettyKeepsEscapesAndEndsWithOneNewline", {"--pretty", "send.get"})
        .answering("Get", text("{\"status\": \"ok\", \"a\": \"x\\r\\ny\"}\r\n"))
        .prints("{\n  \"status\": \"ok\",\n  \"a\": \"x\\r\\ny\"\n}\n")
        .sends({{netsend, "Get", "{}"}}),
    CallCase("PrettyPrintsATextThatIsNotJsonAsItCame", {"--pretty", "send.get"})
        .answering("Get", text("{oops"))
        .exits(1)
        .prints("{oops\n")
        .says("quendra-call: the reply does not report success")
        .sends({{netsend, "Get", "{}"}}),
};

INSTANTIATE_TEST_SUITE_P(Outcomes, CallOutcome, ::testing::ValuesIn(outcomes), row_name);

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

class LostOutput : public QuendraTest,
                   public ::testing::WithParamInterface<std::tuple<LostOutputCase, bool>> {};

TEST_P(LostOutput, ExitsWithTheOutputStatusAndOneLine) {
    const LostOutputCase &c = std::get<0>(GetParam());
    const bool full = std::get<1>(GetParam());
    std::string err;
    EXPECT_EQ(run_with_lost_stdout(command(c.args), full, c.input, &err), 74);
    EXPECT_EQ(err, full ? "quendra-call: cannot write standard output: No space left on device\n"
                        : "quendra-call: cannot write standard output: Bad file descriptor\n");
    EXPECT_EQ(peer().received().size(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, LostOutput, ::testing::Combine(::testing::ValuesIn(lost_outputs), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<LostOutputCase, bool>> &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "ToAFullDisk" : "ToAClosedOutput");
    });

TEST_F(CallTest, ClosedOutputIsFineWhenNothingIsWritten) {
    std::string err;
    EXPECT_EQ(run_with_lost_stdout(command({"--batch"}), false, "# nothing\n", &err), 0);
    EXPECT_EQ(err, "");
}

// All the terminal showed until its last writer closed its end.
std::string shown_on(int terminal) {
    std::string shown;
    char buf[65536];
    for (ssize_t n; (n = read(terminal, buf, sizeof buf)) > 0;)
        shown.append(buf, static_cast<size_t>(n));
    close(terminal);
    return shown;
}

// On a terminal the reply is made terminal-safe line by line, as every other
// text from the bus is; its line breaks stay.
TEST_F(CallTest, AReplyShownOnATerminalCannotSteerIt) {
    peer().answer("Get", text(osc52_reply));
    int terminal, screen;
    open_pseudo_terminal(&terminal, &screen, true);
    if (terminal < 0)
        return;
    std::string err;
    EXPECT_EQ(run_on_files(command({"send.get"}), -1, screen, &err), 1) << err;
    close(screen);
    EXPECT_EQ(shown_on(terminal), "{\"status\": \"ok\"} ]52;c;aGk=   \nnext line\n");
}

// A service's error message of 10 MB reaches a file whole; a terminal shows
// its first 64 KiB and how much was left out.
TEST_F(CallTest, AHugeErrorMessageIsCutOnATerminal) {
    const std::string message(10 * 1024 * 1024, 'm');
    peer().answer("Get", error("com.zelvo.Quendra.Error.Busy", message));
    const std::string line = "quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get "
                             "(-5). Error: com.zelvo.Quendra.Error.Busy : " + message;
    std::string err;
    EXPECT_EQ(run_on_files(command({"send.get"}), -1, -1, &err), 2);
    EXPECT_EQ(err, line + "\n");

    int terminal, screen;
    open_pseudo_terminal(&terminal, &screen, true);
    if (terminal < 0)
        return;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = spawn(command({"send.get"}), null_fd, null_fd, screen);
    close(screen); // the child holds the terminal's only writer
    close(null_fd);
    ASSERT_GT(pid, 0);
    const std::string shown = shown_on(terminal); // read as it comes: the child may block on it
    EXPECT_EQ(wait_for(pid, wait_limit_ms), 2);
    const std::string text = line.substr(std::string("quendra-call: ").size());
    const size_t limit = 64 * 1024;
    EXPECT_EQ(shown, "quendra-call: " + text.substr(0, limit) + " ... (" +
                         std::to_string(text.size() - limit) +
                         " more bytes not shown on a terminal)\n");
}

// A reader that went away ends quendra-call through SIGPIPE, as it ends
// other tools in a pipe (status 141 in a shell).
TEST_F(CallTest, AReaderGoneAwayEndsItBySigpipe) {
    auto before = signal(SIGPIPE, SIG_DFL); // what a shell gives its commands, through exec
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[0]);
    std::string err;
    EXPECT_EQ(run_on_files(command({"device-info.get"}), -1, pipe_fds[1], &err), 128 + SIGPIPE) << err;
    close(pipe_fds[1]);
    signal(SIGPIPE, before);
    EXPECT_EQ(err, "");
}

TEST_F(CallTest, PrettyOutputIsBoundedByTheReplyWhateverItsNesting) {
    const int depth = 2000; // Jansson parses up to 2048 levels
    std::string reply = std::string(depth, '[');
    for (int i = 0; i < 20000; i++)
        reply += "0,";
    reply += "0" + std::string(depth, ']');
    peer().answer("Get", text(reply));
    std::string out, err;
    ASSERT_EQ(run_command(command({"--pretty", "send.get"}), &out, &err), 1) << err;
    // Deep levels stop indenting: at most 18 bytes a byte of the reply, not 2 a level.
    EXPECT_LE(out.size(), 18 * reply.size() + 1);
    EXPECT_NE(out.find("\n" + std::string(16, ' ') + "0,\n"), std::string::npos);
    EXPECT_EQ(out.find(std::string(17, ' ')), std::string::npos);
    // Nothing but blanks and line breaks was added.
    std::string tokens;
    for (char ch : out)
        if (ch != ' ' && ch != '\n')
            tokens += ch;
    EXPECT_EQ(tokens, reply);
}

} // namespace
