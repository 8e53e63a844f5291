// "Did you mean": the option or operation a mistyped word is taken for.
#include "suggest.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives mistyped words to nearest_operation and nearest_option and checks which name comes back,
// or that none does. Both suites share one case type, whose name labels the test. Operations are
// looked up without a list from the test, while options are matched against a small getopt table
// defined here.
struct suggest_case {
    const char *name;
    const char *typed;
    const char *meant; // null: no suggestion
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const suggest_case &c, std::ostream *os) { *os << c.name; }

// The rows fix where the edit limit lies. "recv.gte-stauts" has two swaps and is still matched;
// "recv.gt-sttsu" lacks an e and an a and has its last two letters swapped, which makes three
// edits and no suggestion.
const suggest_case operation_cases[] = {
    {"OtherCase", "Recv.Get-Status", "recv.get-status"},
    {"WithoutHyphens", "recv.getstatus", "recv.get-status"},
    {"UnderscoresForHyphens", "device_info.get", "device-info.get"},
    {"DBusFormWithShortInterface", "Netrecv.GetStatus", "recv.get-status"},
    {"DBusFormOfTheOtherInterface", "Netsend.GetStatus", "send.get-status"},
    {"DBusFormWithFullInterface", "com.zelvo.Quendra.Netsend.Remove", "send.remove"},
    {"DBusFormAsTheLogWritesIt", "com.zelvo.Quendra.Netrecv/GetSinkProperties",
     "recv.get-sink-properties"},
    {"DBusFormInLowerCase", "netrecv.setdefaultsourcesprio", "recv.set-default-sources-prio"},
    {"RootInterfaceMember", "Quendra.TakeOwnership", "ownership.take"},
    {"MemberOfOneOperationAlone", "PatchDeviceInfo", "device-info.patch"},
    {"MemberOfTwoOperationsAloneIsNotGuessed", "GetStatus", nullptr},
    {"MemberOfAnotherInterfaceIsNotTaken", "Clock.GetStatus", nullptr},
    {"InterfaceMustBeWholeElements", "trecv.GetStatus", nullptr},
    {"TwoEditsAway", "recv.get-statsu", "recv.get-status"},
    {"ThreeEditsAwayIsTooFar", "recv.gt-sttsu", nullptr},
    // Each swap of two neighbours is one edit (as two replacements, these would be four).
    {"TwoSwapsAreTwoEdits", "recv.gte-stauts", "recv.get-status"},
    {"NothingLikeAnyName", "reboot", nullptr},
};

class OperationSuggestion : public ::testing::TestWithParam<suggest_case> {};

TEST_P(OperationSuggestion, NamesTheOperationMeant) {
    const char *meant = tools::nearest_operation(GetParam().typed);
    if (GetParam().meant) {
        EXPECT_STREQ(meant, GetParam().meant);
    } else {
        // The message is built only when the check fails, and then meant is not null.
        EXPECT_EQ(meant, nullptr) << meant;
    }
}

INSTANTIATE_TEST_SUITE_P(Words, OperationSuggestion, ::testing::ValuesIn(operation_cases),
                         quendra_test::row_name);

// The table is passed without a length, so the all-zero entry has to stay last to end it. Names
// stand here without hyphens, while the suggestions expected below begin with "--".
const struct option options[] = {
    {"address", required_argument, nullptr, 1},
    {"user", no_argument, nullptr, 2},
    {"timeout", required_argument, nullptr, 3},
    {"keep-going", no_argument, nullptr, 4},
    {nullptr, 0, nullptr, 0},
};

// Text from the "=" on must not count as edits: "--adress=unix:path=/run/x" is one letter away
// from "--address", and the suggestion comes back without the value.
const suggest_case option_cases[] = {
    {"LetterLeftOut", "--adress", "--address"},
    {"WithItsValue", "--adress=unix:path=/run/x", "--address"},
    {"LettersSwapped", "--timeuot", "--timeout"},
    {"LettersSwappedTwice", "--tmieuot", "--timeout"},
    {"HyphenLeftOut", "--keepgoing", "--keep-going"},
    {"TooFarFromEvery", "--verbose", nullptr},
    {"ShortOptionIsNotGuessed", "-x", nullptr},
};

class OptionSuggestion : public ::testing::TestWithParam<suggest_case> {};

TEST_P(OptionSuggestion, NamesTheOptionMeant) {
    const char *meant = tools::nearest_option(GetParam().typed, options);
    if (GetParam().meant) {
        EXPECT_STREQ(meant, GetParam().meant);
    } else {
        EXPECT_EQ(meant, nullptr) << meant;
    }
}

INSTANTIATE_TEST_SUITE_P(Words, OptionSuggestion, ::testing::ValuesIn(option_cases),
                         quendra_test::row_name);

} // namespace
