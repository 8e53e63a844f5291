// The one check of whether a text can travel as a D-Bus string, against
// sd-bus itself: a text it passes, sd-bus appends to a message, and one it
// refuses, sd-bus refuses too.
#include "dbus_string.h"
#include "fixture.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <string>

namespace {

// Holds each text against two judges: find_unsendable, which must report the kind of the first
// fault and where it starts, and sd-bus, which must accept or refuse the same text when it is
// appended to a message. The description made from the fault is compared as well. The fixture's
// bus is needed only to create the message, which is dropped without being sent.
struct string_case {
    const char *name;
    std::string text;
    tools::string_fault::kind_t kind;
    // Counts bytes, not characters, and points at the first byte of the faulty sequence rather
    // than at the place where it breaks off: "ab" followed by a cut sequence gives 2.
    size_t offset;
    const char *described;
};

void PrintTo(const string_case &c, std::ostream *os) { *os << c.name; }

using k = tools::string_fault;

// Texts with a NUL inside are built with an explicit length, since the constructor from a plain C
// string would stop at that NUL. The noncharacter rows stand at the edges of the ranges, with the
// nearest allowed characters in a row of their own.
const string_case cases[] = {
    {"EmptyText", "", k::none, 0, "nothing"},
    {"AsciiAndUtf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \xef\xbf\xbd", k::none, 0, "nothing"},
    {"EscapedNoncharacterIsAsciiText", R"({"name":"a\ufffeb"})", k::none, 0, "nothing"},
    {"LastCharactersBeforeAndAfterTheNoncharacterRanges",
     "\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf0\x9f\xbf\xbd\xf4\x8f\xbf\xbd", k::none, 0, "nothing"},
    {"NulByte", std::string("ab\0c", 4), k::nul, 2, "a NUL byte"},
    {"StrayByte", "abc\xff", k::not_utf8, 3, "a byte that is not UTF-8"},
    {"ContinuationByteFirst", "\x80", k::not_utf8, 0, "a byte that is not UTF-8"},
    {"SequenceCutByTheEnd", "ab\xe2\x82", k::not_utf8, 2, "a byte that is not UTF-8"},
    {"SequenceCutByAnAsciiByte", "\xe2\x82x", k::not_utf8, 0, "a byte that is not UTF-8"},
    {"OverlongTwoBytes", "\xc1\xbf", k::not_utf8, 0, "a byte that is not UTF-8"},
    {"OverlongThreeBytes", "\xe0\x9f\xbf", k::not_utf8, 0, "a byte that is not UTF-8"},
    {"OverlongFourBytes", "\xf0\x8f\xbf\xbf", k::not_utf8, 0, "a byte that is not UTF-8"},
    {"EncodedSurrogate", "x\xed\xb0\x80", k::not_utf8, 1, "a byte that is not UTF-8"},
    {"PastTheLastCodePoint", "\xf4\x90\x80\x80", k::not_utf8, 0, "a byte that is not UTF-8"},
    {"FiveByteForm", "\xf8\x88\x80\x80\x80", k::not_utf8, 0, "a byte that is not UTF-8"},
    {"FirstNoncharacterOfTheBlock", "a\xef\xb7\x90", k::noncharacter, 1, "the Unicode noncharacter U+FDD0"},
    {"LastNoncharacterOfTheBlock", "\xef\xb7\xaf", k::noncharacter, 0, "the Unicode noncharacter U+FDEF"},
    {"Fffe", "ok \xef\xbf\xbe", k::noncharacter, 3, "the Unicode noncharacter U+FFFE"},
    {"Ffff", "\xef\xbf\xbf", k::noncharacter, 0, "the Unicode noncharacter U+FFFF"},
    {"EndOfPlaneOne", "\xf0\x9f\xbf\xbe", k::noncharacter, 0, "the Unicode noncharacter U+1FFFE"},
    {"EndOfTheLastPlane", "\xf4\x8f\xbf\xbf", k::noncharacter, 0, "the Unicode noncharacter U+10FFFF"},
    {"FirstFaultCounts", std::string("\xef\xbf\xbe\0", 4), k::noncharacter, 0,
     "the Unicode noncharacter U+FFFE"},
};

using quendra_test::QuendraTest;

// Takes WithParamInterface instead of TestWithParam because QuendraTest is already the test
// fixture and a second one cannot be a base too; the test's bus is inherited from it.
class DbusString : public QuendraTest, public ::testing::WithParamInterface<string_case> {};

TEST_P(DbusString, FindsTheFirstByteSdBusWouldRefuse) {
    const string_case &c = GetParam();
    tools::string_fault fault = tools::find_unsendable(c.text.data(), c.text.size());
    EXPECT_EQ(fault.kind, c.kind);
    // Without a fault there is no position to compare, so the offset of such a row is only a
    // filler.
    if (c.kind != k::none) {
        EXPECT_EQ(fault.offset, c.offset);
    }
    // The longest description in the table, for U+10FFFF, takes 33 characters and the closing NUL,
    // so nothing is cut here.
    char buffer[64];
    EXPECT_STREQ(tools::describe(fault, buffer, sizeof buffer), c.described);

    // sd-bus's own verdict on the text (up to a NUL, which a C string cannot hold).
    sd_bus_message *m = nullptr;
    // An assertion rather than an expectation, as the append below needs a message to work on.
    ASSERT_GE(sd_bus_message_new_method_call(bus, &m, "com.zelvo.Quendra", "/com/zelvo/Quendra",
                                             "a.b", "c"),
              0);
    int r = sd_bus_message_append(m, "s", c.text.c_str());
    // A text with a NUL reaches sd-bus only as the part before it, "ab" for the row NulByte, so
    // sd-bus has nothing to refuse.
    if (c.kind == k::none || c.kind == k::nul) {
        EXPECT_GE(r, 0);
    } else {
        EXPECT_EQ(r, -EINVAL);
    }
    sd_bus_message_unref(m);
}

INSTANTIATE_TEST_SUITE_P(Texts, DbusString, ::testing::ValuesIn(cases), quendra_test::row_name);

} // namespace
