// The sweep's plan in-process: the kinds' table and its defaults, the plan's
// identity, and the words of a reproducer line, which a shell must give back
// as they were and a terminal must show as they are.
#include "sweep_plan.h"
#include "row_name.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using quendra_test::row_name;

namespace {

TEST(SweepKinds, DefaultFromTheirRow) {
    const standin::kind_choice kinds = standin::default_kinds();
    ASSERT_EQ(kinds.size(), standin::sweep_kind_count);
    for (size_t k = 0; k < standin::sweep_kind_count; k++)
        EXPECT_EQ(kinds[k], standin::sweep_kinds[k].by_default) << standin::sweep_kinds[k].name;
}

TEST(SweepKinds, AreChosenByNameAndAnUnknownOneIsNamed) {
    standin::kind_choice kinds;
    std::string unknown;
    ASSERT_TRUE(standin::parse_kinds("exit,error", &kinds, &unknown));
    for (size_t k = 0; k < standin::sweep_kind_count; k++) {
        const std::string name = standin::sweep_kinds[k].name;
        EXPECT_EQ(kinds[k], name == "exit" || name == "error") << name;
    }
    EXPECT_FALSE(standin::parse_kinds("error,,exit", &kinds, &unknown));
    EXPECT_EQ(unknown, "");
    EXPECT_FALSE(standin::parse_kinds("error,crash", &kinds, &unknown));
    EXPECT_EQ(unknown, "crash");
    EXPECT_EQ(standin::kind_names().find("error, error-persistent, "), 0u);
}

standin::sweep_command command_of(std::vector<std::string> words) {
    standin::sweep_command c;
    c.program = "quendra-standin";
    c.command = std::move(words);
    return c;
}

// slow's delay is 60% of the bus timeout its run gets: the sweep's own 1 s,
// or the user's SYSTEMD_BUS_TIMEOUT; its line sets that timeout too.
TEST(SweepKinds, ASlowAnswerComesAfterMoreThanHalfOfTheRunsBusTimeout) {
    const standin::sweep_kind *slow = standin::find_kind("slow");
    ASSERT_NE(slow, nullptr);
    EXPECT_FALSE(slow->by_default);
    standin::sweep_command c = command_of({"./prog"});
    EXPECT_EQ(standin::rule_for("recv.set", 2, *slow, standin::reproducer_of(c)), "recv.set@2-2=delay:600");
    EXPECT_EQ(standin::reproduce(standin::reproducer_of(c), "recv.set", 2, *slow),
              "SYSTEMD_BUS_TIMEOUT=1 quendra-standin --run --fault recv.set@2-2=delay:600 -- ./prog");
    c.bus_timeout_set = true;
    c.bus_timeout = "5s";
    EXPECT_EQ(standin::rule_for("recv.set", 2, *slow, standin::reproducer_of(c)), "recv.set@2-2=delay:3000");
    c.bus_timeout = "2h"; // a delay fault holds an hour at most
    EXPECT_EQ(standin::rule_for("recv.set", 1, *slow, standin::reproducer_of(c)), "recv.set@1-1=delay:3600000");
    const standin::sweep_kind *restart = standin::find_kind("restart");
    ASSERT_NE(restart, nullptr);
    EXPECT_TRUE(restart->by_default);
    EXPECT_EQ(standin::rule_for("clock.set", 1, *restart, standin::reproducer_of(c)), "clock.set@1-1=restart");
}

TEST(SweepPlan, IsNamedByItsCallsKindsRulesAndCommand) {
    const standin::kind_choice all = standin::default_kinds();
    standin::kind_choice one(standin::sweep_kind_count, false);
    one[0] = true;
    const std::vector<std::string> calls = {"send.get", "send.set", "send.get"};
    const std::string name = standin::make_plan(calls, all, {}, command_of({"./prog", "a b"})).name;
    EXPECT_EQ(standin::make_plan(calls, all, {}, command_of({"./prog", "a b"})).name, name);
    const struct {
        const char *what;
        standin::sweep_plan plan;
    } others[] = {
        {"other calls", standin::make_plan({"send.get"}, all, {}, command_of({"./prog", "a b"}))},
        {"other kinds", standin::make_plan(calls, one, {}, command_of({"./prog", "a b"}))},
        {"a rule", standin::make_plan(calls, all, {"*=delay:5"}, command_of({"./prog", "a b"}))},
        {"another program", standin::make_plan(calls, all, {}, command_of({"sh", "-c", "./prog 'a b'"}))},
        {"the words split otherwise", standin::make_plan(calls, all, {}, command_of({"./prog", "a", "b"}))},
    };
    for (const auto &other : others)
        EXPECT_NE(other.plan.name, name) << other.what;

    // Every call with every kind, in the calls' order; a call counted within its operation.
    const standin::sweep_plan plan = standin::make_plan(calls, one, {}, command_of({"./prog"}));
    ASSERT_EQ(plan.variants.size(), 3u);
    EXPECT_EQ(plan.variants[2].operation, "send.get");
    EXPECT_EQ(plan.variants[2].call, 2u);
    EXPECT_EQ(plan.variants[2].index, 2u);
}

struct Word {
    const char *name;
    std::string word;
    std::string quoted;
};
void PrintTo(const Word &row, std::ostream *os) { *os << row.name; }

const Word words[] = {
    {"Plain", "./my_program", "./my_program"},
    {"Empty", "", "''"},
    {"Blank", "two words", "'two words'"},
    {"SingleQuote", "it's", "'it'\\''s'"},
    {"PrintableUtf8", "caf\xc3\xa9", "'caf\xc3\xa9'"},
    {"Newline", "line1\nline2", "$'line1\\nline2'"},
    {"Tab", "tab\there", "$'tab\\there'"},
    {"Escape", "\x1b[31mred", "$'\\x1b[31mred'"},
    {"ControlBesideAQuote", "it's\r", "$'it\\'s\\r'"},
    {"Backslash", "a\\b\x7f", "$'a\\\\b\\x7f'"},
    {"NotUtf8", "\xff", "$'\\xff'"},
    {"RightToLeftOverride", "a\xe2\x80\xae" "b", "$'a\\xe2\\x80\\xaeb'"},
};

class ReproducerWord : public ::testing::TestWithParam<Word> {};

TEST_P(ReproducerWord, IsGivenBackByTheShellAndSafeOnATerminal) {
    const std::string quoted = standin::shell_word(GetParam().word);
    EXPECT_EQ(quoted, GetParam().quoted);
    std::string safe = quoted;
    safe.resize(tools::make_terminal_safe(&safe[0], safe.size()));
    EXPECT_EQ(safe, quoted) << "not shown as it is";

    // bash reads it back (the line is for a shell that takes $'...').
    const std::string script = "printf %s " + quoted;
    const char *argv[] = {"bash", "-c", script.c_str(), nullptr};
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        execvp(argv[0], const_cast<char **>(argv));
        _exit(127);
    }
    close(out[1]);
    std::string back;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        back.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(back, GetParam().word);
}

INSTANTIATE_TEST_SUITE_P(Words, ReproducerWord, ::testing::ValuesIn(words), row_name);

} // namespace
