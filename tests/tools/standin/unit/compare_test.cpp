// The JSON values --compare walks: JSON Pointers as --compare prints them and
// --ignore reads them back, and every place where two values differ.
#include "holders.h"
#include "json_compare.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quendra_test::row_name;

namespace {

struct Pointer {
    const char *name;
    standin::json_path path;
    const char *text;
};
void PrintTo(const Pointer &row, std::ostream *os) { *os << row.name; }

const Pointer pointers[] = {
    {"TheWholeValue", {}, ""},
    {"Plain", {"info", "0", "name"}, "/info/0/name"},
    {"AnEmptyName", {""}, "/"},
    {"TildeAndSlash", {"a~b/c"}, "/a~0b~1c"},
    {"TheEscapeSpelledOut", {"~u{41}"}, "/~0u{41}"},
    {"ABlankAndOtherLetters", {"r\xc3\xa9sum\xc3\xa9 2"}, "/r\xc3\xa9sum\xc3\xa9 2"},
    {"AnEscape", {"a\x1b[2Jb"}, "/a~u{1B}[2Jb"},
    {"ANewlineAndATab", {"a\nb\tc"}, "/a~u{A}b~u{9}c"},
    {"Delete", {"\x7f"}, "/~u{7F}"},
    {"AC1Control", {"\xc2\x85"}, "/~u{85}"},
    {"ABidirectionalOverride", {"x\xe2\x80\xaey"}, "/x~u{202E}y"},
    {"AnIsolate", {"\xe2\x81\xa6"}, "/~u{2066}"},
    {"ARightToLeftMark", {"\xe2\x80\x8f"}, "/~u{200F}"},
    {"ALineSeparator", {"a\xe2\x80\xa8" "b"}, "/a~u{2028}b"},
};

class JsonPointer : public ::testing::TestWithParam<Pointer> {};

TEST_P(JsonPointer, IsPrintedSafeForATerminalAndReadBack) {
    EXPECT_EQ(standin::json_pointer_text(GetParam().path), GetParam().text);
    standin::json_path read;
    std::string why;
    ASSERT_TRUE(standin::parse_json_pointer(GetParam().text, &read, &why)) << why;
    EXPECT_EQ(read, GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Paths, JsonPointer, ::testing::ValuesIn(pointers), row_name);

struct Refused {
    const char *name;
    const char *text;
};
void PrintTo(const Refused &row, std::ostream *os) { *os << row.name; }

const Refused refused[] = {
    {"NoSlashFirst", "a"},         {"ATildeAlone", "/a~"},         {"ATildeAndAnotherDigit", "/a~2"},
    {"NoBraces", "/a~u1B"},        {"NoClosingBrace", "/a~u{1B"},  {"NoDigits", "/a~u{}"},
    {"NotHex", "/a~u{1G}"},        {"TooManyDigits", "/~u{0000041}"}, {"ASurrogate", "/~u{DC00}"},
    {"PastUnicode", "/~u{110000}"}, {"Nul", "/~u{0}"},
};

class BadJsonPointer : public ::testing::TestWithParam<Refused> {};

TEST_P(BadJsonPointer, IsRefusedSayingWhatIsWrong) {
    standin::json_path read;
    std::string why;
    EXPECT_FALSE(standin::parse_json_pointer(GetParam().text, &read, &why));
    EXPECT_NE(why, "");
}

INSTANTIATE_TEST_SUITE_P(Paths, BadJsonPointer, ::testing::ValuesIn(refused), row_name);

tools::json_ptr parsed(const char *text) { return tools::json_ptr(json_loads(text, JSON_DECODE_ANY, nullptr)); }

// Each difference as "POINTER: LEFT, RIGHT".
std::vector<std::string> shown(const std::vector<standin::json_difference> &found) {
    std::vector<std::string> lines;
    for (const standin::json_difference &d : found)
        lines.push_back(standin::json_pointer_text(d.path) + ": " + standin::json_shown(d.left) + ", " +
                        standin::json_shown(d.right));
    return lines;
}

TEST(JsonDifferences, AreAllFoundInTheWalksOrderAndCountedPastTheMost) {
    tools::json_ptr left = parsed(R"({"a": 1, "b": [1, 2, 3], "c": {"d": true}, "same": "x"})");
    tools::json_ptr right = parsed(R"({"e": null, "b": [1, 5], "a": 1.0, "c": {"d": false}, "same": "x"})");
    std::vector<standin::json_difference> found;
    EXPECT_EQ(standin::json_differences(left.get(), right.get(), {}, 10, &found), 5u);
    EXPECT_EQ(shown(found), (std::vector<std::string>{"/a: 1, 1.0", "/b/1: 2, 5", "/b/2: 3, nothing",
                                                      "/c/d: true, false", "/e: nothing, null"}));
    found.clear();
    EXPECT_EQ(standin::json_differences(left.get(), right.get(), {}, 2, &found), 5u);
    EXPECT_EQ(shown(found), (std::vector<std::string>{"/a: 1, 1.0", "/b/1: 2, 5"}));
    found.clear();
    EXPECT_EQ(standin::json_differences(left.get(), right.get(), {{"b"}, {"c", "d"}}, 10, &found), 2u);
    EXPECT_EQ(shown(found), (std::vector<std::string>{"/a: 1, 1.0", "/e: nothing, null"}));
    found.clear();
    EXPECT_EQ(standin::json_differences(left.get(), left.get(), {}, 10, &found), 0u);
    EXPECT_TRUE(found.empty());
}

TEST(JsonShown, CutsALongValueAtAWholeCharacter) {
    EXPECT_EQ(standin::json_shown(nullptr), "nothing");
    tools::json_ptr fits(json_string(std::string(198, 'x').c_str()));
    EXPECT_EQ(standin::json_shown(fits.get()), '"' + std::string(198, 'x') + '"');
    // The quote and 198 bytes, then a character of two bytes across the cut.
    tools::json_ptr across(json_string((std::string(198, 'x') + "\xc3\xa9").c_str()));
    EXPECT_EQ(standin::json_shown(across.get()), '"' + std::string(198, 'x') + "...");
}

} // namespace
