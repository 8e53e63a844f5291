// The files named on quendra-standin's command line (--record, --state,
// --dump-state): what it refuses at start, before COMMAND or the bus, and
// what keeps working (the user's own files, pipes, loading and saving one
// state file).
#include "calls.h"
#include "fixture.h"
#include "kit.h"

#include <quendra.h>

#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace quendra_test;

namespace {

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_fifo(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A file of another user (nobody's), made by root; false when this test does
// not run as root.
bool others_file(const std::string &path, const std::string &text) {
    write_file(path, text);
    return geteuid() == 0 && chown(path.c_str(), 65534, 65534) == 0;
}

void bound_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
    close(fd); // the socket file stays
}

struct Refusal {
    const char *name;
    // Makes the files in DIR; false to skip the row (it needs root).
    std::function<bool(const std::string &dir)> setup;
    std::vector<std::string> args; // @DIR@ is the test's folder
    const char *message;           // after "quendra-standin: ", @DIR@ as above
    // What is left afterwards: true when the files are as setup() made them.
    std::function<bool(const std::string &dir)> untouched;
    bool waits = false; // a FIFO: refused after about a second
};
void PrintTo(const Refusal &row, std::ostream *os) { *os << row.name; }

const std::string state_text = R"({"clock": {"source": "ptp"}})";
const std::string recorded = "{\"recorded\": 1}\n";

auto nothing = [](const std::string &) { return true; };
auto fifo_stays = [](const std::string &dir) { return is_fifo(dir + "/f"); };
auto state_stays = [](const std::string &dir) { return contents(dir + "/f") == state_text; };
auto recording_stays = [](const std::string &dir) { return contents(dir + "/f") == recorded; };
auto no_file = [](const std::string &dir) { return access((dir + "/f").c_str(), F_OK) != 0; };

const Refusal refusals[] = {
    // A node of the test's own, a second /dev/null: a stand-in that got this
    // wrong must not replace the machine's.
    {"DumpStateOnADeviceNode",
     [](const std::string &dir) { return mknod((dir + "/f").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
     {"--dump-state", "@DIR@/f"}, "--dump-state @DIR@/f: cannot write there: not a regular file",
     [](const std::string &dir) {
         struct stat st;
         return lstat((dir + "/f").c_str(), &st) == 0 && S_ISCHR(st.st_mode);
     }},
    {"DumpStateOnAFifo", [](const std::string &dir) { return mkfifo((dir + "/f").c_str(), 0600) == 0; },
     {"--dump-state", "@DIR@/f"}, "--dump-state @DIR@/f: cannot write there: not a regular file", fifo_stays},
    {"DumpStateOnASocket",
     [](const std::string &dir) {
         bound_socket(dir + "/f");
         return true;
     },
     {"--dump-state", "@DIR@/f"}, "--dump-state @DIR@/f: cannot write there: not a regular file",
     [](const std::string &dir) {
         struct stat st;
         return lstat((dir + "/f").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
     }},
    {"DumpStateOnAnotherUsersFile", [](const std::string &dir) { return others_file(dir + "/f", state_text); },
     {"--dump-state", "@DIR@/f"}, "--dump-state @DIR@/f: cannot write there: owned by another user",
     state_stays},
    {"RecordOnAnotherUsersFile", [](const std::string &dir) { return others_file(dir + "/f", recorded); },
     {"--record", "@DIR@/f"}, "--record @DIR@/f: owned by another user", recording_stays},
    {"RecordThroughALinkToAnotherUsersFile",
     [](const std::string &dir) {
         return others_file(dir + "/f", recorded) && symlink((dir + "/f").c_str(), (dir + "/l").c_str()) == 0;
     },
     {"--record", "@DIR@/l"}, "--record @DIR@/l: owned by another user", recording_stays},
    {"RecordOnAFifoThatNobodyReads",
     [](const std::string &dir) { return mkfifo((dir + "/f").c_str(), 0600) == 0; }, {"--record", "@DIR@/f"},
     "--record @DIR@/f: no process reads from it (a FIFO without a reader)", fifo_stays, true},
    {"StateFromAFifoThatNobodyWrites",
     [](const std::string &dir) { return mkfifo((dir + "/f").c_str(), 0600) == 0; }, {"--state", "@DIR@/f"},
     "--state @DIR@/f: no process writes to it (a FIFO without a writer)", fifo_stays, true},
    {"RecordIntoTheStateFile",
     [](const std::string &dir) {
         write_file(dir + "/f", state_text);
         return true;
     },
     {"--state", "@DIR@/f", "--record", "@DIR@/f"}, "--record @DIR@/f: the same file as --state @DIR@/f",
     state_stays},
    {"RecordIntoTheDumpWhichIsNotThereYet", nothing, {"--dump-state", "@DIR@/f", "--record", "@DIR@/f"},
     "--record @DIR@/f: the same file as --dump-state @DIR@/f", no_file},
    {"RecordIntoTheDumpThroughALink",
     [](const std::string &dir) {
         write_file(dir + "/f", state_text);
         return symlink((dir + "/f").c_str(), (dir + "/l").c_str()) == 0;
     },
     {"--dump-state", "@DIR@/f", "--record", "@DIR@/l"}, "--record @DIR@/l: the same file as --dump-state @DIR@/f",
     state_stays},
};

std::string with_dir(std::string text, const std::string &dir) {
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;)
        text.replace(at, 5, dir);
    return text;
}

class FileRefusal : public Kit, public ::testing::WithParamInterface<Refusal> {};

TEST_P(FileRefusal, IsAUsageErrorAtStartThatLeavesTheFileAsItWas) {
    const Refusal &row = GetParam();
    if (!row.setup(dir_))
        GTEST_SKIP() << "needs root, to make a file of another user";
    // Under --run, with a COMMAND that would leave a mark: refused before it runs.
    std::vector<std::string> argv = {QUENDRA_STANDIN_PROGRAM};
    for (const std::string &arg : row.args)
        argv.push_back(with_dir(arg, dir_));
    const std::string mark = path("ran");
    for (const std::string &arg : {std::string("--run"), std::string("--"), std::string("touch"), mark})
        argv.push_back(arg);
    std::string out, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_command(argv, &out, &err), 64) << err;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(err, "quendra-standin: " + with_dir(row.message, dir_) + "\n");
    EXPECT_TRUE(row.untouched(dir_));
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "COMMAND ran";
    if (row.waits) {
        EXPECT_GE(seconds, 0.5);
        EXPECT_LT(seconds, 5.0);
    } else {
        EXPECT_LT(seconds, 5.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, FileRefusal, ::testing::ValuesIn(refusals), row_name);

TEST_F(Kit, AStateFileCanBeLoadedAndSavedBack) {
    const std::string state = path("state.json");
    write_file(state, state_text);
    ASSERT_TRUE(restart({"--state", state, "--dump-state", state}));
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Clock_Set, R"({"source": "external"})")), "<ok>");
    EXPECT_EQ(standin.stop(), 0);
    json_error_t error;
    json_t *dumped = json_load_file(state.c_str(), 0, &error);
    ASSERT_NE(dumped, nullptr) << error.text;
    EXPECT_STREQ(json_string_value(json_object_get(json_object_get(dumped, "clock"), "source")), "external");
    json_decref(dumped);
}

TEST_F(Kit, ARecordingOthersCanReadIsUsedAndSaidSoOnce) {
    const std::string recording = path("calls");
    write_file(recording, recorded);
    ASSERT_EQ(chmod(recording.c_str(), 0644), 0);
    ASSERT_TRUE(restart({"--record", recording}));
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Get, "{}")), "<ok>");
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Recv_Get, "{}")), "<ok>");
    EXPECT_EQ(standin.stop(), 0);
    const std::string err = standin_err.text();
    EXPECT_EQ(err, "quendra-standin: --record " + recording +
                       ": others can read this file, and the requests recorded may carry secrets\n");
    EXPECT_EQ(file_mode(recording), 0644);
    std::vector<std::string> lines = lines_of(contents(recording));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0] + "\n", recorded);
}

// A FIFO with a process at its other end, as `--record >(...)` or a shell's
// `cat FIFO &` gives it, works as a file does.
TEST_F(Kit, FifosWithAProcessAtTheOtherEndWork) {
    const std::string fifo = path("fifo"), copy = path("copy"), state_fifo = path("state-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(state_fifo.c_str(), 0600), 0);
    pid_t reader = fork();
    if (reader == 0) {
        int in = open(fifo.c_str(), O_RDONLY), out = open(copy.c_str(), O_WRONLY | O_CREAT, 0600);
        char buffer[4096];
        for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;)
            if (write(out, buffer, n) != n)
                _exit(1);
        _exit(0);
    }
    pid_t writer = fork();
    if (writer == 0) {
        int out = open(state_fifo.c_str(), O_WRONLY);
        _exit(write(out, state_text.data(), state_text.size()) == static_cast<ssize_t>(state_text.size()) ? 0 : 1);
    }
    ASSERT_TRUE(restart({"--record", fifo, "--state", state_fifo})) << standin_err.text();
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Get, "{}")), "<ok>");
    EXPECT_EQ(standin.stop(), 0);
    int status;
    ASSERT_EQ(waitpid(reader, &status, 0), reader);
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(lines_of(contents(copy)).size(), 1u);
    EXPECT_EQ(standin_err.text(), "");
}

TEST_F(Kit, AStateFileCanComeThroughAPipe) {
    const std::string recording = path("empty");
    write_file(recording, "");
    std::string out, err;
    EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--compare", recording, "--state", "/dev/stdin"}, &out, &err,
                          state_text),
              0)
        << err;
}

// A request past the device's limit is recorded cut, up to a whole character,
// with its length; however long and however escaped, its line stays small,
// and --compare reads it back as the call the device refused for its length.
TEST_F(Kit, ARecordingKeepsTheStartOfAnOversizeRequest) {
    const std::string recording = path("calls");
    ASSERT_TRUE(restart({"--record", recording}));
    struct {
        std::string request;
        size_t kept;
    } requests[] = {
        {std::string(1 << 20, '\x01'), 65536},         // escaped as \u0001: six bytes each
        {[] {                                          // a character across the limit
             std::string euros;
             for (int i = 0; i < 30000; i++)
                 euros += "\xe2\x82\xac";
             return euros;
         }(),
         65535},
        {std::string(65536, 'x'), 65536}, // at the limit: whole
    };
    for (const auto &r : requests) {
        char *reply = com_zelvo_Quendra_Send_Set(bus, r.request.c_str());
        ASSERT_NE(reply, nullptr);
        g_free(reply);
    }
    EXPECT_EQ(standin.stop(), 0);
    std::vector<std::string> lines = lines_of(contents(recording));
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_LT(lines[i].size(), 512u * 1024);
        json_t *line = json_loads(lines[i].c_str(), 0, nullptr);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(json_string_value(json_object_get(line, "request")), requests[i].request.substr(0, requests[i].kept));
        const bool cut = requests[i].kept < requests[i].request.size();
        EXPECT_EQ(json_is_true(json_object_get(line, "request_truncated")), cut);
        if (cut) {
            EXPECT_EQ(json_integer_value(json_object_get(line, "request_length")),
                      static_cast<json_int_t>(requests[i].request.size()));
        } else {
            EXPECT_EQ(json_object_get(line, "request_length"), nullptr);
        }
        json_decref(line);
    }
    std::string out, err;
    EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--compare", recording}, &out, &err), 0) << out << err;
    EXPECT_EQ(out, "calls compared: 3, agreeing: 3, differing: 0, skipped: 0\n");
}

// "ms" is the clock's own reading at the call's arrival and at its answer:
// the event loop's time of the iteration, the same at both, would give 0.
TEST_F(Kit, ARecordingMeasuresTheTimeEachAnswerTook) {
    const std::string recording = path("calls");
    ASSERT_TRUE(restart({"--record", recording}));
    for (int i = 0; i < 5; i++) {
        g_free(com_zelvo_Quendra_Recv_Get(bus, "{}"));
        g_free(com_zelvo_Quendra_Send_Set(bus, R"({"id": "tx-1", "address": "239.69.1.1"})"));
    }
    EXPECT_EQ(standin.stop(), 0);
    const std::vector<std::string> lines = lines_of(contents(recording));
    ASSERT_EQ(lines.size(), 10u);
    for (const std::string &text : lines) {
        json_t *line = json_loads(text.c_str(), 0, nullptr);
        const double ms = json_number_value(json_object_get(line, "ms"));
        EXPECT_GT(ms, 0) << text;
        EXPECT_LT(ms, wait_limit_ms) << text;
        json_decref(line);
    }
}

// Under a cross build's emulator a host shell cannot exec the stand-in.
bool shell_cannot_start_the_standin() { return getenv("QUENDRA_TEST_EMULATOR") != nullptr; }

// Started with standard error closed, the stand-in's files never take
// descriptor 2: what it logs (--verbose) lands in neither.
TEST_F(Kit, WithStandardErrorClosedTheLogStaysOutOfItsFiles) {
    if (shell_cannot_start_the_standin())
        GTEST_SKIP() << "the shell in front of the stand-in is the build machine's, outside the emulator";
    const std::string recording = path("calls"), dump = path("state.json");
    EXPECT_EQ(standin.stop(), 0);
    ASSERT_TRUE(wait_until_unowned(bus, "com.zelvo.Quendra"));
    ASSERT_TRUE(standin.start({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&-", QUENDRA_STANDIN_PROGRAM, "--address",
                               test_bus().address(), "--verbose", "--record", recording, "--dump-state", dump}));
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Set, R"({"id": "tx-1"})")), "<ok>");
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Take_Ownership, "{}")), "<ok>");
    EXPECT_EQ(standin.stop(), 0);
    const std::string recorded_text = contents(recording), dumped = contents(dump);
    EXPECT_EQ(recorded_text.find("quendra-standin"), std::string::npos) << recorded_text;
    EXPECT_EQ(dumped.find("quendra-standin:"), std::string::npos) << dumped;
    EXPECT_EQ(lines_of(recorded_text).size(), 2u) << recorded_text;
    json_error_t error;
    json_t *state = json_loads(dumped.c_str(), 0, &error);
    EXPECT_NE(state, nullptr) << error.text;
    json_decref(state);
}

// A recording line that does not fit under a file-size limit is cut off
// again: the file ends with its last whole line, and the stand-in says so
// and ends with status 1.
TEST_F(Kit, ARecordingLineThatCannotBeWrittenWholeIsCutOff) {
    if (shell_cannot_start_the_standin())
        GTEST_SKIP() << "the shell in front of the stand-in is the build machine's, outside the emulator";
    const std::string recording = path("calls");
    write_file(recording, recorded);
    EXPECT_EQ(standin.stop(), 0);
    ASSERT_TRUE(wait_until_unowned(bus, "com.zelvo.Quendra"));
    // dash counts ulimit -f in blocks of 512 bytes. The limit holds for every
    // file the stand-in writes: its stderr is a fresh one, not this test's,
    // which may be a file already past it.
    StderrFile limited_err;
    limited_err.redirect();
    const bool started = standin.start({"/bin/sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\"", QUENDRA_STANDIN_PROGRAM,
                                        "--address", test_bus().address(), "--record", recording});
    limited_err.restore();
    ASSERT_TRUE(started) << limited_err.text();
    const std::string request = R"({"id": "tx-1", "name": ")" + std::string(40, 'n') + "\"}";
    int answered = 0;
    for (int i = 0; i < 10; i++) {
        char *reply = com_zelvo_Quendra_Send_Set(bus, request.c_str());
        if (!reply)
            break;
        g_free(reply);
        answered++;
    }
    EXPECT_GE(answered, 1);
    EXPECT_LT(answered, 10);
    EXPECT_EQ(standin.stop(), 1);
    const std::string text = contents(recording);
    EXPECT_LE(text.size(), 512u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = lines_of(text);
    EXPECT_EQ(lines.size(), static_cast<size_t>(answered) + 1);
    for (const std::string &line : lines) {
        json_t *j = json_loads(line.c_str(), 0, nullptr);
        EXPECT_NE(j, nullptr) << line;
        json_decref(j);
    }
}

} // namespace
