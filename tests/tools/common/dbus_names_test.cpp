// D-Bus's naming rules (src/dbus_names.h), which the library checks where its
// libsystemd does not and the programs check before anything is sent.
#include "dbus_names.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the interface check and the member check on every text of one table and compares both
// verdicts with the row's. As each row states the two expectations side by side, a text accepted
// as one kind is also shown to be refused as the other. The parameterised test runs once for each
// row.
struct name_case {
    const char *name;
    std::string text;
    bool interface;
    bool member;
};

void PrintTo(const name_case &c, std::ostream *os) { *os << c.name; }

// Leaves room for the dot and a second element: with ".b" the name has 255 bytes, the longest
// accepted, and with ".bc" 256, which is refused. It must stay above the table, whose rows are
// built from it during static initialisation.
const std::string element_of_253 = std::string(253, 'a');

const name_case cases[] = {
    {"TwoElements", "com.Zelvo", true, false},
    {"ManyElementsWithDigitsAndUnderscores", "com.zelvo_2.Quendra.Net9", true, false},
    {"OneElement", "GetStatus", false, true},
    {"UnderscoreFirst", "_private", false, true},
    {"UnderscoreElements", "_._", true, false},
    {"DigitFirst", "2Set", false, false},
    {"DigitFirstInALaterElement", "com.2zelvo", false, false},
    {"Empty", "", false, false},
    {"EmptyElement", "com..zelvo", false, false},
    {"LeadingDot", ".com.zelvo", false, false},
    {"TrailingDot", "com.zelvo.", false, false},
    {"Hyphen", "com.zel-vo", false, false},
    {"Space", "Get Status", false, false},
    {"NonAscii", "com.caf\xc3\xa9", false, false},
    {"InterfaceOf255Bytes", element_of_253 + ".b", true, false},
    {"InterfaceOf256Bytes", element_of_253 + ".bc", false, false},
    {"MemberOf255Bytes", std::string(255, 'm'), false, true},
    {"MemberOf256Bytes", std::string(256, 'm'), false, false},
};

class DbusName : public ::testing::TestWithParam<name_case> {};

TEST_P(DbusName, IsAnInterfaceOrAMemberExactlyAsTheRulesSay) {
    const name_case &c = GetParam();
    EXPECT_EQ(dbus_names::is_interface_name(c.text.c_str()), c.interface);
    EXPECT_EQ(dbus_names::is_member_name(c.text.c_str()), c.member);
}

INSTANTIATE_TEST_SUITE_P(Names, DbusName, ::testing::ValuesIn(cases), quendra_test::row_name);

} // namespace
