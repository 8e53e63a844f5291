// quendra-call's request check against Jansson, whose answer it must give:
// the same verdict and, on a refusal, the same message, line and column.
#include "fixture.h"
#include "json_check.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <string.h>

#include <string>

namespace {

// Puts the same text through Jansson and through check_json, brings both results into one
// comparable form and requires them to be equal. Jansson is the reference; the table only records
// which verdict it should give, so that a row cannot quietly change from an accepted text to a
// refused one. A second test derives many more texts from the short rows by cutting them and
// replacing single bytes, and a last one looks at the fault's own message.
struct answer {
    bool accepted;
    std::string text;
    // Line and column stay 0 in an accepted answer, which is built from the first two members
    // alone.
    int line = 0;
    int column = 0;
};

// GoogleTest prints both sides of a failed comparison with this. The outer parentheses are needed
// because << binds tighter than the conditional operator.
std::ostream &operator<<(std::ostream &os, const answer &a) {
    return os << (a.accepted ? "accepted" : "refused: " + a.text + " at line " +
                                                std::to_string(a.line) + ", column " +
                                                std::to_string(a.column));
}

// Two acceptances are equal whatever else they hold; two refusals must agree on message, line and
// column.
bool operator==(const answer &a, const answer &b) {
    return a.accepted == b.accepted &&
           (a.accepted || (a.text == b.text && a.line == b.line && a.column == b.column));
}

// The length is passed along, so a NUL byte inside the text reaches the parser instead of ending
// it. With flags of 0 Jansson keeps its default rules, under which a top-level number is refused
// and a duplicate key accepted, as the table expects.
answer jansson(const std::string &text) {
    json_error_t error;
    json_t *doc = json_loadb(text.data(), text.size(), 0, &error);
    if (doc) {
        // Only the verdict matters, so the parsed document is released at once.
        json_decref(doc);
        return {true, ""};
    }
    // Jansson follows many messages with " near" and a piece of the input or "end of file".
    // Cutting there, in the error's own buffer, leaves the bare message that check_json is to
    // match: "invalid token near 'x'" becomes "invalid token".
    if (char *near = strstr(error.text, " near "))
        *near = '\0';
    return {false, error.text, error.line, error.column};
}

answer streaming(const std::string &text) {
    tools::json_fault fault;
    // The fault is read only after a refusal, so it needs no starting value.
    if (tools::check_json(text.data(), text.size(), &fault))
        return {true, ""};
    return {false, fault.text, fault.line, fault.column};
}

struct json_case {
    const char *name;
    std::string text;
    bool accepted; // what Jansson says, so that the table keeps both kinds
};

void PrintTo(const json_case &c, std::ostream *os) { *os << c.name; }

// Builds the texts that are too long to write out. In the number rows the count matters together
// with the exponent: 400 zeros after the point and then 1e710 make 1e309, too large for a double,
// while 1e700 makes 1e299. Likewise 2000 ones are about 1.1e1999, which overflows with e-1690
// (1.1e309) and fits with e-1800 (1.1e199).
std::string repeat(const std::string &part, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; i++)
        text += part;
    return text;
}

// The depth counts the arrays, so nested(2) is "[[]]". The limit is 2048 levels.
std::string nested(size_t depth) { return repeat("[", depth) + repeat("]", depth); }

// Joins the parts around a one-byte string, since a NUL written inside a C string literal would
// end the text there. The call with "[1" and "]" gives four bytes: the bracket, the digit, the NUL
// and the closing bracket.
std::string nul(const char *before, const char *after) {
    return std::string(before) + std::string(1, '\0') + after;
}

const json_case cases[] = {
    {"EmptyObject", "{}", true},
    {"EmptyArray", "[]", true},
    {"BlanksAround", " \t\r\n[ ]\r\n\t ", true},
    {"EveryKindOfValue", R"({"a":[1,-2,3.5,-0.5e-3,true,false,null,"s",{}],"b":{"c":[]}})", true},
    {"DuplicateKeys", R"({"a":1,"a":2})", true},
    {"EmptyText", "", false},
    {"OnlyBlanks", " \n ", false},
    {"TopLevelNumber", "42", false},
    {"TopLevelString", R"("x")", false},
    {"TopLevelKeyword", "true", false},
    {"TextAfterTheDocument", "{} {}", false},
    {"LetterAfterTheDocument", "{}x", false},
    {"FormFeedIsNotABlank", "{}\f", false},
    {"ClosingOnly", "]", false},
    {"ColonOnly", ":", false},
    // Jansson skips a NUL byte that it took back after a number or a word.
    {"NulAfterAnInteger", nul("[1", "]"), true},
    {"NulAfterARealBeforeAComma", nul("[1.5", ",2]"), true},
    {"NulAfterAnExponent", nul("[1e5", "]"), true},
    {"NulAfterAKeyword", nul("[true", "]"), true},
    {"NulAfterTheDocument", nul("{}", ""), false},
    {"NulInsteadOfAValue", nul("[", "]"), false},
    {"NulInAString", nul("[\"a", "\"]"), false},
    {"NulAfterAKey", nul("{\"a\"", ":1}"), false},
    {"NulAfterAZero", nul("[0", "]"), true},
    {"NulAfterAMinus", nul("[-", "1]"), false},
    {"TwoNulsAfterAnInteger", nul("[1", std::string(1, '\0').append("]").c_str()), false},

    {"LeadingZero", "[01]", false},
    {"TwoZeros", "[00]", false},
    {"MinusAlone", "[-]", false},
    {"MinusBeforeALetter", "[-a]", false},
    {"MinusZero", "[-0]", true},
    {"PointWithoutDigits", "[1.]", false},
    {"PointBeforeAnExponent", "[1.e5]", false},
    {"ExponentWithoutDigits", "[1e]", false},
    {"ExponentSignWithoutDigits", "[1e+]", false},
    {"PointFirst", "[.5]", false},
    {"PlusFirst", "[+1]", false},
    {"LargestInteger", "[9223372036854775807]", true},
    {"OnePastTheLargestInteger", "[9223372036854775808]", false},
    {"SmallestInteger", "[-9223372036854775808]", true},
    {"OnePastTheSmallestInteger", "[-9223372036854775809]", false},
    {"IntegerOfTwentyDigits", "[10000000000000000000]", false},
    {"IntegerOfManyDigits", "[" + repeat("9", 5000) + "]", false},
    {"IntegerOverflowInAnObjectKeyPlace", R"({"a":99999999999999999999})", false},
    {"LargeReal", "[1e308]", true},
    {"LargestReal", "[1.7976931348623157e308]", true},
    // Just under half an ulp past the largest double rounds down; half an ulp overflows.
    {"RealJustUnderTheOverflow", "[1.7976931348623158079e308]", true},
    {"RealPastTheOverflow", "[1.7976931348623159e308]", false},
    {"RealAtTheOverflowWrittenLong",
     "[179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792." +
         repeat("0", 100) + "]",
     false},
    {"RealJustUnderTheOverflowWrittenLong",
     "[179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497791." +
         repeat("9", 900) + "]",
     true},
    {"NegativeOverflow", "[-1e400]", false},
    {"Underflow", "[1e-400]", true},
    {"HugeExponentOfZero", "[0e99999999999999999999]", true},
    {"HugeExponent", "[1e99999999999999999999]", false},
    {"HugeNegativeExponent", "[1e-99999999999999999999]", true},
    {"ManyLeadingZerosInTheFraction", "[0." + repeat("0", 400) + "1e710]", false},
    {"ManyLeadingZerosInTheFractionUnderTheLimit", "[0." + repeat("0", 400) + "1e700]", true},
    {"ManyDigitsAndANegativeExponent", "[" + repeat("1", 2000) + "e-1690]", false},
    {"ManyDigitsAndAnExponentUnderTheLimit", "[" + repeat("1", 2000) + "e-1800]", true},

    {"NulEscapeInAValue", R"(["\u0000"])", false},
    {"NulEscapeInAKey", R"({"\u0000":1})", false},
    {"NulEscapeAfterOtherText", R"(["ab\u0000cd"])", false},
    {"SurrogatePair", R"(["\uD834\uDD1E"])", true},
    {"LowercaseSurrogatePair", R"(["\ud834\udd1e"])", true},
    {"HighSurrogateAlone", R"(["\uD800"])", false},
    {"HighSurrogateThenALetter", R"(["\uD800x"])", false},
    {"HighSurrogateThenAnEscape", R"(["\uD800\n"])", false},
    {"HighSurrogateThenAnEscapedBackslash", R"(["\uD800\\u0041"])", false},
    {"HighSurrogateThenAnotherUnicodeEscape", R"(["\uD800\u0041"])", false},
    {"TwoHighSurrogates", R"(["\uD800\uD800"])", false},
    {"LowSurrogateAlone", R"(["\uDC00"])", false},
    {"LowSurrogateBeforeANulEscape", R"(["\uDC00\u0000"])", false},
    {"NulEscapeBeforeALowSurrogate", R"(["\u0000\uDC00"])", false},
    {"SurrogateFaultBeforeABadEscape", R"(["\uDC00\q"])", false},
    {"EscapedNoncharacter", R"(["\uFFFE\uFDD0"])", true},
    {"ShortUnicodeEscape", R"(["\u12"])", false},
    {"UnicodeEscapeWithAWrongDigit", R"(["\u12G4"])", false},
    {"UnknownEscape", R"(["\x"])", false},
    {"EverySimpleEscape", R"(["\"\\\/\b\f\n\r\t"])", true},
    {"StringWithoutItsEnd", R"(["abc)", false},
    {"EscapeAtTheEnd", "[\"\\", false},
    {"UnicodeEscapeAtTheEnd", "[\"\\u", false},
    {"HighSurrogateAtTheEnd", R"(["\uD800)", false},
    {"NewlineInAString", "[\"a\nb\"]", false},
    {"TabInAString", "[\"a\tb\"]", false},
    {"ControlCharacterInAString", "[\"\x01\"]", false},
    {"UnitSeparatorInAString", "[\"\x1f\"]", false},
    {"DeleteInAString", "[\"\x7f\"]", true},

    {"Utf8InAString", "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\"]", true},
    {"RawNoncharacter", "[\"\xef\xbf\xbe\"]", true},
    {"ByteOfNoSequence", "[\"\xff\"]", false},
    {"ContinuationByteFirst", "[\"\x80\"]", false},
    {"OverlongSlash", "[\"\xc0\xaf\"]", false},
    {"OverlongThreeBytes", "[\"\xe0\x80\xaf\"]", false},
    {"EncodedSurrogate", "[\"\xed\xa0\x80\"]", false},
    {"PastTheLastCodePoint", "[\"\xf4\x90\x80\x80\"]", false},
    {"SequenceCutByAQuote", "[\"\xe2\x82\"]", false},
    {"SequenceCutByTheEnd", "[\"abc\xe2", false},
    {"Utf8OutsideAString", "[\xc3\xa9]", false},
    {"BadByteOutsideAString", "[\xff]", false},
    {"ByteOrderMark", "\xef\xbb\xbf{}", false},
    {"ColumnsCountCharacters", "[\"\xc3\xa9\xc3\xa9\", x]", false},
    {"BadByteAfterANumber", "[1\xff]", false},
    {"BadByteInAKeyword", "[tr\xffue]", false},

    {"ShortKeyword", "[tru]", false},
    {"LongKeyword", "[truex]", false},
    {"CapitalKeyword", "[True]", false},
    {"KeywordThenADigit", "[null1]", false},
    {"VeryLongWord", "[" + repeat("a", 3000) + "]", false},
    {"KeywordThenUtf8", "[true\xc3\xa9]", false},

    {"KeyWithoutAValue", R"({"a"})", false},
    {"KeyWithoutItsValue", R"({"a":})", false},
    {"NumberAsKey", R"({1:2})", false},
    {"TrailingCommaInAnObject", R"({"a":1,})", false},
    {"MissingCommaInAnObject", R"({"a":1 "b":2})", false},
    {"MissingCommaInAnArray", "[1 2]", false},
    {"TrailingCommaInAnArray", "[1,]", false},
    {"CommaAlone", "[,]", false},
    {"OpenArray", "[", false},
    {"OpenObject", "{", false},
    {"OpenKey", R"({"a")", false},
    {"OpenValue", R"({"a":1)", false},
    {"OpenInnerArray", "[[]", false},
    {"WrongCloser", "[}", false},
    {"WrongObjectCloser", "{]", false},
    {"KeyInAnArray", R"(["a":1])", false},
    {"InvalidTokenAsKey", "{x:1}", false},
    {"InvalidTokenAsValue", R"({"a":x})", false},

    {"LinesAndColumnsOfAFault", "{\n  \"a\": 1,\n  \"b\": ,\n}", false},
    {"FaultAtTheStartOfALine", "[1,\n\n]", false},
    {"NewlineTakenBackAfterANumber", "[1\n x]", false},
    {"FaultAtTheEndAfterNewlines", "[\n\n\n", false},
    {"CarriageReturnsDoNotCountAsLines", "[\r\r\rx]", false},

    {"NestedAtTheLimit", nested(2048), true},
    {"NestedOnePastTheLimit", nested(2049), false},
    {"ObjectsNestedAtTheLimit", repeat("{\"a\":", 2047) + "[]" + repeat("}", 2047), true},
    {"ObjectsNestedOnePastTheLimit", repeat("{\"a\":", 2048) + "[]" + repeat("}", 2048), false},
    {"ScalarOnePastTheLimit", repeat("[", 2048) + "1" + repeat("]", 2048), false},
    {"ManyEmptyObjects", "[" + repeat("{},", 10000) + "{}]", true},
    {"ManyZeros", "[" + repeat("0,", 10000) + "0]", true},
    {"LongString", "[\"" + repeat("x\\n\\u00e9", 10000) + "\"]", true},
};

class JsonCheck : public ::testing::TestWithParam<json_case> {};

TEST_P(JsonCheck, GivesJanssonsAnswer) {
    const json_case &c = GetParam();
    answer expected = jansson(c.text);
    // Checks the reference before using it. If Jansson's verdict differs from the row's, the row
    // no longer tests what its name says, and the test stops here with Jansson's answer.
    ASSERT_EQ(expected.accepted, c.accepted) << expected;
    EXPECT_EQ(streaming(c.text), expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonCheck, ::testing::ValuesIn(cases), quendra_test::row_name);

// Every prefix of each short text of the table and every byte of it replaced
// by one that matters to a reader: a fault in every place those texts reach.
TEST(JsonCheckMutations, GiveJanssonsAnswerForEveryCutAndChangedByte) {
    // The length is given because the list begins with a NUL byte, at which a plain C string would
    // end. The others are structural characters, pieces of numbers and escapes, a control
    // character, and two bytes that are not valid UTF-8 by themselves.
    const std::string bytes("\0\"\\\n 0e-.u[]{}:,\x01\xc3\xff", 20);
    for (const json_case &c : cases) {
        const std::string &text = c.text;
        // Each byte adds a cut and a whole set of changed copies, all parsed twice, so the work
        // grows with the square of the length. This leaves out rows such as NestedAtTheLimit with
        // its 4096 bytes.
        if (text.size() > 600)
            continue;
        // Runs one step past the last byte, so that the uncut text is compared too: "{}" gives the
        // empty text, "{" and "{}".
        for (size_t i = 0; i <= text.size(); i++) {
            std::string cut = text.substr(0, i);
            // The row's own verdict does not hold for a cut text, so Jansson is asked afresh each
            // time.
            ASSERT_EQ(streaming(cut), jansson(cut)) << c.name << " cut after " << i << " bytes";
            // The test on i keeps the last round, where no byte is left to replace, from writing
            // past the text's end.
            for (size_t b = 0; i < text.size() && b < bytes.size(); b++) {
                // Starts from the original for every replacement, so that exactly one position is
                // changed at a time.
                std::string changed = text;
                changed[i] = bytes[b];
                // The message gives the byte as a number because many of them cannot be printed.
                // Going through unsigned char shows \xff as 255 even where char is signed.
                ASSERT_EQ(streaming(changed), jansson(changed))
                    << c.name << " with byte " << i << " made "
                    << static_cast<int>(static_cast<unsigned char>(bytes[b]));
            }
        }
    }
}

// Jansson's messages can quote the input, here a value that should not be repeated. Comparing the
// whole message, not just its beginning, proves that nothing of the text follows it.
TEST(JsonCheckFault, CarriesNoPartOfTheText) {
    tools::json_fault fault;
    // 15 is the length of the text in bytes and must change with it.
    ASSERT_FALSE(tools::check_json(R"({"key": s3cr3t})", 15, &fault));
    EXPECT_STREQ(fault.text, "invalid token");
    // Eight characters stand before the unquoted word, so its first letter is the ninth.
    EXPECT_EQ(fault.column, 9);
}

} // namespace
