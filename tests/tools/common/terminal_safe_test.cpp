// The one function through which every text reaches a person.
#include "common.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Passes each text through make_terminal_safe, which rewrites the buffer in place and returns the
// new length, and compares that much of it with the expected text. Both texts are std::string, so
// a NUL inside one counts as a character.
struct safe_case {
    const char *name;
    std::string text;
    std::string shown;
};

void PrintTo(const safe_case &c, std::ostream *os) { *os << c.name; }

const safe_case cases[] = {
    {"PlainTextAndUtf8StayAsTheyAre", "ready: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
     "ready: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
    {"C0ControlsBecomeBlanks", "a\nb\tc\rd\x1b[2J\x07", "a b c d [2J "},
    {"NulInsideTheTextBecomesABlank", std::string("a\0b", 3), "a b"},
    {"DelBecomesABlank", "a\x7f" "b", "a b"},
    {"Utf8C1ControlsBecomeBlanks", "a\xc2\x80" "b\xc2\x9b" "2Jc\xc2\x9f", "a b 2Jc "},
    {"BidiOverridesBecomeBlanks", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae" "x",
     "     x"},
    {"BidiIsolatesBecomeBlanks", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9" "x", "    x"},
    {"BidiMarksBecomeBlanks", "a\xe2\x80\x8e" "b\xe2\x80\x8f" "c\xd8\x9c" "d", "a b c d"},
    {"LineAndParagraphSeparatorsBecomeBlanks", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a b c"},
    {"NeighboursOfTheBidiRangesStay",
     "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
     "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
    {"BareC1ByteBecomesAQuestionMark", "a\x9b" "2Jb", "a?2Jb"},
    {"StrayBytesBecomeQuestionMarks", "\xff\xfe\x80", "???"},
    {"OverlongFormsOfControlsAreRefused", "\xc0\x9b\xe0\x80\x9b", "?????"},
    {"SurrogatesAndValuesPastTheLastAreRefused", "\xed\xa0\x80\xf4\x90\x80\x80", "???????"},
    {"SequenceCutShortAtTheEnd", "ab\xe2\x80", "ab??"},
    {"SequenceCutShortByAnAsciiByte", "\xe2\x80" "a", "??a"},
};

class TerminalSafe : public ::testing::TestWithParam<safe_case> {};

TEST_P(TerminalSafe, ShowsWhatCannotSteerATerminal) {
    std::string text = GetParam().text;
    size_t length = tools::make_terminal_safe(&text[0], text.size());
    // Needed before substr, which would quietly clamp a length past the end.
    ASSERT_LE(length, text.size());
    EXPECT_EQ(text.substr(0, length), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Texts, TerminalSafe, ::testing::ValuesIn(cases), quendra_test::row_name);

} // namespace
