// quendra-standin --sweep and --sweep-merge: each verdict on a small program
// made to earn it, the line that reproduces a bad one, the clean run, the
// bound, signals to the sweep, shards and their merge, usage errors, and the
// project's own examples, which must have no bad verdict. Every run of every
// sweep must leave the test's TMPDIR empty and no process behind.
#include "run_fixture.h"

#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace quendra_test;

namespace {

// One variant as the JSON report has it.
struct Variant {
    // Position of the variant in the plan. The shard test compares these numbers to show that no
    // variant is run twice or left out.
    size_t index;
    std::string operation;
    // Counts from 1 within the operation, so the first recv.set is "recv.set@1" in the keys that
    // verdicts() builds.
    unsigned long call;
    std::string fault, verdict;
    int status; // -1: null (hung)
    // A complete shell command line. A bad verdict's row in the printed table is followed by this
    // text, indented by four spaces.
    std::string reproduce;
};

// What read_report() makes of a report file. The other fields mean something only if `read` is
// true; otherwise they may hold their defaults or only part of the report.
struct Report {
    bool read = false;
    std::string plan;
    size_t plan_size = 0;
    long shard = 0, shards = 0;
    bool complete = false;
    std::vector<Variant> variants;
    // "OPERATION@CALL FAULT" -> verdict
    std::map<std::string, std::string> verdicts() const {
        // Two variants with the same operation, call and fault share a key, so the later would
        // replace the earlier and the map would be smaller than the plan. That is why the tests
        // compare plan_size as well as this map.
        std::map<std::string, std::string> out;
        for (const Variant &v : variants)
            out[v.operation + "@" + std::to_string(v.call) + " " + v.fault] = v.verdict;
        return out;
    }
};

// Loads a report and copies out what the tests compare. A file that is absent, is not JSON or
// lacks one of the expected members gives a Report whose `read` is false, so callers assert on
// `read` first and print the sweep's standard error if it fails.
Report read_report(const std::string &path) {
    Report report;
    json_error_t error;
    json_t *root = json_load_file(path.c_str(), 0, &error);
    if (!root)
        return report;
    // Borrowed: the "o" format takes no reference, so the array lives only as long as `root`.
    json_t *variants = nullptr;
    // The "I" format stores a json_int_t, whatever the width of the field it ends up in, so the
    // numbers are unpacked here and converted afterwards.
    json_int_t plan_size = 0, shard = 0, shards = 0;
    const char *plan = nullptr;
    // An int, not a bool, because the "b" format writes through an int pointer.
    int complete = 0;
    if (json_unpack(root, "{sssIsIsIsbso}", "plan", &plan, "plan_size", &plan_size, "shard", &shard, "shards",
                    &shards, "complete", &complete, "variants", &variants) == 0) {
        // True for now: a single variant below that does not unpack makes it false again.
        report.read = true;
        // Copies the text, which belongs to `root` and goes when that is released.
        report.plan = plan;
        report.plan_size = static_cast<size_t>(plan_size);
        report.shard = static_cast<long>(shard);
        report.shards = static_cast<long>(shards);
        report.complete = complete;
        size_t i;
        json_t *item;
        json_array_foreach(variants, i, item) {
            json_int_t index = 0, call = 0;
            // Empty strings rather than null pointers, because the strings of the Variant are
            // built from these even when the unpacking below fails.
            const char *operation = "", *fault = "", *verdict = "", *reproduce = "";
            // Taken as a plain value because the report holds either an integer or null here, and
            // an integer format would reject the null of a hung run.
            json_t *status = nullptr;
            if (json_unpack(item, "{sIsssIsssssoss}", "index", &index, "operation", &operation, "call", &call,
                            "fault", &fault, "verdict", &verdict, "status", &status, "reproduce",
                            &reproduce) != 0)
                report.read = false;
            // The variant is added even if it was only partly read; `read` is already false then.
            // json_is_integer() is false for a null pointer too, so a status that was never
            // unpacked also becomes -1.
            report.variants.push_back({static_cast<size_t>(index), operation, static_cast<unsigned long>(call),
                                       fault, verdict,
                                       json_is_integer(status) ? static_cast<int>(json_integer_value(status)) : -1,
                                       reproduce});
        }
    }
    // Frees the whole tree, with the strings and the array borrowed from it, so it has to come
    // after the last copy.
    json_decref(root);
    return report;
}

// The verdicts that make the sweep exit with 1 and that get a reproducing line in the table. The
// tests expect "reported" and "recovered" to do neither.
bool is_bad(const std::string &verdict) { return verdict == "crashed" || verdict == "hung" || verdict == "lost"; }

// The kinds swept by default.
const char *const every_fault[] = {"error",     "error-persistent", "refused", "no-reply",
                                   "bad-reply", "not-string",       "exit",    "restart"};

// Every fault of the calls `calls` ("recv.set@1"), with `verdict` unless
// `others` says otherwise ("recv.set@1 exit" -> "hung").
std::map<std::string, std::string> verdicts(const std::vector<std::string> &calls, const std::string &verdict,
                                            const std::map<std::string, std::string> &others = {},
                                            const std::vector<std::string> &faults = {}) {
    // Builds the expected map for Report::verdicts(). With the calls recv.set@1 and recv.get@1 and
    // no `faults`, it has 2 * 7 = 14 entries.
    std::map<std::string, std::string> out;
    std::vector<std::string> kinds = faults;
    // An empty list stands for all the kinds, which matches a sweep that is run without
    // --sweep-faults.
    if (kinds.empty())
        kinds.assign(std::begin(every_fault), std::end(every_fault));
    // Each call is paired with each kind, and all pairs get the common verdict first.
    for (const std::string &call : calls)
        for (const std::string &fault : kinds)
            out[call + " " + fault] = verdict;
    // Comes after the common verdict so that it replaces it. A key that is not among the pairs
    // adds an entry instead, and the comparison with the report then fails, so a misspelt key does
    // not go unnoticed.
    for (const auto &entry : others)
        out[entry.first] = entry.second;
    return out;
}

// Gives the tests below one way to run a sweep and one to merge reports. Both keep to the `work`
// folder, so a report written by sweep() under some name is found by merge() under the same name.
class Sweep : public StandinRun {
protected:
    // quendra-standin --sweep --sweep-report REPORT OPTIONS... -- COMMAND...
    int sweep(const Args &options, const Args &command, std::string *out, std::string *err,
              Report *report = nullptr, const std::string &report_name = "report.json") {
        // A test that sweeps more than once passes a different name each time; with the default
        // name a later sweep would use the same path.
        const std::string path = work + "/" + report_name;
        Args argv = {QUENDRA_STANDIN_PROGRAM, "--sweep", "--sweep-report", path};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        int status = run_command(argv, out, err);
        // Read whatever the exit status was, since a sweep that finds bad verdicts exits with 1
        // and still has a report. If no report was written, `read` stays false.
        if (report)
            *report = read_report(path);
        return status;
    }

    // The names go on the command line in the order given, which lets the tests merge shards out
    // of order or pass one twice.
    int merge(const std::vector<std::string> &names, std::string *out, std::string *err) {
        Args argv = {QUENDRA_STANDIN_PROGRAM, "--sweep-merge"};
        for (const std::string &name : names)
            argv.push_back(work + "/" + name);
        return run_command(argv, out, err);
    }
};

// One program with the outcome expected of its sweep. `status` is the exit status of the sweep,
// whereas `statuses` holds those of the swept program under single faults: ignoring a failed set
// gives 1 for the sweep and 0 for the program.
struct VerdictCase {
    const char *name;
    const char *program;
    Args options;
    int status;
    std::map<std::string, std::string> verdicts; // every variant of the plan
    std::map<std::string, int> statuses;         // COMMAND's status in some of them
};
// GoogleTest finds this by the type of its argument and prints the case's name in failure messages
// instead of the bytes of the struct.
void PrintTo(const VerdictCase &c, std::ostream *os) { *os << c.name; }

class Verdicts : public Sweep, public ::testing::WithParamInterface<VerdictCase> {};

// Checks the report first, then standard error and the printed table against that report. A report
// that cannot be read ends the test early, because the later checks would only repeat that
// failure.
TEST_P(Verdicts, ShowWhereTheProgramMishandlesTheDevice) {
    const VerdictCase &c = GetParam();
    std::string out, err;
    Report report;
    EXPECT_EQ(sweep(c.options, {c.program}, &out, &err, &report), c.status) << err;
    ASSERT_TRUE(report.read) << err;
    EXPECT_TRUE(report.complete);
    // Together with the comparison of the maps this rules out both a missing variant and two
    // variants hidden under one key.
    EXPECT_EQ(report.plan_size, c.verdicts.size());
    EXPECT_EQ(report.verdicts(), c.verdicts) << out;
    for (const Variant &v : report.variants) {
        auto status = c.statuses.find(v.operation + "@" + std::to_string(v.call) + " " + v.fault);
        // Only the variants listed in the case have their status checked; for the others the
        // verdict is enough.
        if (status != c.statuses.end()) {
            EXPECT_EQ(v.status, status->second) << v.fault;
        }
    }
    // Off a terminal, standard error holds the one summary line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // rfind() from position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(err.rfind("quendra-standin: ", 0), 0u) << err;
    EXPECT_NE(err.find("variants of"), std::string::npos) << err;
    // The table: bad verdicts first, each followed by the line that reproduces it.
    for (const Variant &v : report.variants)
        EXPECT_EQ(out.find("    " + v.reproduce + "\n") != std::string::npos, is_bad(v.verdict)) << v.reproduce;
    // Turns true at the first good row and stays so, after which a bad row breaks the order.
    bool good_seen = false;
    // Skips the first line of the output, which is not a row of a variant.
    std::istringstream lines(out.substr(out.find('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
        // Four leading spaces mark a reproducing line. It carries no verdict and would otherwise
        // count as a good row.
        if (line.rfind("    ", 0) == 0)
            continue;
        // The verdict is looked for with a space on each side, so it has to stand as a word of its
        // own in the row.
        const bool bad = line.find(" crashed ") != std::string::npos || line.find(" hung ") != std::string::npos ||
                         line.find(" lost ") != std::string::npos;
        EXPECT_FALSE(bad && good_seen) << "a bad verdict after a good one:\n" << out;
        good_seen |= !bad;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Verdicts,
    ::testing::Values(
        VerdictCase{"CheckingEveryReplyOnlyReports", QUENDRA_SWEEP_CHECKS_EVERY_REPLY, {}, 0,
                    verdicts({"recv.set@1", "recv.get@1"}, "reported"), {{"recv.set@1 error", 1}}},
        VerdictCase{"IgnoringAFailedSetLosesTheWork", QUENDRA_SWEEP_IGNORES_A_FAILED_SET, {}, 1,
                    verdicts({"recv.set@1"}, "lost"), {{"recv.set@1 refused", 0}}},
        VerdictCase{"UsingAReplyUncheckedCrashes",
                    QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED,
                    {},
                    1,
                    verdicts({"send.get@1"}, "crashed",
                             {{"send.get@1 refused", "recovered"}, {"send.get@1 bad-reply", "recovered"}}),
                    {{"send.get@1 error", 128 + SIGSEGV}, {"send.get@1 bad-reply", 0}}},
        VerdictCase{"RetryingForeverHangs",
                    QUENDRA_SWEEP_RETRIES_FOREVER,
                    {"--sweep-faults", "refused,error-persistent,exit", "--sweep-timeout", "1.5"},
                    1,
                    verdicts({"recv.set@1"}, "hung", {{"recv.set@1 refused", "recovered"}},
                             {"error-persistent", "refused", "exit"}),
                    {{"recv.set@1 error-persistent", -1}, {"recv.set@1 refused", 0}}},
        // A restart: the program that tries again once the service is back
        // recovers; the one that ignores the failed set loses its work.
        VerdictCase{"RetryingUntilTheServiceIsBackRecoversFromARestart", QUENDRA_SWEEP_RETRIES_FOREVER,
                    {"--sweep-faults", "restart"}, 0, verdicts({"recv.set@1"}, "recovered", {}, {"restart"}), {}},
        VerdictCase{"IgnoringAFailedSetLosesTheWorkToARestart", QUENDRA_SWEEP_IGNORES_A_FAILED_SET,
                    {"--sweep-faults", "restart"}, 1, verdicts({"recv.set@1"}, "lost", {}, {"restart"}), {}},
        // A slow answer, in the bus's time: a program that waits as long as
        // the bus gets it; one with a shorter timeout of its own fails.
        VerdictCase{"WaitingAsLongAsTheBusGetsASlowAnswer", QUENDRA_SWEEP_CHECKS_EVERY_REPLY,
                    {"--sweep-faults", "slow"}, 0, verdicts({"recv.set@1", "recv.get@1"}, "recovered", {}, {"slow"}), {}},
        VerdictCase{"ATimeoutShorterThanTheBussFailsOnASlowAnswer", QUENDRA_SWEEP_TIMES_OUT_EARLY,
                    {"--sweep-faults", "slow"}, 0, verdicts({"recv.set@1", "recv.get@1"}, "reported", {}, {"slow"}),
                    {{"recv.set@1 slow", 1}}}),
    row_name);

// The line under a bad verdict gives that run again, outside the sweep.
TEST_F(Sweep, TheLineUnderABadVerdictReproducesIt) {
    // `status` is what the program itself gives when its line is run again, not the sweep's 1: a
    // lost set still ends with 0, and the crash with 128 + SIGSEGV.
    struct {
        const char *program;
        int status;
    } const programs[] = {{QUENDRA_SWEEP_IGNORES_A_FAILED_SET, 0}, {QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED, 128 + SIGSEGV}};
    for (const auto &p : programs) {
        SCOPED_TRACE(p.program);
        std::string out, err;
        Report report;
        // One kind of fault and a program that makes one call give a plan of exactly one variant.
        EXPECT_EQ(sweep({"--sweep-faults", "error"}, {p.program}, &out, &err, &report), 1) << err;
        ASSERT_EQ(report.variants.size(), 1u);
        const Variant &v = report.variants[0];
        // The rule names calls 1 to 1, so only the first call fails, and it spells out the D-Bus
        // error that the short kind "error" stands for.
        EXPECT_EQ(v.reproduce, std::string(QUENDRA_STANDIN_PROGRAM) + " --run --fault " + v.operation +
                                   "@1-1=error:org.freedesktop.DBus.Error.Failed -- " + p.program);
        // Goes through a shell because the line is meant to be pasted into one. What the run
        // prints is thrown away; only the status is compared.
        EXPECT_EQ(run_command({"sh", "-c", v.reproduce + " >/dev/null 2>&1"}, &out, &err), p.status);
    }
}

TEST_F(Sweep, TriesAProgramThatOpensTheSystemBus) {
    // Every run's COMMAND finds its stand-in on the system bus too; --run-bus
    // goes to every run and to the line that repeats one.
    const struct {
        Args options;
        std::string run_options;
    } rows[] = {{{}, ""}, {{"--run-bus", "system"}, " --run-bus system"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.run_options);
        Args options = {"--sweep-faults", "error"};
        options.insert(options.end(), row.options.begin(), row.options.end());
        std::string out, err;
        Report report;
        EXPECT_EQ(sweep(options, {QUENDRA_SYSTEM_BUS_CALLER}, &out, &err, &report), 0) << err;
        ASSERT_EQ(report.variants.size(), 1u) << out << err;
        const Variant &v = report.variants[0];
        EXPECT_EQ(v.operation, "send.get");
        EXPECT_EQ(v.verdict, "reported");
        EXPECT_EQ(v.reproduce, std::string(QUENDRA_STANDIN_PROGRAM) + " --run" + row.run_options +
                                   " --fault send.get@1-1=error:org.freedesktop.DBus.Error.Failed -- " +
                                   QUENDRA_SYSTEM_BUS_CALLER);
    }
}

// Arguments with control bytes come back from the line as they were given,
// and the table shows the line as it is: nothing in it steers a terminal.
TEST_F(Sweep, TheLineQuotesControlBytesSoThatTheShellGivesThemBack) {
    const Args command = {"sh", "-c", "exec \"$0\"", QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED, "line1\nline2", "tab\there",
                          "\x1b[31mred"};
    std::string out, err;
    Report report;
    EXPECT_EQ(sweep({"--sweep-faults", "error"}, command, &out, &err, &report), 1) << err;
    ASSERT_EQ(report.variants.size(), 1u);
    const std::string &line = report.variants[0].reproduce;
    const std::string words = std::string("-- sh -c 'exec \"$0\"' ") + QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED +
                              " $'line1\\nline2' $'tab\\there' $'\\x1b[31mred'";
    ASSERT_GE(line.size(), words.size());
    EXPECT_EQ(line.substr(line.size() - words.size()), words);
    EXPECT_NE(out.find("    " + line + "\n"), std::string::npos) << out;
    for (char c : out)
        EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) << static_cast<int>(c);
    // The shell gives each word back: the words after "--" printed one a line.
    std::string back;
    EXPECT_EQ(run_command({"bash", "-c", "printf '[%s]' " + line.substr(line.find(" -- ") + 4)}, &back), 0);
    std::string expected;
    for (const std::string &word : command)
        expected += "[" + word + "]";
    EXPECT_EQ(back, expected);
    EXPECT_EQ(run_command({"bash", "-c", line + " >/dev/null 2>&1"}, &out, &err), 128 + SIGSEGV);
}

// A run that cannot start is the sweep's own failure, not a verdict: here the
// program the runs start is gone once both clean runs have started (each
// waits for the other's mark, within the bound, before removing it).
TEST_F(Sweep, ARunThatCannotStartFailsTheSweepWithoutAVerdict) {
    const std::string copy = work + "/standin-copy", marks = work + "/started";
    ASSERT_EQ(run_command({"cp", QUENDRA_STANDIN_PROGRAM, copy}, nullptr), 0);
    ASSERT_EQ(mkdir(marks.c_str(), 0700), 0);
    const char *script = "touch \"$1/$$\" && until [ \"$(ls \"$1\" | wc -l)\" -ge 2 ]; do sleep 0.01; done && "
                         "rm -f \"$0\" && exec \"$2\"";
    std::string out, err;
    EXPECT_EQ(run_command({copy, "--sweep", "--sweep-faults", "error,refused", "--sweep-timeout", "60", "--sweep-report",
                           work + "/report.json", "--", "sh", "-c", script, copy, marks,
                           QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED},
                          &out, &err),
              1);
    const std::string said = "quendra-standin: cannot start a run: No such file or directory\n";
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once:\n" << err;
    EXPECT_EQ(err.find("stopped by"), std::string::npos) << err;
    EXPECT_NE(err.find("a run could not start: 2 of 2 variants have no verdict"), std::string::npos) << err;
    const Report report = read_report(work + "/report.json");
    ASSERT_TRUE(report.read);
    EXPECT_FALSE(report.complete);
    EXPECT_TRUE(report.variants.empty());
}

// A report that cannot be written fails the sweep, whatever its verdicts.
TEST_F(Sweep, AReportThatCannotBeWrittenFailsTheSweep) {
    for (const auto &report : {std::make_pair("--sweep-report", "report"), std::make_pair("--sweep-junit", "JUnit report")}) {
        SCOPED_TRACE(report.first);
        std::string out, err;
        EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--sweep", "--sweep-faults", "refused", report.first,
                               "/dev/full", "--", QUENDRA_SWEEP_CHECKS_EVERY_REPLY},
                              &out, &err),
                  1);
        EXPECT_NE(err.find(std::string("quendra-standin: cannot write the ") + report.second +
                           " /dev/full: No space left on device\n"),
                  std::string::npos)
            << err;
    }
}

TEST_F(Sweep, KeepingTheMachinesSystemBusIsSaidOnce) {
    // Each run's stand-in says it in the run's own output; the sweep says it once.
    std::string out, err;
    sweep({"--sweep-faults", "error", "--run-bus", "user"}, {QUENDRA_SYSTEM_BUS_CALLER}, &out, &err);
    const std::string kept = "quendra-standin: --run-bus user: COMMAND's calls of the system bus go to this "
                             "machine's system bus, not to the stand-in\n";
    ASSERT_NE(err.find(kept), std::string::npos) << err;
    EXPECT_EQ(err.find(kept, err.find(kept) + 1), std::string::npos) << err;
}

// A lost verdict says what was lost: where the run's device differs from the
// clean run's, in the table and the report, and a merge shows it again.
TEST_F(Sweep, ALostVerdictSaysWhatWasLost) {
    std::string out, err;
    EXPECT_EQ(sweep({"--sweep-faults", "error"}, {QUENDRA_SWEEP_IGNORES_A_FAILED_SET}, &out, &err), 1) << err;
    const std::string clean = "{\"id\":\"rx-1\",\"name\":\"\",\"address\":\"\",\"port\":5004,";
    const std::string row = "      /receivers/0: the clean run " + clean;
    ASSERT_NE(out.find(row), std::string::npos) << out;
    EXPECT_NE(out.find("}, this run nothing\n", out.find(row)), std::string::npos) << out;

    json_error_t error;
    json_t *report = json_load_file((work + "/report.json").c_str(), 0, &error);
    ASSERT_NE(report, nullptr) << error.text;
    json_t *variant = json_array_get(json_object_get(report, "variants"), 0);
    const char *pointer = "", *clean_text = "", *run = "";
    json_int_t not_shown = -1;
    EXPECT_EQ(json_unpack(variant, "{s[{ssssss!}]sI}", "differences", "pointer", &pointer, "clean", &clean_text, "run",
                          &run, "differences_not_shown", &not_shown),
              0);
    EXPECT_STREQ(pointer, "/receivers/0");
    EXPECT_EQ(std::string(clean_text).rfind(clean, 0), 0u) << clean_text;
    EXPECT_STREQ(run, "nothing");
    EXPECT_EQ(not_shown, 0);
    json_decref(report);

    std::string merged;
    EXPECT_EQ(merge({"report.json"}, &merged, &err), 1) << err;
    EXPECT_EQ(merged, out);
}

TEST_F(Sweep, SaysWhenTheCleanRunsDifferAndGoesOn) {
    std::string out, err;
    Report report;
    EXPECT_EQ(sweep({"--sweep-faults", "error"}, {QUENDRA_SWEEP_CALLS_BY_CHANCE}, &out, &err, &report), 0) << err;
    EXPECT_NE(err.find("COMMAND is not deterministic: its two clean runs differ from the 1st call on "
                       "(application.register in the first, application.register in the second"),
              std::string::npos)
        << err;
    ASSERT_TRUE(report.read);
    ASSERT_FALSE(report.variants.empty());
    EXPECT_EQ(report.variants[0].operation, "application.register");
}

struct CleanCase {
    const char *name;
    Args command;
    int status;
    const char *err; // once in standard error
    Args options = {};
};
void PrintTo(const CleanCase &c, std::ostream *os) { *os << c.name; }

class CleanRun : public Sweep, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(CleanRun, DecidesBeforeAnyVariantRuns) {
    std::string out, err;
    EXPECT_EQ(sweep(GetParam().options, GetParam().command, &out, &err), GetParam().status);
    EXPECT_EQ(out, "");
    size_t at = err.find(GetParam().err);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(GetParam().err, at + 1), std::string::npos) << "said more than once: " << err;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CleanRun,
    ::testing::Values(
        CleanCase{"Failing", {"sh", "-c", "echo cannot start >&2; exit 3"}, 1,
                  "the clean run of COMMAND exited with status 3: fix the program's clean run first"},
        CleanCase{"FailingShowsItsOutput", {"sh", "-c", "echo cannot start >&2; exit 3"}, 1,
                  "quendra-standin:   cannot start\n"},
        CleanCase{"NotFound", {"/nonexistent/program"}, 1,
                  "cannot run '/nonexistent/program': No such file or directory"},
        CleanCase{"MakingNoCall", {"true"}, 1,
                  "COMMAND made no call of the service: nothing was swept, and that is no pass\n"
                  "quendra-standin: its runs found the stand-in on the system and the session bus; a program "
                  "that connects to an address of its own (an --address option, a socket named in its code) "
                  "does not reach it"},
        CleanCase{"MakingNoCallGivenOneBus", {"true"}, 1, "its runs found the stand-in on the session bus; ",
                  {"--run-bus", "user"}}),
    row_name);

// The same time twice, as the option's text and in milliseconds: "1.5" goes with 1500.
struct BoundCase {
    const char *name;
    const char *seconds;
    int bound_ms;
};
void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class Bound : public Sweep, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(Bound, EndsAHungRunAfterSweepTimeout) {
    // A steady clock, so that setting the system's time during the test cannot change the measured
    // span.
    auto start = std::chrono::steady_clock::now();
    std::string out, err;
    Report report;
    EXPECT_EQ(sweep({"--sweep-faults", "error-persistent", "--sweep-timeout", GetParam().seconds},
                    {QUENDRA_SWEEP_RETRIES_FOREVER}, &out, &err, &report),
              1)
        << err;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The hung run must be given its whole time. If the fraction of "1.5" were dropped, the run
    // could end after 1000 ms, under the 1500 expected here.
    EXPECT_GE(ms, GetParam().bound_ms);
    // The 8 seconds on top leave room for the clean runs, for starting the programs and for ending
    // the hung one on a slow machine.
    EXPECT_LT(ms, GetParam().bound_ms + 8000);
    ASSERT_EQ(report.variants.size(), 1u);
    EXPECT_EQ(report.variants[0].verdict, "hung");
}

// The clean runs have the same bound: a busy machine must not make them "hung".
INSTANTIATE_TEST_SUITE_P(Seconds, Bound,
                         ::testing::Values(BoundCase{"Whole", "2", 2000}, BoundCase{"Fractional", "1.5", 1500}),
                         row_name);

// The cast to unsigned char is needed because tolower() is undefined for negative values other
// than EOF, and a plain char may be negative.
std::string lowercase(std::string text) {
    for (char &c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

class Stopped : public Sweep, public ::testing::WithParamInterface<int> {};

TEST_P(Stopped, EndsEveryRunAndReportsWhatItHas) {
    const int sig = GetParam();
    signal(sig, SIG_DFL);
    const std::string out_path = work + "/out", err_path = work + "/err";
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    ASSERT_GE(err_fd, 0);
    pid_t pid = spawn({QUENDRA_STANDIN_PROGRAM, "--sweep", "--jobs", "1", "--sweep-faults", "error,error-persistent",
                       "--sweep-timeout", "60", "--", QUENDRA_SWEEP_RETRIES_FOREVER},
                      -1, out_fd, err_fd);
    close(out_fd);
    close(err_fd);
    ASSERT_GT(pid, 0);
    // Once the transient error's run has ended and the hanging one runs: one
    // at a time, each a child of the sweep with its rule on its command line.
    // The sweep has its handlers from before its first run.
    if (!eventually([&] { return !children_naming(pid, "recv.set@1=").empty(); }, 60000)) {
        kill(pid, SIGKILL);
        wait_for(pid, wait_limit_ms);
        FAIL() << "the hanging run never started";
    }
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(wait_for(pid, wait_limit_ms), 128 + sig);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 8000);
    const std::string err = read_file(err_path);
    EXPECT_NE(err.find("stopped by"), std::string::npos) << err;
    EXPECT_NE(err.find("have no verdict"), std::string::npos) << err;
    // The transient error's run ended before the signal: it is in the table,
    // and the one the signal ended is not.
    const std::string out = read_file(out_path);
    EXPECT_NE(out.find("recv.set      1  error  recovered  0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("error-persistent"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, Stopped, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // sigabbrev_np() gives "TERM" for SIGTERM, which the next line turns
                             // into "Term" for the test's name.
                             std::string name = sigabbrev_np(info.param);
                             return std::string(1, name[0]) + lowercase(name.substr(1));
                         });

TEST_F(Sweep, ShowsItsProgressOnATerminal) {
    int terminal, other_end;
    open_pseudo_terminal(&terminal, &other_end, false);
    if (terminal < 0)
        return;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    // One run that hangs for two seconds: the progress line has time to show,
    // and the clean runs, bounded alike, time to end on a busy machine.
    pid_t pid = spawn({QUENDRA_STANDIN_PROGRAM, "--sweep", "--sweep-faults", "error-persistent", "--sweep-timeout",
                       "2", "--", QUENDRA_SWEEP_RETRIES_FOREVER},
                      -1, null, other_end);
    close(other_end);
    close(null);
    ASSERT_GT(pid, 0);
    std::string shown;
    int status = 0;
    eventually(
        [&] {
            char buf[512];
            struct pollfd p = {terminal, POLLIN, 0};
            while (poll(&p, 1, 10) > 0) {
                ssize_t n = read(terminal, buf, sizeof buf);
                if (n <= 0)
                    break;
                shown.append(buf, static_cast<size_t>(n));
            }
            return waitpid(pid, &status, WNOHANG) == pid;
        },
        20000);
    close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(shown.find("\rquendra-standin: 0 of 1 runs done, 0 bad, time left unknown\033[K"), std::string::npos)
        << shown;
    // Erased before the summary line.
    EXPECT_NE(shown.find("\r\033[Kquendra-standin: 1 variants of 1 calls in "), std::string::npos) << shown;
}

TEST_F(Sweep, ShardsSplitThePlanAndMergeBackIntoTheWholeSweep) {
    const Args command = {QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED};
    std::string whole_out, err;
    Report whole;
    // The undivided sweep is the reference for the rest of the test: its plan, its indexes, its
    // printed table and its exit status.
    const int whole_status = sweep({}, command, &whole_out, &err, &whole, "whole.json");
    EXPECT_EQ(whole_status, 1) << err;
    ASSERT_TRUE(whole.read);

    // Indexes met in any shard so far; an insertion that finds its index already there means two
    // shards ran the same variant.
    std::set<size_t> seen;
    for (int k = 1; k <= 3; k++) {
        std::string out, err;
        Report shard;
        const std::string name = "shard" + std::to_string(k) + ".json";
        // The exit status is not checked, because it depends on which verdicts fall into this
        // shard.
        sweep({"--sweep-shard", std::to_string(k) + "/3"}, command, &out, &err, &shard, name);
        ASSERT_TRUE(shard.read) << err;
        EXPECT_EQ(shard.shard, k);
        EXPECT_EQ(shard.shards, 3);
        // Every shard names the plan of the whole sweep, not one of its own. The merge refuses
        // reports whose plans differ.
        EXPECT_EQ(shard.plan, whole.plan);
        EXPECT_FALSE(shard.variants.empty());
        for (const Variant &v : shard.variants)
            EXPECT_TRUE(seen.insert(v.index).second) << "variant " << v.index << " in two shards";
    }
    std::set<size_t> all;
    for (const Variant &v : whole.variants)
        all.insert(v.index);
    // No index came twice, and here none is missing, so the shards divide the plan exactly.
    EXPECT_EQ(seen, all);

    std::string out, merge_err;
    // The reports are given out of order on purpose: the merged table must still be identical to
    // that of the whole sweep, and the exit status must be the same.
    EXPECT_EQ(merge({"shard2.json", "shard3.json", "shard1.json"}, &out, &merge_err), whole_status) << merge_err;
    EXPECT_EQ(out, whole_out);
    EXPECT_EQ(merge_err, "");
}

TEST_F(Sweep, MergeReadsAReportFromAPipe) {
    std::string sweep_out, out, err;
    const int status = sweep({"--sweep-faults", "error,refused"}, {QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED}, &sweep_out, &err);
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(run_command({"sh", "-c", "cat \"$1\" | \"$0\" --sweep-merge /dev/stdin", QUENDRA_STANDIN_PROGRAM,
                           work + "/report.json"},
                          &out, &err),
              status)
        << err;
    EXPECT_EQ(out, sweep_out);
}

// `reports` are names of files that the test writes before each merge; `err` is a part of the
// message, not all of it.
struct MergeCase {
    const char *name;
    std::vector<std::string> reports;
    const char *err;
};
void PrintTo(const MergeCase &c, std::ostream *os) { *os << c.name; }

class MergeProblem : public Sweep, public ::testing::WithParamInterface<MergeCase> {};

// Makes all four reports for each case, and the case picks those it merges. The names with "a" are
// the shards of one plan, while b2 is a shard of a plan with other faults.
TEST_P(MergeProblem, FailsTheMergeAndSaysWhy) {
    std::string out, err;
    // One call with two faults gives two variants for three shards, so at least one shard has
    // none. Its report still has to exist and count in the merge.
    sweep({"--sweep-faults", "error,refused", "--sweep-shard", "1/3"}, {QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED}, &out,
          &err, nullptr, "a1.json");
    sweep({"--sweep-faults", "error,refused", "--sweep-shard", "2/3"}, {QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED}, &out,
          &err, nullptr, "a2.json");
    sweep({"--sweep-faults", "error,refused", "--sweep-shard", "3/3"}, {QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED}, &out,
          &err, nullptr, "a3.json");
    sweep({"--sweep-faults", "error,bad-reply", "--sweep-shard", "2/3"}, {QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED},
          &out, &err, nullptr, "b2.json");
    // Clears what the sweeps wrote, so that the search below sees only the merge's message.
    out.clear();
    err.clear();
    // A set of reports that does not fit together gives 1, as opposed to the 64 of a usage error.
    EXPECT_EQ(merge(GetParam().reports, &out, &err), 1);
    EXPECT_NE(err.find(GetParam().err), std::string::npos) << err;
}

// ShardTwice passes all three shards as well as the extra one, so that the duplicate is the only
// thing wrong with it.
INSTANTIATE_TEST_SUITE_P(
    Reports, MergeProblem,
    ::testing::Values(MergeCase{"ShardMissing", {"a1.json", "a2.json"}, "shard 3/3 is missing"},
                      MergeCase{"ShardTwice", {"a1.json", "a2.json", "a3.json", "a2.json"}, "are both shard 2/3"},
                      MergeCase{"OtherPlan", {"a1.json", "b2.json"}, "come from different plans"}),
    row_name);

// A report whose numbers or variants break the plan's rules is named with
// the member and left out, and the other reports are still merged.
TEST_F(Sweep, MergeRefusesAReportThatBreaksThePlansRules) {
    const Args faults = {"--sweep-faults", "error,refused,bad-reply"};
    std::string out, err;
    for (int k = 1; k <= 3; k++) {
        Args options = faults;
        options.insert(options.end(), {"--sweep-shard", std::to_string(k) + "/3"});
        sweep(options, {QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED}, &out, &err, nullptr, "a" + std::to_string(k) + ".json");
    }
    std::string others;
    EXPECT_EQ(merge({"a1.json", "a3.json"}, &others, &err), 1);
    json_error_t error;
    json_t *shard = json_load_file((work + "/a2.json").c_str(), 0, &error);
    ASSERT_NE(shard, nullptr) << error.text;
    ASSERT_EQ(json_array_size(json_object_get(shard, "variants")), 1u);

    auto set = [](const char *member, json_int_t value) {
        return [=](json_t *r) { json_object_set_new(r, member, json_integer(value)); };
    };
    // The table owns each value; a row's change takes a reference of its own.
    auto set_variant = [](const char *member, json_t *value) {
        std::shared_ptr<json_t> held(value, json_decref);
        return [=](json_t *r) { json_object_set(json_array_get(json_object_get(r, "variants"), 0), member, held.get()); };
    };
    const struct {
        const char *name;
        std::function<void(json_t *)> change;
        std::string why;
    } rows[] = {
        {"ShardsWrappingACount", set("shards", 4294967295), "member \"shards\" must be a whole number from 1 to 10000"},
        {"ShardsOfHundredMillion", set("shards", 100000000), "member \"shards\" must be a whole number from 1 to 10000"},
        {"ShardCutDownToOne",
         [](json_t *r) {
             json_object_set_new(r, "shards", json_integer(4294967297));
             json_object_set_new(r, "shard", json_integer(4294967296));
         },
         "member \"shards\" must be a whole number from 1 to 10000"},
        {"ShardPastTheShards", set("shard", 4), "member \"shard\" must be from 1 to its \"shards\""},
        {"ShardZero", set("shard", 0), "member \"shard\" must be from 1 to its \"shards\""},
        {"PlanSizeNegative", set("plan_size", -1), "member \"plan_size\" must be a whole number from 0 to 4294967296"},
        {"StatusOf2To32", set_variant("status", json_integer(4294967296)),
         "variants[0]: member \"status\" must be a whole number from 0 to 255"},
        {"StatusNegative", set_variant("status", json_integer(-1)),
         "variants[0]: member \"status\" must be a whole number from 0 to 255"},
        {"IndexPastThePlan", set_variant("index", json_integer(3)),
         "variants[0]: member \"index\" must be a whole number from 0 to 2, within the plan"},
        {"IndexOfAnotherShard", set_variant("index", json_integer(0)),
         "variants[0]: member \"index\" is outside the slice of shard 2/3"},
        {"FaultOfAnotherVariant", set_variant("fault", json_string("error")),
         "variants[0]: member \"fault\" is not the fault of variant 1 of the plan"},
        {"ReproduceOfAnyText", set_variant("reproduce", json_string("rm -rf ~")),
         "variants[0]: member \"reproduce\" is not the line the plan gives"},
        {"VariantTwice",
         [](json_t *r) {
             json_t *variants = json_object_get(r, "variants");
             json_array_append(variants, json_array_get(variants, 0));
         },
         "variants[1]: variant 1 appears twice"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        json_t *bad = json_deep_copy(shard);
        row.change(bad);
        ASSERT_EQ(json_dump_file(bad, (work + "/bad.json").c_str(), 0), 0);
        json_decref(bad);
        out.clear();
        err.clear();
        EXPECT_EQ(merge({"a1.json", "bad.json", "a3.json"}, &out, &err), 1);
        EXPECT_NE(err.find("quendra-standin: --sweep-merge " + work + "/bad.json: " + row.why +
                           ": the report is left out\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("shard 2/3 is missing"), std::string::npos) << err;
        EXPECT_EQ(out, others);
    }
    json_decref(shard);

    // Another command with the same calls is another plan (finding it needs the command, not the calls).
    Args options = faults;
    options.insert(options.end(), {"--sweep-shard", "2/3"});
    sweep(options, {"sh", "-c", "exec \"$0\"", QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED}, &out, &err, nullptr, "b2.json");
    EXPECT_EQ(merge({"a1.json", "b2.json", "a3.json"}, &out, &err), 1);
    EXPECT_NE(err.find("come from different plans"), std::string::npos) << err;
}

// What xmllint, libxml2's reader, finds at `xpath` in `file` ("" when
// nothing), without the newline some of its versions add.
std::string xpath(const std::string &file, const std::string &expression) {
    std::string out;
    run_command({"xmllint", "--xpath", expression, file}, &out);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The JUnit file, checked against the schema CI servers validate with and
// read back: the suite's counts, a test case per run named by its variant,
// the failures' reproducing lines and statuses, the unreached one skipped.
void check_junit(const std::string &file, const std::vector<Variant> &variants, double seconds) {
    std::string out, err;
    EXPECT_EQ(run_command({"xmllint", "--noout", "--schema", QUENDRA_JUNIT_XSD, file}, &out, &err), 0) << err;
    size_t bad = 0, skipped = 0;
    for (const Variant &v : variants) {
        bad += is_bad(v.verdict);
        skipped += v.verdict == "unreached";
        const std::string testcase = "/testsuite/testcase[@name='" + v.operation + "@" + std::to_string(v.call) +
                                     " " + v.fault + "']";
        SCOPED_TRACE(testcase);
        EXPECT_EQ(xpath(file, "string(" + testcase + "/@status)"), v.verdict);
        EXPECT_EQ(xpath(file, "string(" + testcase + "/@classname)"), v.operation);
        EXPECT_EQ(xpath(file, "count(" + testcase + "/failure)"), is_bad(v.verdict) ? "1" : "0");
        EXPECT_EQ(xpath(file, "count(" + testcase + "/skipped)"), v.verdict == "unreached" ? "1" : "0");
        if (is_bad(v.verdict)) {
            EXPECT_EQ(xpath(file, "string(" + testcase + "/failure)").rfind(
                          v.reproduce + "\nstatus " + std::to_string(v.status) + "\n", 0),
                      0u);
        }
    }
    EXPECT_EQ(xpath(file, "count(/testsuite/testcase)"), std::to_string(variants.size()));
    EXPECT_EQ(xpath(file, "string(/testsuite/@tests)"), std::to_string(variants.size()));
    EXPECT_EQ(xpath(file, "string(/testsuite/@failures)"), std::to_string(bad));
    EXPECT_EQ(xpath(file, "string(/testsuite/@skipped)"), std::to_string(skipped));
    EXPECT_EQ(xpath(file, "string(/testsuite/@errors)"), "0");
    EXPECT_NEAR(std::stod(xpath(file, "string(/testsuite/@time)") + "0"), seconds, 0.002);
}

double seconds_of(const std::string &report) {
    json_error_t error;
    json_t *root = json_load_file(report.c_str(), 0, &error);
    const double seconds = json_number_value(json_object_get(root, "seconds"));
    json_decref(root);
    return seconds;
}

// A program with every kind of result: its first call crashes it without a
// reply, its second call is made only when no fault waits (the no-reply runs
// get SYSTEMD_BUS_TIMEOUT), so that one variant is never reached.
TEST_F(Sweep, WritesJUnitXmlAsCIServersReadIt) {
    const Args command = {"sh", "-c", "\"$0\" || exit $?; [ -n \"$SYSTEMD_BUS_TIMEOUT\" ] || \"$0\"",
                          QUENDRA_SWEEP_USES_A_REPLY_UNCHECKED};
    const Args faults = {"--sweep-faults", "error,refused,no-reply"};
    std::string out, err;
    Report whole;
    Args options = faults;
    options.insert(options.end(), {"--sweep-junit", work + "/whole.xml"});
    EXPECT_EQ(sweep(options, command, &out, &err, &whole, "whole.json"), 1) << err;
    ASSERT_TRUE(whole.read) << err;
    ASSERT_EQ(whole.variants.size(), 6u);
    EXPECT_EQ(whole.verdicts(), verdicts({"send.get@1", "send.get@2"}, "crashed",
                                         {{"send.get@1 refused", "recovered"},
                                          {"send.get@2 refused", "recovered"},
                                          {"send.get@2 no-reply", "unreached"}},
                                         {"error", "refused", "no-reply"}));
    check_junit(work + "/whole.xml", whole.variants, seconds_of(work + "/whole.json"));

    // Merged from shards: the same test cases, the time the shards' together.
    double seconds = 0;
    for (int k = 1; k <= 2; k++) {
        Args shard = faults;
        shard.insert(shard.end(), {"--sweep-shard", std::to_string(k) + "/2"});
        const std::string name = "shard" + std::to_string(k) + ".json";
        sweep(shard, command, &out, &err, nullptr, name);
        seconds += seconds_of(work + "/" + name);
    }
    EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--sweep-merge", "--sweep-junit", work + "/merged.xml",
                           work + "/shard1.json", work + "/shard2.json"},
                          &out, &err),
              1)
        << err;
    check_junit(work + "/merged.xml", whole.variants, seconds);
}

// --sweep-shard auto: the shard a CI job run in parallel is given, in
// CI_NODE_INDEX and CI_NODE_TOTAL; a usage error naming them when unset or
// out of range.
TEST_F(Sweep, ShardAutoTakesTheShardTheCIGives) {
    const std::string range = "quendra-standin: --sweep-shard auto: CI_NODE_INDEX=";
    const struct {
        Args settings;
        int status;
        std::string err; // the start of standard error
    } rows[] = {
        {{"CI_NODE_INDEX=2", "CI_NODE_TOTAL=3"}, 0, ""},
        {{"CI_NODE_INDEX=10000", "CI_NODE_TOTAL=10000"}, 0, ""},
        {{"-u", "CI_NODE_INDEX", "-u", "CI_NODE_TOTAL"}, 64,
         "quendra-standin: --sweep-shard auto takes the shard from CI_NODE_INDEX and CI_NODE_TOTAL, which a CI job "
         "run in parallel is given (GitLab's parallel:); CI_NODE_INDEX is not set\n"},
        {{"-u", "CI_NODE_TOTAL", "CI_NODE_INDEX=1"}, 64, "quendra-standin: --sweep-shard auto takes the shard from"},
        {{"CI_NODE_INDEX=0", "CI_NODE_TOTAL=3"}, 64,
         range + "0 and CI_NODE_TOTAL=3 are not two whole numbers with 1 <= CI_NODE_INDEX <= CI_NODE_TOTAL <= "
                 "10000\n"},
        {{"CI_NODE_INDEX=4", "CI_NODE_TOTAL=3"}, 64, range + "4 and CI_NODE_TOTAL=3 are not"},
        {{"CI_NODE_INDEX=1", "CI_NODE_TOTAL=10001"}, 64, range + "1 and CI_NODE_TOTAL=10001 are not"},
        {{"CI_NODE_INDEX=1x", "CI_NODE_TOTAL=3"}, 64, range + "1x and CI_NODE_TOTAL=3 are not"},
    };
    for (const auto &row : rows) {
        Args argv = {"env"};
        argv.insert(argv.end(), row.settings.begin(), row.settings.end());
        argv.insert(argv.end(), {QUENDRA_STANDIN_PROGRAM, "--sweep", "--sweep-shard", "auto", "--sweep-faults", "refused",
                                 "--sweep-report", work + "/report.json", "--", QUENDRA_SWEEP_CHECKS_EVERY_REPLY});
        SCOPED_TRACE(argv[1] + " " + argv[2]);
        std::string out, err;
        EXPECT_EQ(run_command(argv, &out, &err), row.status) << err;
        if (row.status != 0) {
            EXPECT_EQ(err.rfind(row.err, 0), 0u) << err;
            continue;
        }
        const Report report = read_report(work + "/report.json");
        ASSERT_TRUE(report.read) << err;
        EXPECT_EQ(std::to_string(report.shard), row.settings[0].substr(strlen("CI_NODE_INDEX=")));
        EXPECT_EQ(std::to_string(report.shards), row.settings[1].substr(strlen("CI_NODE_TOTAL=")));
    }
}

// `args` follow the program's name, and `message` is the error without its prefix and final
// newline. "$WORK" in either stands for the test's folder, which is not known when the table is
// built.
struct UsageCase {
    const char *name;
    Args args;
    const char *message;
};
void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class SweepUsage : public Sweep, public ::testing::WithParamInterface<UsageCase> {
protected:
    bool starts_a_run() const override { return false; }
};

TEST_P(SweepUsage, IsRefusedWithExit64BeforeAnyRun) {
    Args argv = {QUENDRA_STANDIN_PROGRAM};
    // Takes each word by value, because the placeholder is replaced in the word itself and the
    // parameter is const.
    for (std::string word : GetParam().args) {
        if (word.find("$WORK") != std::string::npos)
            word.replace(word.find("$WORK"), 5, work);
        argv.push_back(word);
    }
    // Valid JSON, so it is refused for what it holds and not for its syntax. The temporary stream
    // is closed at the end of the statement, so the file is complete before the command runs.
    std::ofstream(work + "/not-a-report.json") << "{\"report\": \"something else\"}\n";
    // Nothing ever writes to this FIFO. An ordinary open for reading would wait for a writer, so
    // the case that uses it also shows that the merge does not hang.
    ASSERT_EQ(mkfifo((work + "/fifo").c_str(), 0600), 0);
    std::string out, err;
    // 64 is EX_USAGE of sysexits.h, and keeps a wrong command line apart from the 1 of a bad
    // verdict.
    EXPECT_EQ(run_command(argv, &out, &err), 64);
    EXPECT_EQ(out, "");
    std::string message = GetParam().message;
    if (message.find("$WORK") != std::string::npos)
        message.replace(message.find("$WORK"), 5, work);
    // Compares all of standard error, so a second message or a usage text after the first would
    // fail the test.
    EXPECT_EQ(err, "quendra-standin: " + message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SweepUsage,
    ::testing::Values(
        UsageCase{"NoCommand", {"--sweep"}, "--sweep needs a command to run"},
        UsageCase{"JobsZero", {"--sweep", "--jobs", "0", "--", "true"}, "--jobs needs a whole number from 1 to 1024"},
        UsageCase{"JobsNotANumber", {"--sweep", "--jobs", "2x", "--", "true"},
                  "--jobs needs a whole number from 1 to 1024"},
        UsageCase{"UnknownFaultKind", {"--sweep", "--sweep-faults", "error,crash", "--", "true"},
                  "--sweep-faults: unknown fault kind 'crash' (error, error-persistent, refused, no-reply, "
                  "bad-reply, not-string, exit, restart, slow)"},
        UsageCase{"EmptyFaultKind", {"--sweep", "--sweep-faults", "error,", "--", "true"},
                  "--sweep-faults: unknown fault kind '' (error, error-persistent, refused, no-reply, "
                  "bad-reply, not-string, exit, restart, slow)"},
        UsageCase{"TimeoutZero", {"--sweep", "--sweep-timeout", "0", "--", "true"},
                  "--sweep-timeout needs a duration, more than 0 and at most 86400 s, such as 30, 2.5 or 500ms"},
        UsageCase{"TimeoutNegative", {"--sweep", "--sweep-timeout", "-1", "--", "true"},
                  "--sweep-timeout needs a duration, more than 0 and at most 86400 s, such as 30, 2.5 or 500ms"},
        UsageCase{"TimeoutWithAnExponent", {"--sweep", "--sweep-timeout", "1e3", "--", "true"},
                  "--sweep-timeout needs a duration, more than 0 and at most 86400 s, such as 30, 2.5 or 500ms"},
        UsageCase{"TimeoutEndingInADot", {"--sweep", "--sweep-timeout", "1.", "--", "true"},
                  "--sweep-timeout needs a duration, more than 0 and at most 86400 s, such as 30, 2.5 or 500ms"},
        UsageCase{"TimeoutOverADay", {"--sweep", "--sweep-timeout", "86400.5", "--", "true"},
                  "--sweep-timeout needs a duration, more than 0 and at most 86400 s, such as 30, 2.5 or 500ms"},
        UsageCase{"ShardPastTheCount", {"--sweep", "--sweep-shard", "4/3", "--", "true"},
                  "--sweep-shard needs K/N, two whole numbers with 1 <= K <= N <= 10000, or auto"},
        UsageCase{"ShardZero", {"--sweep", "--sweep-shard", "0/3", "--", "true"},
                  "--sweep-shard needs K/N, two whole numbers with 1 <= K <= N <= 10000, or auto"},
        UsageCase{"ShardWithoutCount", {"--sweep", "--sweep-shard", "1", "--", "true"},
                  "--sweep-shard needs K/N, two whole numbers with 1 <= K <= N <= 10000, or auto"},
        UsageCase{"OwnRecording", {"--sweep", "--record", "calls", "--", "true"},
                  "--record does not go with --sweep: it runs, records and dumps every run itself"},
        UsageCase{"OwnRun", {"--run", "--sweep", "--", "true"}, "choose one of --run and --sweep"},
        // --help and --version as without --sweep: beside an argument, each other or an unknown option they
        // are a usage error.
        UsageCase{"HelpBesideACommand", {"--sweep", "--help", "--", "true"}, "--help takes no arguments"},
        UsageCase{"HelpBesideVersion", {"--sweep-merge", "--version", "-h"}, "choose one of --help and --version"},
        UsageCase{"HelpBeforeAnUnknownOption", {"--sweep", "--help", "--bogus"}, "unknown option '--bogus' (see --help)"},
        UsageCase{"OwnOptionWithAValue", {"--sweep", "--verbose=yes", "--", "true"}, "option '--verbose' takes no value"},
        // Every run is answered by the model: a device's or a recording's answers are refused by name.
        UsageCase{"Forwarding", {"--sweep", "--forward-host", "device", "--", "true"},
                  "--forward-host does not go with --sweep: it answers every run from the stand-in's model"},
        UsageCase{"ForwardingToTheSessionBus", {"--sweep", "--forward-user", "--", "true"},
                  "--forward-user does not go with --sweep: it answers every run from the stand-in's model"},
        UsageCase{"Replay", {"--sweep", "--replay", "calls.jsonl", "--", "true"},
                  "--replay does not go with --sweep: it answers every run from the stand-in's model"},
        UsageCase{"MisspeltOptionIsNamed", {"--sweep", "--jbos", "2", "--", "true"},
                  "unknown option '--jbos' (see --help); did you mean '--jobs'?"},
        UsageCase{"PrefixOfSeveralOptionsNamesEach", {"--sweep", "--replay-", "--", "true"},
                  "option '--replay-' is ambiguous: --replay-match, --replay-timing, --replay-strict (see --help)"},
        UsageCase{"BadFaultRule", {"--sweep", "--fault", "send.set@2-1=exit", "--", "true"},
                  "--fault 'send.set@2-1=exit': @N-M needs a whole number of calls M from N to 1000000000"},
        UsageCase{"MissingState", {"--sweep", "--state", "/nonexistent/state.json", "--", "true"},
                  "--state /nonexistent/state.json: No such file or directory"},
        UsageCase{"ReportIntoAFolder", {"--sweep", "--sweep-report", "$WORK", "--", "true"},
                  "--sweep-report $WORK: not a regular file, a pipe or a terminal"},
        UsageCase{"JUnitIntoAFolder", {"--sweep", "--sweep-junit", "$WORK", "--", "true"},
                  "--sweep-junit $WORK: not a regular file, a pipe or a terminal"},
        UsageCase{"MergedJUnitToAPipeNobodyReads", {"--sweep-merge", "--sweep-junit", "$WORK/fifo", "x.json"},
                  "--sweep-junit $WORK/fifo: nobody reads that pipe"},
        UsageCase{"BothModes", {"--sweep", "--sweep-merge", "x.json"}, "choose one of --sweep and --sweep-merge"},
        UsageCase{"MergeNothing", {"--sweep-merge"}, "--sweep-merge needs the reports to merge"},
        UsageCase{"MergeWithSweepOptions", {"--sweep-merge", "--jobs", "2", "x.json"},
                  "--jobs does not go with --sweep-merge: it takes only the reports to merge"},
        UsageCase{"MergeMissingFile", {"--sweep-merge", "/nonexistent/report.json"},
                  "--sweep-merge /nonexistent/report.json: No such file or directory"},
        UsageCase{"MergeFifoWithoutWriter", {"--sweep-merge", "$WORK/fifo"},
                  "--sweep-merge $WORK/fifo: no process writes to it (a FIFO without a writer)"},
        UsageCase{"MergeNotAReport", {"--sweep-merge", "$WORK/not-a-report.json"},
                  "--sweep-merge $WORK/not-a-report.json: not a report of quendra-standin --sweep"}),
    row_name);

class SweepText : public Sweep {
protected:
    bool starts_a_run() const override { return false; }
};

TEST_F(SweepText, HelpAndVersionWinOverTheOtherOptions) {
    // `out` is a text that must occur somewhere in standard output; the rest of the help or
    // version text is left open.
    const struct {
        Args args;
        std::string out;
    } rows[] = {
        {{"--sweep", "-h"}, "--sweep-shard K/N"},
        {{"--sweep", "--jobs", "2", "--help"}, "--sweep-shard K/N"},
        {{"--sweep-merge", "--version"}, "quendra-standin "},
    };
    for (const auto &row : rows) {
        Args argv = {QUENDRA_STANDIN_PROGRAM};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        // argv[0] is the program and argv[1] the mode, so this names the first option after it.
        // Each row has at least two words, which the index relies on.
        SCOPED_TRACE(argv[2]);
        std::string out, err;
        EXPECT_EQ(run_command(argv, &out, &err), 0) << err;
        EXPECT_NE(out.find(row.out), std::string::npos) << out;
        EXPECT_EQ(err, "");
    }
}

struct ExampleCase {
    const char *name;
    Args command;
};
void PrintTo(const ExampleCase &c, std::ostream *os) { *os << c.name; }

class SweptExample : public Sweep, public ::testing::WithParamInterface<ExampleCase> {};

// Sweeps each example with every default fault. Its clean run must succeed first, so the commands
// carry whatever arguments the example needs.
TEST_P(SweptExample, HasNoBadVerdict) {
    std::string out, err;
    Report report;
    EXPECT_EQ(sweep({}, GetParam().command, &out, &err, &report), 0) << out << err;
    ASSERT_TRUE(report.read) << err;
    EXPECT_TRUE(report.complete);
    // A program that makes no call also ends the sweep with 0, so without this an example that
    // never reached the service would pass.
    EXPECT_GT(report.variants.size(), 0u);
    for (const Variant &v : report.variants)
        EXPECT_TRUE(v.verdict == "reported" || v.verdict == "recovered")
            << v.operation << "@" << v.call << " " << v.fault << ": " << v.verdict;
}

INSTANTIATE_TEST_SUITE_P(Examples, SweptExample,
                         ::testing::Values(ExampleCase{"GetStatus", {QUENDRA_EXAMPLE_GET_STATUS}},
                                           ExampleCase{"SetAsync", {QUENDRA_EXAMPLE_SET_ASYNC}},
                                           ExampleCase{"SetAsyncCxx", {QUENDRA_EXAMPLE_SET_ASYNC_CXX}},
                                           ExampleCase{"SetReceiver",
                                                       {QUENDRA_EXAMPLE_SET_RECEIVER, "rx-1", "239.69.1.1"}}),
                         row_name);

} // namespace
