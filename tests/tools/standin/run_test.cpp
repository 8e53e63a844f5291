// quendra-standin --run -- COMMAND: the exit status, signals to the stand-in,
// nothing left behind, COMMAND's environment, usage errors and a call through
// the library from COMMAND. Every run starts its own bus under a TMPDIR of the
// test's own; the binary's shared bus is only what the environment names.
#include "calls.h"
#include "run_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace quendra_test;

namespace {

// COMMAND prints "ready" once its traps are set, then waits to be ended; the
// signal that ended it goes to $1/got.
const char waiting_script[] =
    "trap 'echo TERM > \"$1/got\"; exit 0' TERM; trap 'echo INT > \"$1/got\"; exit 0' INT; "
    "echo ready; while :; do sleep 1 & wait $!; done";

struct ExitCase {
    const char *name;
    Args command; // "$WORK" stands for the scratch folder
    std::string input;
    int status;
    std::string out;
    std::string err; // a part of standard error; "" when it must be empty
};
void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class RunExit : public StandinRun, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(RunExit, EndsWithCommandsStatusAndLeavesItsOutputAlone) {
    const ExitCase &c = GetParam();
    Args command = c.command;
    for (std::string &word : command)
        if (word == "$WORK/script")
            word = work + "/script";
    std::ofstream(work + "/script") << "#!/bin/sh\necho never\n"; // not executable
    std::string out, err;
    EXPECT_EQ(run(command, &out, &err, c.input), c.status) << err;
    EXPECT_EQ(out, c.out);
    if (c.err.empty())
        EXPECT_EQ(err, "");
    else
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RunExit,
    ::testing::Values(
        ExitCase{"Success", {"sh", "-c", "echo out; echo diagnostic >&2"}, "", 0, "out\n", "diagnostic\n"},
        ExitCase{"Failure", {"sh", "-c", "exit 3"}, "", 3, "", ""},
        ExitCase{"TerminatedBySignal", {"sh", "-c", "kill -TERM $$"}, "", 128 + SIGTERM, "", ""},
        ExitCase{"KilledBySignal", {"sh", "-c", "kill -KILL $$"}, "", 128 + SIGKILL, "", ""},
        ExitCase{"StandardInputIsCommands", {"cat"}, "line 1\nline 2\n", 0, "line 1\nline 2\n", ""},
        ExitCase{"NotFound", {"/nonexistent/program", "x"}, "", 127, "",
                 "quendra-standin: cannot run '/nonexistent/program': No such file or directory\n"},
        ExitCase{"NotExecutable", {"$WORK/script"}, "", 126, "", "Permission denied"}),
    row_name);

struct UsageCase {
    const char *name;
    Args args;
    const char *message;
};
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class RunUsage : public StandinRun, public ::testing::WithParamInterface<UsageCase> {
protected:
    bool starts_a_run() const override { return false; }
};

TEST_P(RunUsage, IsRefusedWithExit64BeforeAnyBusStarts) {
    Args argv = {QUENDRA_STANDIN_PROGRAM};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    std::string out, err;
    EXPECT_EQ(run_command(argv, &out, &err), 64);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, std::string("quendra-standin: ") + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RunUsage,
    ::testing::Values(
        UsageCase{"NoCommand", {"--run"}, "--run needs a command to run"},
        UsageCase{"NoCommandAfterSeparator", {"--run", "--"}, "--run needs a command to run"},
        UsageCase{"WithAddress", {"--run", "--address", "unix:path=/nonexistent", "--", "true"},
                  "--address does not go with --run: it starts a bus of its own"},
        UsageCase{"WithUser", {"--user", "--run", "--", "true"}, "--user does not go with --run: it starts a bus of its own"},
        UsageCase{"WithSystem", {"--run", "--system", "--", "true"},
                  "--system does not go with --run: it starts a bus of its own"},
        UsageCase{"CommandWithoutRun", {"--", "true"}, "unexpected argument 'true' (see --help)"}),
    row_name);

class RunSignal : public StandinRun, public ::testing::WithParamInterface<int> {};

TEST_P(RunSignal, GoesToCommandFirstAndTheStandinExits128PlusIt) {
    const int sig = GetParam();
    // A signal ignored here would be ignored by the stand-in too (through exec).
    signal(sig, SIG_DFL);
    ChildProcess standin;
    ASSERT_TRUE(standin.start({QUENDRA_STANDIN_PROGRAM, "--run", "--", "sh", "-c", waiting_script, "sh", work}));
    // COMMAND handles the signal and exits 0; the status still tells of the signal.
    EXPECT_EQ(standin.stop(sig), 128 + sig);
    EXPECT_EQ(read_file(work + "/got"), sig == SIGTERM ? "TERM\n" : "INT\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, RunSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM ? "Term" : "Int");
                         });

TEST_F(StandinRun, ASecondSignalKillsACommandThatOutlastsTheFirst) {
    // COMMAND handles SIGTERM and goes on (for 30 s at most, should it outlive
    // a failing test).
    signal(SIGTERM, SIG_DFL);
    ChildProcess standin;
    ASSERT_TRUE(standin.start({QUENDRA_STANDIN_PROGRAM, "--run", "--", "sh", "-c",
                               "trap 'echo TERM >> \"$1/got\"' TERM; echo ready; "
                               "i=0; while [ $i -lt 300 ]; do sleep 0.1 & wait $!; i=$((i + 1)); done",
                               "sh", work}));
    ASSERT_EQ(kill(standin.pid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return read_file(work + "/got") == "TERM\n"; }));
    EXPECT_EQ(standin.stop(SIGTERM), 128 + SIGTERM);
    EXPECT_EQ(read_file(work + "/got"), "TERM\n") << "the second came as a SIGTERM, not a SIGKILL";
}

// The stand-in on a terminal of its own, running `script` (its $1 is the
// scratch folder): the stand-in and COMMAND are that terminal's foreground
// group, as in an interactive session.
class OnTerminal : public StandinRun {
protected:
    void SetUp() override {
        StandinRun::SetUp();
        if (IsSkipped())
            return;
        open_pseudo_terminal(&terminal, nullptr, false);
        if (!IsSkipped()) {
            ASSERT_GE(terminal, 0);
        }
    }

    void start(const std::string &script) {
        // setsid -c makes the terminal the controlling one, outside this
        // process (where a checker such as valgrind would trace the ioctl).
        Args argv = {"setsid", "-c"};
        for (const std::string &word : program_command(QUENDRA_STANDIN_PROGRAM))
            argv.push_back(word);
        for (const std::string &word : Args{"--run", "--", "sh", "-c", script, "sh", work})
            argv.push_back(word);
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        int other_end = open(ptsname(terminal), O_RDWR | O_NOCTTY);
        ASSERT_GE(other_end, 0) << strerror(errno);
        pid = fork();
        ASSERT_GE(pid, 0) << strerror(errno);
        if (pid == 0) {
            for (int fd = 0; fd <= 2; fd++)
                dup2(other_end, fd);
            close(other_end);
            close(terminal);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(other_end);
    }

    // Reads the terminal, bounded, until it has shown `text`.
    bool shows(const std::string &text) {
        return eventually([&] {
            char buf[256];
            struct pollfd p = {terminal, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                ssize_t n = read(terminal, buf, sizeof buf);
                if (n > 0)
                    seen.append(buf, n);
            }
            return seen.find(text) != std::string::npos;
        });
    }

    // The stand-in's exit status (128 + N for signal N), once it has ended,
    // bounded; -1 if it did not (it is killed then).
    int ended() {
        const int status = wait_for(pid, 10000);
        pid = -1;
        return status;
    }

    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (terminal >= 0)
            close(terminal);
        StandinRun::TearDown();
    }

    int terminal = -1;
    pid_t pid = -1;
    std::string seen;
};

TEST_F(OnTerminal, LeavesACtrlCToCommandWhichDecidesTheStatus) {
    // The key reaches both; COMMAND gets it once and goes on, as an
    // interactive shell does.
    start("trap 'echo caught >> \"$1/got\"' INT; echo ready; read line; exit 3");
    ASSERT_TRUE(shows("ready")) << seen;
    ASSERT_EQ(write(terminal, "\x03", 1), 1); // the terminal's interrupt key
    ASSERT_TRUE(eventually([&] { return read_file(work + "/got") == "caught\n"; }));
    ASSERT_EQ(write(terminal, "done\n", 5), 5);
    EXPECT_EQ(ended(), 3);
    EXPECT_EQ(read_file(work + "/got"), "caught\n");
}

TEST_F(OnTerminal, LeavesACtrlBackslashToCommandWhichGetsItOnce) {
    start("trap 'echo quit >> \"$1/got\"' QUIT; echo ready; read line; exit 4");
    ASSERT_TRUE(shows("ready")) << seen;
    ASSERT_EQ(write(terminal, "\x1c", 1), 1); // the terminal's quit key
    ASSERT_TRUE(eventually([&] { return read_file(work + "/got") == "quit\n"; }));
    ASSERT_EQ(write(terminal, "done\n", 5), 5);
    EXPECT_EQ(ended(), 4);
    EXPECT_EQ(read_file(work + "/got"), "quit\n") << "COMMAND got it twice";
}

TEST_F(OnTerminal, ClosedUnderItStillEndsEverythingAndRemovesTheFolder) {
    // The hangup ends COMMAND (and reaches the stand-in, which outlives it to
    // clean up: the fixture checks the folder and the daemon).
    start("echo ready; while :; do sleep 1 & wait $!; done");
    ASSERT_TRUE(shows("ready")) << seen;
    close(terminal);
    terminal = -1;
    EXPECT_EQ(ended(), 128 + SIGHUP);
}

TEST_F(StandinRun, EndsWhatCommandLeftRunningThenKillsWhatIgnoresSigterm) {
    // A double-forked sleep (an orphan, reparented to the stand-in), a plain
    // background child, and a shell that ignores SIGTERM with its own child.
    const char *script =
        "(sleep 300 & echo $! > \"$1/orphan\") ; "
        "sleep 300 & echo $! > \"$1/child\"; "
        "sh -c 'trap \"\" TERM; echo $$ > \"$1/stubborn\"; while :; do sleep 1; done' sh \"$1\" & "
        "while [ ! -s \"$1/stubborn\" ] || [ ! -s \"$1/orphan\" ]; do sleep 0.01; done; exit 5";
    std::string out, err;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"sh", "-c", script, "sh", work}, &out, &err), 5) << err;
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::seconds(2)) << "SIGKILL came before the grace";
    EXPECT_LT(elapsed, std::chrono::seconds(15));
    for (const char *name : {"orphan", "child", "stubborn"}) {
        pid_t pid = atoi(read_file(work + "/" + name).c_str());
        ASSERT_GT(pid, 0) << name;
        EXPECT_FALSE(alive(pid)) << name << " " << pid << " outlived the run";
    }
    EXPECT_EQ(err, "");
}

TEST_F(StandinRun, StartedWithSigchldIgnoredStillSeesCommandEnd) {
    // The outer run's COMMAND starts a second stand-in with SIGCHLD ignored.
    Args command = {"env", "--ignore-signal=CHLD"};
    for (const std::string &word : program_command(QUENDRA_STANDIN_PROGRAM))
        command.push_back(word);
    for (const char *word : {"--run", "--", "sh", "-c", "exit 4"})
        command.push_back(word);
    std::string out, err;
    EXPECT_EQ(run(command, &out, &err), 4) << err;
}

TEST_F(StandinRun, KilledItselfTakesTheDaemonAndAsksCommandToEnd) {
    ChildProcess standin;
    ASSERT_TRUE(standin.start({QUENDRA_STANDIN_PROGRAM, "--run", "--", "sh", "-c", waiting_script, "sh", work}));
    ASSERT_EQ(processes_naming(tmp).size(), 1u) << "no dbus-daemon naming " << tmp;
    EXPECT_EQ(standin.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return processes_naming(tmp).empty(); })) << "dbus-daemon outlived it";
    EXPECT_TRUE(eventually([&] { return read_file(work + "/got") == "TERM\n"; }));
    // Nothing could remove the folder: that is left to whoever killed it.
    for (const std::string &name : entries(tmp))
        remove_tree(tmp + "/" + name);
}

// The run goes on with COMMAND, and fails: COMMAND's status, or 1 in place
// of its 0, since the service was gone; also when the connection lost is the
// one a restart fault's service came back on.
TEST_F(StandinRun, SaysWhenTheBusDiesAndLetsCommandFinish) {
    const struct {
        int command, status;
        bool restarted;
    } rows[] = {{6, 6, false}, {0, 1, false}, {0, 1, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.command) + (row.restarted ? " after a restart" : ""));
        unlink((work + "/go").c_str());
        StderrFile stderr_file;
        stderr_file.redirect();
        ChildProcess standin;
        // After a restart: ready once the service answers again (bounded, 20 s).
        const std::string back = row.restarted ? call_command() + "clock.set >/dev/null 2>&1; i=0; until " +
                                                     call_command() + "send.get >/dev/null 2>&1; do i=$((i+1)); "
                                                     "[ $i -lt 2000 ] || exit 9; sleep 0.01; done; "
                                               : "";
        const std::string script = back + "echo ready; while [ ! -e \"$1/go\" ]; do sleep 0.01; done; exit " +
                                   std::to_string(row.command);
        Args argv = {QUENDRA_STANDIN_PROGRAM, "--run"};
        if (row.restarted)
            argv.insert(argv.end(), {"--fault", "clock.set=restart:0"});
        argv.insert(argv.end(), {"--", "sh", "-c", script, "sh", work});
        bool started = standin.start(argv, "ready", wait_limit_ms);
        stderr_file.restore();
        ASSERT_TRUE(started);
        std::vector<pid_t> daemon = processes_naming(tmp);
        ASSERT_EQ(daemon.size(), 1u) << "no dbus-daemon naming " << tmp;
        ASSERT_EQ(kill(daemon[0], SIGKILL), 0);
        ASSERT_TRUE(eventually([&] {
            const std::string text = stderr_file.text();
            return text.find("the private bus ended") != std::string::npos &&
                   text.find("quendra-standin: lost the connection to the bus") != std::string::npos;
        })) << stderr_file.text();
        std::ofstream(work + "/go") << "";
        EXPECT_EQ(standin.stop(0), row.status); // a wait: signal 0 is none
    }
}

// The entries of a NUL-separated environment block, sorted, with the bus
// addresses taken out into *ret_system and *ret_session.
std::vector<std::string> environment_of(const std::string &block, std::string *ret_system,
                                        std::string *ret_session) {
    const std::string system = "DBUS_SYSTEM_BUS_ADDRESS=", session = "DBUS_SESSION_BUS_ADDRESS=";
    std::vector<std::string> found;
    for (size_t at = 0, end; at < block.size(); at = end + 1) {
        end = block.find('\0', at);
        if (end == std::string::npos)
            end = block.size();
        std::string entry = block.substr(at, end - at);
        if (entry.compare(0, system.size(), system) == 0)
            *ret_system = entry.substr(system.size());
        else if (entry.compare(0, session.size(), session) == 0)
            *ret_session = entry.substr(session.size());
        else
            found.push_back(entry);
    }
    std::sort(found.begin(), found.end());
    return found;
}

struct RunBusCase {
    const char *name;
    Args options;
    bool system, session; // the variable names the private bus
};
void PrintTo(const RunBusCase &c, std::ostream *os) { *os << c.name; }

class RunBuses : public StandinRun, public ::testing::WithParamInterface<RunBusCase> {};

TEST_P(RunBuses, NameThePrivateBusInCommandsEnvironmentAndChangeNothingElse) {
    const RunBusCase &c = GetParam();
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/machine-system-bus");
    // What COMMAND was started with, against what the stand-in was started
    // with (as the kernel keeps both), while both still run.
    Args argv = {QUENDRA_STANDIN_PROGRAM, "--run"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--", "sh", "-c", "cat /proc/$$/environ > \"$1/env\"; echo ready; exec sleep 100", "sh",
                             work});
    ChildProcess standin;
    ASSERT_TRUE(standin.start(argv));
    std::string outer_system, outer_session, inner_system, inner_session;
    std::vector<std::string> outer = environment_of(read_file("/proc/" + std::to_string(standin.pid()) + "/environ"),
                                                    &outer_system, &outer_session);
    std::vector<std::string> inner = environment_of(read_file(work + "/env"), &inner_system, &inner_session);
    EXPECT_EQ(standin.stop(SIGTERM), 128 + SIGTERM);

    ASSERT_FALSE(outer_session.empty()) << "the shared fixture names its bus";
    EXPECT_EQ(inner, outer);
    // A path socket in a new folder under TMPDIR, never an outer bus.
    const std::string prefix = "unix:path=" + tmp + "/quendra-standin-";
    const std::string &named = c.system ? inner_system : inner_session;
    EXPECT_EQ(named.compare(0, prefix.size(), prefix), 0) << named;
    EXPECT_NE(named.find("/bus,"), std::string::npos) << named;
    EXPECT_EQ(inner_system, c.system ? named : outer_system);
    EXPECT_EQ(inner_session, c.session ? named : outer_session);
}

INSTANTIATE_TEST_SUITE_P(Choices, RunBuses,
                         ::testing::Values(RunBusCase{"BothByDefault", {}, true, true},
                                           RunBusCase{"Both", {"--run-bus", "both"}, true, true},
                                           RunBusCase{"SystemOnly", {"--run-bus", "system"}, true, false},
                                           RunBusCase{"SessionOnly", {"--run-bus", "user"}, false, true}),
                         row_name);

// A second bus stands in for the machine's system bus (where, on a device,
// the real service runs), with a stand-in there that records every call
// reaching it.
class MachineSystemBus : public StandinRun {
protected:
    void SetUp() override {
        StandinRun::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(machine.start());
        ASSERT_TRUE(machine_service.start(
            {QUENDRA_STANDIN_PROGRAM, "--address", machine.address(), "--record", work + "/machine.jsonl"}));
        env.set("DBUS_SYSTEM_BUS_ADDRESS", machine.address().c_str());
    }

    // The recording of the machine's service, once it has ended.
    std::string machine_calls() {
        EXPECT_EQ(machine_service.stop(SIGTERM), 0);
        return read_file(work + "/machine.jsonl");
    }

    PrivateBus machine;
    ChildProcess machine_service;
};

struct SystemBusCase {
    const char *name;
    Args options;
    Args command;
    bool faulted; // the stand-in answered, with its fault; else the machine's service did
};
void PrintTo(const SystemBusCase &c, std::ostream *os) { *os << c.name; }

const Args gdbus_get = {"gdbus", "call", "--system", "--dest", "com.zelvo.Quendra", "--object-path",
                        "/com/zelvo/Quendra", "--method", "com.zelvo.Quendra.Netsend.Get", "'{}'"};

class SystemBusProgram : public MachineSystemBus, public ::testing::WithParamInterface<SystemBusCase> {};

TEST_P(SystemBusProgram, FindsTheStandinUnlessTheMachinesSystemBusIsKept) {
    const SystemBusCase &c = GetParam();
    if (c.command[0] == "gdbus" && access("/usr/bin/gdbus", X_OK) != 0)
        GTEST_SKIP() << "no gdbus here (Debian's libglib2.0-bin)";
    Args options = {"--fault", "send.get=error:com.example.Error.Injected"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    std::string out, err;
    const int status = run_with(options, c.command, &out, &err);
    const std::string calls = machine_calls();
    const std::string kept = "quendra-standin: --run-bus user: COMMAND's calls of the system bus go to this "
                             "machine's system bus, not to the stand-in\n";
    if (c.faulted) {
        EXPECT_NE(status, 0) << out << err;
        EXPECT_NE((out + err).find("com.example.Error.Injected"), std::string::npos) << out << err;
        EXPECT_EQ(calls, "") << "a call reached the machine's system bus";
        EXPECT_EQ(err.find(kept), std::string::npos) << err;
    } else {
        EXPECT_EQ(status, 0) << err;
        EXPECT_NE(out.find("\"status\": \"ok\""), std::string::npos) << out;
        EXPECT_NE(calls.find("\"operation\":\"send.get\""), std::string::npos) << calls;
        ASSERT_NE(err.find(kept), std::string::npos) << err;
        EXPECT_EQ(err.find(kept, err.find(kept) + 1), std::string::npos) << "said once: " << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SystemBusProgram,
    ::testing::Values(SystemBusCase{"SdBus", {}, {QUENDRA_SYSTEM_BUS_CALLER}, true},
                      SystemBusCase{"Gdbus", {}, gdbus_get, true},
                      SystemBusCase{"QuendraCall", {}, {QUENDRA_CALL_PROGRAM, "--system", "send.get"}, true},
                      SystemBusCase{"SdBusWithTheSessionBusKept", {"--run-bus", "system"}, {QUENDRA_SYSTEM_BUS_CALLER},
                                    true},
                      SystemBusCase{"SdBusWithTheSystemBusKept", {"--run-bus", "user"}, {QUENDRA_SYSTEM_BUS_CALLER},
                                    false},
                      SystemBusCase{"GdbusWithTheSystemBusKept", {"--run-bus", "user"}, gdbus_get, false}),
    row_name);

TEST_F(StandinRun, ServesTheServiceToCommandBeforeItStarts) {
    // Two connections one after the other: the second sees the first's sender.
    const std::string call = call_command();
    const std::string script = call + "send.set '{\"id\": \"tx-1\"}' >/dev/null && " + call +
                               "send.get '{\"id\": \"tx-1\"}'";
    std::string out, err;
    ASSERT_EQ(run({"sh", "-c", script}, &out, &err), 0) << err;
    EXPECT_EQ(out, "{\"status\": \"ok\", \"sender\": {\"id\": \"tx-1\", \"name\": \"\", \"address\": \"\", "
                   "\"port\": 5004, \"channels\": 2, \"enabled\": false}}\n");
}

TEST_F(StandinRun, AnExitFaultTakesTheServiceAwayWhileCommandGoesOnAndTheStateIsDumped) {
    const std::string call = call_command();
    const std::string state = work + "/in.json", dump = work + "/out.json";
    std::ofstream(state) << R"({"senders": [{"id": "tx-1"}]})";
    // The state is dumped when the service leaves, while COMMAND still runs.
    const std::string script = call + "send.set '{\"id\": \"tx-2\"}' >/dev/null; " + call +
                               "clock.set 2>/dev/null; echo clock=$?; test -s " + dump + " && echo dumped; " +
                               call + "send.get 2>/dev/null; echo get=$?; exit 7";
    std::string out, err;
    EXPECT_EQ(run_with({"--fault", "clock.set=exit", "--state", state, "--dump-state", dump},
                       {"sh", "-c", script}, &out, &err),
              7)
        << err;
    // The call got no answer, and the bus says nobody owns the name: for it
    // and for the next one, the service is unavailable.
    EXPECT_EQ(out, "clock=69\ndumped\nget=69\n") << err;
    const std::string dumped = read_file(dump);
    EXPECT_NE(dumped.find("\"tx-1\""), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("\"tx-2\""), std::string::npos) << dumped;
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A restart under --run: two programs that set a sender up and go on using
// it while the service restarts under them (its pause 1 s). The one that
// handles it waits for the service to come back and sets its sender up again;
// the other goes on as if the device had kept it. Either way the dump holds
// the state after the restart: the --state's sender, and what was set since.
struct RestartCase {
    const char *name;
    const char *when_back; // shell, run once the service answers again
    int status;
    bool kept; // the dump holds tx-2
};

const RestartCase restart_cases[] = {
    {"AProgramThatSetsItsSenderUpAgainGoesOn", "$CALL send.set '{\"id\": \"tx-2\"}' >/dev/null || exit 8", 0,
     true},
    {"AProgramThatAssumesTheDeviceKeptItFails", ":", 1, false},
};

class RestartUnderRun : public StandinRun, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(RestartUnderRun, TheProgramFindsTheServiceBackAsTheDeviceStarts) {
    const RestartCase &c = GetParam();
    const std::string state = work + "/in.json", dump = work + "/out.json";
    std::ofstream(state) << R"({"senders": [{"id": "tx-1"}]})";
    std::string script = "$CALL send.set '{\"id\": \"tx-2\"}' >/dev/null || exit 7; "
                         "if $CALL clock.set >/dev/null 2>&1; then exit 6; fi; "
                         // Bounded: 20 s, the tests' wait.
                         "i=0; until $CALL send.get >/dev/null 2>&1; do "
                         "i=$((i+1)); [ $i -lt 2000 ] || exit 9; sleep 0.01; done; " +
                         std::string(c.when_back) + "; $CALL send.get '{\"id\": \"tx-2\"}' >/dev/null";
    replace_all(script, "$CALL", call_command());
    std::string out, err;
    EXPECT_EQ(run_with({"--fault", "clock.set@1-1=restart", "--state", state, "--dump-state", dump},
                       {"sh", "-c", script}, &out, &err),
              c.status)
        << err;
    const std::string dumped = read_file(dump);
    EXPECT_NE(dumped.find("\"tx-1\""), std::string::npos) << dumped;
    EXPECT_EQ(dumped.find("\"tx-2\"") != std::string::npos, c.kept) << dumped;
}

INSTANTIATE_TEST_SUITE_P(Programs, RestartUnderRun, ::testing::ValuesIn(restart_cases), row_name);

TEST_F(StandinRun, AnExitFaultForgetsTheCallsADelayHolds) {
    const std::string record = work + "/calls.jsonl", dump = work + "/state.json";
    ChildProcess standin;
    ASSERT_TRUE(standin.start({QUENDRA_STANDIN_PROGRAM, "--run", "--fault", "send.set=delay:300", "--fault",
                               "clock.set=exit", "--record", record, "--dump-state", dump, "--", "sh", "-c",
                               "echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$1/address\"; echo ready; "
                               "while [ ! -e \"$1/go\" ]; do sleep 0.01; done",
                               "sh", work}));
    std::string address = read_file(work + "/address");
    address.erase(address.find_last_not_of('\n') + 1);
    BusPtr client = connect_to(address);
    ASSERT_TRUE(client);
    // One connection: the bus keeps its order, so the delayed call reaches the
    // service before the one that makes it leave.
    ASSERT_GE(sd_bus_call_method_async(client.get(), nullptr, service_name, "/com/zelvo/Quendra",
                                       "com.zelvo.Quendra.Netsend", "Set", nullptr, nullptr, "s",
                                       R"({"id": "tx-late"})"),
              0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_LT(sd_bus_call_method(client.get(), service_name, "/com/zelvo/Quendra", "com.zelvo.Quendra.Clock",
                                 "Set", &error, nullptr, "s", "{}"),
              0);
    sd_bus_error_free(&error);
    // Past the delay: a crashed service answers nothing and changes nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::ofstream(work + "/go") << "";
    EXPECT_EQ(standin.stop(0), 0);
    EXPECT_EQ(read_file(dump).find("tx-late"), std::string::npos) << read_file(dump);
    // The delayed call is recorded as never answered, after the exit.
    const std::string calls = read_file(record);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;
    const size_t exit_line = calls.find(R"("fault":"exit")");
    EXPECT_NE(exit_line, std::string::npos) << calls;
    EXPECT_GT(calls.find(R"("request":"{\"id\": \"tx-late\"}","ms":)"), exit_line) << calls;
    EXPECT_NE(calls.find(R"("unanswered":"ended")"), std::string::npos) << calls;
}

// The stand-in's own failure under a run: "$WORK" in the options stands for
// the scratch folder, "$CALL" in the script for quendra-call.
struct OwnFailureCase {
    const char *name;
    Args options;
    const char *script; // its $1 is the scratch folder, which holds "gone/"
    int status;
    const char *message;
};
void PrintTo(const OwnFailureCase &c, std::ostream *os) { *os << c.name; }

class RunOwnFailure : public StandinRun, public ::testing::WithParamInterface<OwnFailureCase> {};

TEST_P(RunOwnFailure, IsTheRunsStatusUnlessCommandFailed) {
    const OwnFailureCase &c = GetParam();
    ASSERT_EQ(mkdir((work + "/gone").c_str(), 0700), 0);
    Args options = c.options;
    for (std::string &word : options)
        replace_all(word, "$WORK", work);
    std::string script = c.script;
    const std::string call = call_command();
    replace_all(script, "$CALL", call);
    std::string out, err;
    EXPECT_EQ(run_with(options, {"sh", "-c", script, "sh", work}, &out, &err), c.status) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunOwnFailure,
    ::testing::Values(
        // The line is lost before the call is answered: the run ends there,
        // and COMMAND with it.
        OwnFailureCase{"RecordingLosesALine", {"--record", "/dev/full"}, "$CALL send.get; sleep 100", 1,
                       "quendra-standin: cannot write the recording /dev/full: No space left on device\n"},
        OwnFailureCase{"StateNotWrittenAfterCommandSucceeded", {"--dump-state", "$WORK/gone/state.json"},
                       "rmdir \"$1/gone\"", 1, "quendra-standin: cannot write the state to "},
        OwnFailureCase{"CommandsFailureComesFirst", {"--dump-state", "$WORK/gone/state.json"},
                       "rmdir \"$1/gone\"; exit 5", 5, "quendra-standin: cannot write the state to "}),
    row_name);

struct FolderCase {
    const char *name;
    std::string tmpdir; // under the scratch folder
    const char *message;
};
void PrintTo(const FolderCase &c, std::ostream *os) { *os << c.name; }

class RunFolder : public StandinRun, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(RunFolder, ThatCannotHoldTheBusIsRefusedWithExit1) {
    const std::string dir = work + "/" + GetParam().tmpdir;
    if (GetParam().tmpdir != "missing") {
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    }
    setenv("TMPDIR", dir.c_str(), 1);
    std::string out, err;
    EXPECT_EQ(run({"true"}, &out, &err), 1);
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    const std::string parent = GetParam().tmpdir == "missing" ? work : dir;
    EXPECT_EQ(entries(parent), std::vector<std::string>{}) << "the run left files in " << parent;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RunFolder,
    ::testing::Values(FolderCase{"Missing", "missing", "cannot use the folder"},
                      FolderCase{"TooLongForASocket", std::string(100, 'd'),
                                 "longer than 99 bytes, the most dbus-daemon takes; set TMPDIR to a "
                                 "shorter folder"}),
    row_name);

// dbus-daemon takes a socket path of 99 bytes and no more: the run checks
// that limit itself, with its own message, before the daemon fails on it.
TEST_F(StandinRun, TakesASocketPathOf99BytesAndRefusesOneOf100) {
    // TMPDIR/quendra-standin-XXXXXX/bus
    const size_t around = std::string("/quendra-standin-XXXXXX/bus").size();
    for (size_t length : {size_t(99), size_t(100)}) {
        SCOPED_TRACE(length);
        ASSERT_GT(length, work.size() + 1 + around);
        const std::string dir = work + "/" + std::string(length - work.size() - 1 - around, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        setenv("TMPDIR", dir.c_str(), 1);
        std::string out, err;
        EXPECT_EQ(run({"true"}, &out, &err), length == 99 ? 0 : 1) << err;
        if (length == 100) {
            EXPECT_NE(err.find("is longer than 99 bytes, the most dbus-daemon takes"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(entries(dir), std::vector<std::string>{}) << "the run left files in " << dir;
    }
}

// Every signal that would end the stand-in ends the run as SIGTERM does:
// COMMAND gets it, its leftovers are ended, the folder goes (the fixture
// checks), and the status is 128 + N.
class RunEndingSignal : public StandinRun, public ::testing::WithParamInterface<int> {};

TEST_P(RunEndingSignal, EndsTheRunAndRemovesTheFolder) {
    const int sig = GetParam();
    signal(sig, SIG_DFL);
    ChildProcess standin;
    ASSERT_TRUE(standin.start({QUENDRA_STANDIN_PROGRAM, "--run", "--", "sh", "-c",
                               "sleep 300 & echo $! > \"$1/leftover\"; echo ready; while :; do sleep 1 & wait $!; done",
                               "sh", work}));
    EXPECT_EQ(standin.stop(sig), 128 + sig);
    pid_t leftover = atoi(read_file(work + "/leftover").c_str());
    ASSERT_GT(leftover, 0);
    EXPECT_TRUE(eventually([&] { return !alive(leftover); })) << "the leftover outlived the run";
}

INSTANTIATE_TEST_SUITE_P(Signals, RunEndingSignal,
                         ::testing::Values(SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGVTALRM, SIGRTMIN + 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param >= SIGRTMIN ? std::string("Realtime")
                                                           : std::string(sigabbrev_np(info.param));
                         });

TEST_F(StandinRun, ASecondSignalKillsCommandAndItsLeftoversAtOnce) {
    signal(SIGTERM, SIG_DFL);
    ChildProcess standin;
    // COMMAND outlasts SIGTERM, and so does the child it leaves.
    ASSERT_TRUE(standin.start({QUENDRA_STANDIN_PROGRAM, "--run", "--", "sh", "-c",
                               "trap 'echo TERM >> \"$1/got\"' TERM; "
                               "sh -c 'trap \"\" TERM; echo $$ > \"$1/stubborn\"; while :; do sleep 1; done' sh \"$1\" & "
                               "while [ ! -s \"$1/stubborn\" ]; do sleep 0.01; done; echo ready; "
                               "i=0; while [ $i -lt 300 ]; do sleep 0.1 & wait $!; i=$((i + 1)); done",
                               "sh", work}));
    ASSERT_EQ(kill(standin.pid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return read_file(work + "/got") == "TERM\n"; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(standin.stop(SIGTERM), 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
        << "the leftover had the 2 s grace";
    pid_t stubborn = atoi(read_file(work + "/stubborn").c_str());
    ASSERT_GT(stubborn, 0);
    EXPECT_TRUE(eventually([&] { return !alive(stubborn); })) << "the leftover outlived the run";
}

// A leftover that is stopped is woken with its SIGTERM, and ends at once
// rather than after the grace.
TEST_F(StandinRun, WakesAStoppedLeftoverSoThatItEnds) {
    std::string out, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"sh", "-c", "sleep 300 & echo $! > \"$1/stopped\"; kill -STOP $!; exit 0", "sh", work}, &out, &err),
              0)
        << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));
    pid_t stopped = atoi(read_file(work + "/stopped").c_str());
    ASSERT_GT(stopped, 0);
    EXPECT_TRUE(eventually([&] { return !alive(stopped); })) << "the stopped leftover outlived the run";
}

TEST_F(StandinRun, AnEmptyTmpdirMeansTmp) {
    setenv("TMPDIR", "", 1);
    std::string out, err;
    EXPECT_EQ(run({"sh", "-c", "echo \"$DBUS_SESSION_BUS_ADDRESS\""}, &out, &err), 0) << err;
    EXPECT_EQ(out.rfind("unix:path=/tmp/", 0), 0u) << out;
}

TEST_F(StandinRun, ServesUnderATmpdirThatTheBusAddressMustEscape) {
    // Each of these means something in a D-Bus address or in the daemon's
    // configuration file.
    const std::string dir = work + "/a b,c;d%e=f'g&<h>";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    setenv("TMPDIR", dir.c_str(), 1);
    std::string out, err;
    EXPECT_EQ(run({"sh", "-c", call_command() + "device-info.get >/dev/null"}, &out, &err), 0) << err;
    EXPECT_EQ(entries(dir), std::vector<std::string>{}) << "the run left files in " << dir;
}

} // namespace
