// The stand-in's command line as its one reader takes it: which mode and
// answer sources a command line chooses, and every refusal of an option that
// the modes chosen do not take, with both options named.
#include "common.h"
#include "modes.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quendra_test::row_name;

namespace {

// The stand-in's status and what it said on standard error, for `args`.
int read(std::vector<std::string> args, standin::settings *s, std::string *err) {
    args.insert(args.begin(), "quendra-standin");
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    tools::init("quendra-standin");
    testing::internal::CaptureStderr();
    const int status = standin::read_command_line(static_cast<int>(args.size()), argv.data(), s);
    *err = testing::internal::GetCapturedStderr();
    return status;
}

struct Chosen {
    const char *name;
    std::vector<std::string> args;
    standin::mode action;
    bool replay, forward;
};
void PrintTo(const Chosen &row, std::ostream *os) { *os << row.name; }

const Chosen chosen[] = {
    {"NothingServesTheModel", {}, standin::mode::serve, false, false},
    {"ARun", {"--run", "--verbose", "--", "true"}, standin::mode::run, false, false},
    {"AReplayUnderARun", {"--run", "--replay", "calls.jsonl", "--", "true"}, standin::mode::run, true, false},
    {"Forwarding", {"--forward-host", "device", "--forward-timeout", "2"}, standin::mode::serve, false, true},
    {"AReplayBesideForwarding", {"--replay", "calls.jsonl", "--replay-strict", "--forward-user"}, standin::mode::serve,
     true, true},
    {"ACompare", {"--compare", "calls.jsonl", "--state", "s.json", "--ignore", "recv.get:/x"}, standin::mode::compare,
     false, false},
    {"ASweepKeepingTheSystemBus", {"--sweep", "--run-bus", "user", "--jobs", "2", "--", "true"}, standin::mode::sweep,
     false, false},
    {"AMerge", {"--sweep-merge", "a.json", "b.json"}, standin::mode::sweep_merge, false, false},
};

class ModeChoice : public ::testing::TestWithParam<Chosen> {};

TEST_P(ModeChoice, IsTheModeAndTheSourcesTheOptionsName) {
    standin::settings s;
    std::string err;
    EXPECT_EQ(read(GetParam().args, &s, &err), -1) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(s.action, GetParam().action);
    EXPECT_EQ(s.replay, GetParam().replay);
    EXPECT_EQ(s.forward, GetParam().forward);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ModeChoice, ::testing::ValuesIn(chosen), row_name);

TEST(SweepSettings, RepeatTheRunOptionsAsGivenAndKnowTheBusesKept) {
    standin::settings s;
    std::string err;
    ASSERT_EQ(read({"--sweep", "--fault", "*=exit", "--run-bus", "system", "--", "prog", "arg"}, &s, &err), -1) << err;
    EXPECT_EQ(s.sweep.run.run_options, (std::vector<std::string>{"--fault", "*=exit", "--run-bus", "system"}));
    EXPECT_EQ(s.sweep.rules, std::vector<std::string>{"*=exit"});
    EXPECT_EQ(s.sweep.run.command, (std::vector<std::string>{"prog", "arg"}));
    EXPECT_EQ(s.sweep.buses, standin::run_buses::system);
    EXPECT_GT(s.sweep.jobs, 0u);
}

struct Refused {
    const char *name;
    std::vector<std::string> args;
    const char *message; // after "quendra-standin: "
};
void PrintTo(const Refused &row, std::ostream *os) { *os << row.name; }

const Refused refused[] = {
    // Two modes that each do a thing.
    {"RunAndSweep", {"--sweep", "--run", "--", "true"}, "choose one of --run and --sweep"},
    {"CompareAndMerge", {"--sweep-merge", "--compare", "f", "r.json"}, "choose one of --compare and --sweep-merge"},
    // An option of a mode not chosen.
    {"JobsWithoutASweep", {"--jobs", "2"}, "--jobs goes with --sweep"},
    {"IgnoreUnderARun", {"--run", "--ignore", "recv.get:/x", "--", "true"}, "--ignore goes with --compare"},
    {"RunBusWithoutARun", {"--run-bus", "user"}, "--run-bus goes with --run or --sweep"},
    {"ReplayMatchWithoutAReplay", {"--replay-match", "text"}, "--replay-match goes with --replay"},
    {"ForwardTuningWithoutATarget", {"--forward-connections", "2"},
     "--forward-connections goes with one of --forward-address, --forward-user, --forward-system, "
     "--forward-host and --forward-machine"},
    // An option the mode chosen refuses, with why.
    {"ABusUnderARun", {"--run", "--system", "--", "true"}, "--system does not go with --run: it starts a bus of its own"},
    {"ARecordingOfACompare", {"--compare", "f", "--record", "r"}, "--record does not go with --compare: it uses no bus"},
    {"VerboseSweep", {"--sweep", "--verbose", "--", "true"},
     "--verbose does not go with --sweep: it runs, records and dumps every run itself"},
    {"ReplayTimingOfASweep", {"--sweep", "--replay-timing", "--", "true"},
     "--replay-timing does not go with --sweep: it answers every run from the stand-in's model"},
    {"ShardOfAMerge", {"--sweep-merge", "--sweep-shard", "1/2", "r.json"},
     "--sweep-shard does not go with --sweep-merge: it takes only the reports to merge"},
    // What an answer source refuses.
    {"StateOfAReplay", {"--state", "s.json", "--replay", "f"},
     "--state does not go with --replay: it answers from the recording, not from a device"},
    {"StateOfAReplayBesideForwarding", {"--forward-user", "--replay", "f", "--dump-state", "s.json"},
     "--dump-state does not go with --replay: it answers from the recording, not from a device"},
    {"DumpOfForwarding", {"--forward-machine", "box", "--dump-state", "s.json"},
     "--dump-state does not go with --forward-machine: the device's state is the device's"},
    {"TwoForwardTargetsBesideAReplay", {"--replay", "f", "--forward-user", "--forward-host", "device"},
     "choose one of --forward-address, --forward-user, --forward-system, --forward-host and --forward-machine"},
    // What follows the options.
    {"AnArgumentToServe", {"more"}, "unexpected argument 'more' (see --help)"},
    {"ARunWithoutACommand", {"--run"}, "--run needs a command to run"},
    {"AMergeWithoutReports", {"--sweep-merge"}, "--sweep-merge needs the reports to merge"},
    // Values.
    {"RunBusOfAnotherKind", {"--run", "--run-bus", "session", "--", "true"}, "--run-bus takes both, system or user"},
    {"AnEmptyFileName", {"--dump-state="}, "--dump-state needs a file name"},
};

class Refusal : public ::testing::TestWithParam<Refused> {};

TEST_P(Refusal, IsAUsageErrorOfOneLine) {
    standin::settings s;
    std::string err;
    EXPECT_EQ(read(GetParam().args, &s, &err), tools::exit_usage);
    EXPECT_EQ(err, std::string("quendra-standin: ") + GetParam().message + "\n");
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Refusal, ::testing::ValuesIn(refused), row_name);

} // namespace
