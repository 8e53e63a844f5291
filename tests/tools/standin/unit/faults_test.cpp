// Fault rules as --fault reads them: what a rule selects, which action it
// takes with which argument, and every refusal with what is wrong.
#include "faults.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <string>

using quendra_test::row_name;

namespace {

struct Rule {
    const char *name;
    std::string text;
    const char *why; // the refusal; null when the rule is taken
};
void PrintTo(const Rule &row, std::ostream *os) { *os << row.name; }

const Rule rules[] = {
    // The largest rules are taken, one past them not.
    {"FaultDelayOfAnHour", "send.set=delay:3600000", nullptr},
    {"FaultFromTheBillionthCall", "send.set@1000000000=exit", nullptr},
    {"FaultFromPastTheBillionthCall", "send.set@1000000001=exit",
     "@N needs a whole number of calls from 1 to 1000000000"},
    {"FaultErrorNameOf255Bytes", "send.set=error:a." + std::string(253, 'b'), nullptr},
    {"FaultErrorNameOf256Bytes", "send.set=error:a." + std::string(254, 'b'),
     "error needs a D-Bus error name such as org.example.Error.Failed"},
    {"EveryOperation", "*=no-reply", nullptr},
    {"ARange", "recv.set@2-2=not-string", nullptr},
    {"ErrorWithAMessageHoldingAColon", "*=error:a.B:why: this", nullptr},
    {"ReplyOfAnyText", "clock.set=reply:not even JSON", nullptr},
    {"FaultUnknownOperation", "send.sett=error:a.B", "unknown operation (one of quendra-call --list, or *)"},
    {"FaultWithoutAction", "send.set", "a rule reads OPERATION[@N[-M]]=ACTION"},
    {"FaultFromCallZero", "send.set@0=exit", "@N needs a whole number of calls from 1 to 1000000000"},
    {"FaultFromNotANumber", "*@2x=exit", "@N needs a whole number of calls from 1 to 1000000000"},
    {"FaultFromASignedNumber", "*@+2=exit", "@N needs a whole number of calls from 1 to 1000000000"},
    {"FaultRangeEndingBeforeItStarts", "send.set@3-2=exit",
     "@N-M needs a whole number of calls M from N to 1000000000"},
    {"FaultRangeWithoutAnEnd", "send.set@3-=exit", "@N-M needs a whole number of calls M from N to 1000000000"},
    {"FaultRangeWithoutAStart", "send.set@-3=exit", "@N needs a whole number of calls from 1 to 1000000000"},
    {"FaultRangeOfThreeNumbers", "send.set@1-2-3=exit",
     "@N-M needs a whole number of calls M from N to 1000000000"},
    {"FaultUnknownAction", "send.set=explode",
     "unknown action (delay:MS, error:NAME[:MESSAGE], no-reply, reply:TEXT, not-string, exit, restart[:MS])"},
    {"ActionWithAnArgumentItTakesNot", "send.set=exit:1", "unknown action (delay:MS, error:NAME[:MESSAGE], "
                                                         "no-reply, reply:TEXT, not-string, exit, restart[:MS])"},
    {"ActionWithoutItsArgument", "send.set=delay", "unknown action (delay:MS, error:NAME[:MESSAGE], "
                                                   "no-reply, reply:TEXT, not-string, exit, restart[:MS])"},
    {"FaultNegativeDelay", "send.set=delay:-5", "delay needs a whole number of milliseconds from 0 to 3600000"},
    {"FaultFractionalDelay", "send.set=delay:1.5", "delay needs a whole number of milliseconds from 0 to 3600000"},
    {"FaultDelayOverAnHour", "send.set=delay:3600001",
     "delay needs a whole number of milliseconds from 0 to 3600000"},
    {"RestartWithoutAPause", "clock.set=restart", nullptr},
    {"RestartOf30s", "clock.set=restart:30000", nullptr},
    {"RestartOverHalfAMinute", "clock.set=restart:30001",
     "restart needs a pause of a whole number of milliseconds from 0 to 30000"},
    {"RestartWithAUnit", "clock.set=restart:1s",
     "restart needs a pause of a whole number of milliseconds from 0 to 30000"},
    {"RestartWithAnEmptyPause", "clock.set=restart:",
     "restart needs a pause of a whole number of milliseconds from 0 to 30000"},
    {"FaultErrorNameOfOneElement", "send.set=error:Failed",
     "error needs a D-Bus error name such as org.example.Error.Failed"},
    {"FaultErrorNameWithADigitFirst", "send.set=error:org.1x.Failed:why",
     "error needs a D-Bus error name such as org.example.Error.Failed"},
    {"FaultReplyNotUtf8", "send.set=reply:\xff",
     "the reply cannot be sent as a D-Bus string: a byte that is not UTF-8 at byte offset 0"},
    {"FaultReplyWithANoncharacter", "send.set=reply:{}\xef\xbf\xbe",
     "the reply cannot be sent as a D-Bus string: the Unicode noncharacter U+FFFE at byte offset 2"},
    {"FaultErrorMessageNotUtf8", "send.set=error:a.B:why \xc3(",
     "the error message cannot be sent as a D-Bus string: a byte that is not UTF-8 at byte offset 4"},
    {"FaultErrorMessageWithANoncharacter", "send.set=error:a.B:\xf4\x8f\xbf\xbf",
     "the error message cannot be sent as a D-Bus string: the Unicode noncharacter U+10FFFF at byte offset 0"},
};

class FaultRule : public ::testing::TestWithParam<Rule> {};

TEST_P(FaultRule, IsTakenOrRefusedSayingWhatIsWrong) {
    standin::fault_plan plan;
    std::string why;
    EXPECT_EQ(plan.add(GetParam().text.c_str(), &why), GetParam().why == nullptr);
    EXPECT_EQ(why, GetParam().why ? GetParam().why : "");
}

INSTANTIATE_TEST_SUITE_P(Rules, FaultRule, ::testing::ValuesIn(rules), row_name);

// The action a plan takes for call `n` of an operation, as a rule spells it
// ("delay:50"), or "-" for none.
std::string found(const standin::fault_plan &plan, const char *op, unsigned long n) {
    const standin::fault_action *a = plan.find(*standin::find_operation_named(op), n);
    if (!a)
        return "-";
    std::string text = a->label();
    if (a->number)
        text += ":" + std::to_string(a->number);
    if (!a->name.empty())
        text += ":" + a->name;
    if (!a->text.empty() && a->text != a->name)
        text += ":" + a->text;
    return text;
}

TEST(FaultPlan, AnOperationsOwnRulesComeFirstAndTheLastGivenWins) {
    standin::fault_plan plan;
    std::string why;
    for (const char *rule : {"*=no-reply", "send.set@2-3=delay:50", "send.set@3=exit", "*@4=error:a.B:late"})
        ASSERT_TRUE(plan.add(rule, &why)) << rule << ": " << why;
    EXPECT_EQ(found(plan, "send.set", 1), "no-reply");
    EXPECT_EQ(found(plan, "send.set", 2), "delay:50");
    EXPECT_EQ(found(plan, "send.set", 3), "exit");
    // "*@4" comes later but is not send.set's own.
    EXPECT_EQ(found(plan, "send.set", 4), "exit");
    EXPECT_EQ(found(plan, "recv.set", 3), "no-reply");
    EXPECT_EQ(found(plan, "recv.set", 4), "error:a.B:late");
}

TEST(FaultPlan, ARangeSelectsItsCallsAndNoOthers) {
    standin::fault_plan plan;
    std::string why;
    ASSERT_TRUE(plan.add("clock.set@2-3=reply:{}", &why)) << why;
    const char *expected[] = {"-", "reply:{}", "reply:{}", "-", "-"};
    for (unsigned long n = 1; n <= 5; n++)
        EXPECT_EQ(found(plan, "clock.set", n), expected[n - 1]) << "call " << n;
    EXPECT_EQ(found(plan, "send.get", 2), "-") << "another operation";
}

TEST(FaultPlan, ARestartWithoutAPausePausesTheDocumentedDefault) {
    standin::fault_plan plan;
    std::string why;
    ASSERT_TRUE(plan.add("clock.set@1-1=restart", &why)) << why;
    ASSERT_TRUE(plan.add("send.set=restart:0", &why)) << why;
    EXPECT_EQ(found(plan, "clock.set", 1), "restart:" + std::to_string(standin::default_restart_pause_ms));
    EXPECT_EQ(found(plan, "send.set", 1), "restart");
}

TEST(FaultPlan, ARefusedRuleIsNotAdded) {
    standin::fault_plan plan;
    std::string why;
    EXPECT_FALSE(plan.add("send.set@3-2=exit", &why));
    EXPECT_EQ(found(plan, "send.set", 3), "-");
}

} // namespace
