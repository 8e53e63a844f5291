// The places a new fault action, response kind or sweep kind takes beside
// its row (docs/developing.md names them): each row of the stand-in's tables
// is found in each place, or the test fails naming the place and the row.
#include "faults.h"
#include "holders.h"
#include "recording.h"
#include "response.h"
#include "sweep_plan.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <string.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const completion = "tools/quendra.bash-completion";
const char *const manual = "docs/quendra-standin.1.in";
const char *const guide = "docs/standin.md";

std::string source_file(const std::string &path) {
    std::ifstream in(std::string(QUENDRA_SOURCE_DIR) + "/" + path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The words of the completion's list VARIABLE='...'.
std::vector<std::string> completion_words(const std::string &variable) {
    const std::string text = source_file(completion);
    const std::string head = "\n" + variable + "='";
    const size_t start = text.find(head);
    EXPECT_NE(start, std::string::npos) << completion << " sets no " << variable;
    std::vector<std::string> words;
    if (start == std::string::npos)
        return words;
    std::istringstream list(text.substr(start + head.size(), text.find('\'', start + head.size()) - start - head.size()));
    for (std::string word; list >> word;)
        words.push_back(word);
    return words;
}

bool has(const std::vector<std::string> &words, const std::string &word) {
    for (const std::string &w : words)
        if (w == word)
            return true;
    return false;
}

// Whether a line of `text` matches `pattern` (ECMAScript, whole line).
bool has_line(const std::string &text, const std::string &pattern) {
    const std::regex re(pattern);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, re))
            return true;
    return false;
}

std::string escaped(const std::string &text) { return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// The form of one action as --help and docs/standin.md write it ("delay:MS").
std::string form_of(const standin::fault_kind &k) {
    std::string form = k.name;
    if (k.argument)
        form += std::string(k.default_argument ? "[:" : ":") + k.argument + (k.default_argument ? "]" : "");
    return form;
}

TEST(FaultActionRecipe, EveryActionHasItsManualEntryItsTableRowItsCompletionAndABusCase) {
    const std::string whole = source_file(manual), md = source_file(guide);
    // The --fault entry's list of actions, up to its .RE.
    const size_t entry = whole.find("\n.BI \\-\\-fault ");
    ASSERT_NE(entry, std::string::npos) << manual << " has no --fault entry";
    const std::string page = whole.substr(entry, whole.find("\n.RE", entry) - entry);
    const std::string cases = source_file("tests/tools/standin/testkit_test.cpp");
    const std::vector<std::string> completed = completion_words("_quendra_fault_actions");
    for (size_t i = 0; i < standin::fault_action_count; i++) {
        const standin::fault_kind &k = standin::fault_actions[i];
        const std::string name = k.name;
        // ".B exit", ".BI delay: MS", ".BI restart\fR[\fB: MS\fR]"
        EXPECT_TRUE(has_line(page, R"(\.BI? )" + escaped(name) + R"(([: ].*|\\f.*)?)"))
            << manual << " has no entry for the fault action " << name << " (a .B or .BI line under --fault)";
        EXPECT_TRUE(has_line(md, "\\| `" + escaped(form_of(k)) + "` \\|.*"))
            << guide << "'s table of actions has no row | `" << form_of(k) << "` |";
        if (!k.argument || k.default_argument) {
            EXPECT_TRUE(has(completed, name)) << completion << ": _quendra_fault_actions lacks " << name;
        }
        if (k.argument) {
            EXPECT_TRUE(has(completed, name + ":")) << completion << ": _quendra_fault_actions lacks " << name << ":";
        }
        EXPECT_NE(cases.find("=" + name), std::string::npos)
            << "tests/tools/standin/testkit_test.cpp has no case of a rule =" << name;
    }
    for (const std::string &word : completed) {
        const std::string name = word.substr(0, word.find(':'));
        bool known = false;
        for (size_t i = 0; i < standin::fault_action_count; i++)
            known = known || name == standin::fault_actions[i].name;
        EXPECT_TRUE(known) << completion << ": _quendra_fault_actions offers " << word << ", which is no fault action";
    }
}

// A user reads what a recording may hold in the docs: every member the reader
// takes is in docs/standin.md's table of members and in the manual page's
// --record entry.
TEST(RecordingRecipe, EveryMemberOfARecordingLineIsNamedInTheDocs) {
    const std::string page = source_file(manual), text = source_file(guide);
    const size_t record = page.find("\n.BI \\-\\-record \" FILE\"\n");
    ASSERT_NE(record, std::string::npos) << manual << " has no --record entry";
    const std::string entry = page.substr(record, page.find("\n.TP\n", record + 1) - record);
    std::vector<std::string> members(standin::call_line_members,
                                     standin::call_line_members + standin::call_line_member_count);
    members.push_back(standin::key::left);
    for (const std::string &name : members) {
        EXPECT_TRUE(has_line(text, "\\| [^|]*`" + escaped(name) + "`.*\\|.*\\|") || name == standin::key::left)
            << guide << "'s table of a recording's members has no row naming `" << name << "`";
        EXPECT_TRUE(has_line(entry, "\\.BR? " + escaped(name) + "( .*)?"))
            << manual << "'s --record entry names no member " << name << " (a .B or .BR line)";
    }
    EXPECT_NE(text.find("A line with `left`"), std::string::npos) << guide << " does not say what a `left` line is";
}

// What replay sends is what the recording line gave back: a kind that does
// not come back as itself would be replayed as another.
TEST(ResponseKindRecipe, EveryKindComesBackFromItsRecordingLineAsItself) {
    const standin::call c{standin::find_operation_named("send.get"), ":1.7", "{}", 0};
    for (size_t i = 0; i < standin::response_kind_count; i++) {
        const standin::response_kind_row &row = standin::response_kinds[i];
        SCOPED_TRACE(row.label);
        standin::response sent = standin::response::of(row.kind);
        sent.text = "{\"status\": \"ok\"}";
        sent.name = "com.example.Error.Busy";
        sent.signature = "s";
        sent.values = standin::shared_json(json_pack("[s]", "{}"));
        if (!row.member) // sent by a fault, which the line names
            sent.fault = row.label;
        standin::json_ptr line = standin::recording_line(c, sent, 1500);
        ASSERT_TRUE(line);
        tools::malloc_ptr text(json_dumps(line.get(), JSON_COMPACT));
        standin::recorded_line back;
        std::string why;
        ASSERT_TRUE(standin::parse_recorded_line(text.get(), strlen(text.get()), &back, &why))
            << "response kind " << row.label << ": its recording line " << text.get() << " is refused: " << why;
        EXPECT_EQ(back.got.kind, row.kind) << "response kind " << row.label << " is read back from " << text.get()
                                           << " as " << standin::kind_row(back.got.kind).label
                                           << ": tools/standin/service/response.cpp's row or its reader";
        if (row.kind == standin::response_kind::message) {
            EXPECT_EQ(back.got.signature, sent.signature);
            EXPECT_TRUE(json_equal(back.got.values.get(), sent.values.get()));
        } else if (row.member) {
            EXPECT_EQ(back.got.text, sent.text) << row.label;
        }
    }
}

TEST(SweepKindRecipe, EveryKindHasItsTableRowItsManualWordItsCompletionAndASweepCase) {
    const std::string page = source_file(manual), md = source_file(guide);
    const std::string cases = source_file("tests/tools/standin/sweep_test.cpp");
    const size_t kinds_start = page.find("The fault kinds:"), kinds_end = page.find("Each run gets a verdict:");
    ASSERT_NE(kinds_start, std::string::npos) << manual << " lists no fault kinds (\"The fault kinds:\")";
    const std::string listed = page.substr(kinds_start, kinds_end - kinds_start);
    const std::vector<std::string> completed = completion_words("_quendra_sweep_kinds");
    for (size_t k = 0; k < standin::sweep_kind_count; k++) {
        const std::string name = standin::sweep_kinds[k].name;
        EXPECT_TRUE(has_line(md, "   \\| `" + escaped(name) + "`.*"))
            << guide << "'s table of the sweep's fault kinds has no row | `" << name << "` |";
        EXPECT_TRUE(has_line(listed, "\\.BR? " + escaped(name) + "( .*)?"))
            << manual << " names no fault kind " << name << " under --sweep (\"The fault kinds:\")";
        EXPECT_TRUE(has(completed, name)) << completion << ": _quendra_sweep_kinds lacks " << name;
        EXPECT_NE(cases.find("\"" + name + "\""), std::string::npos)
            << "tests/tools/standin/sweep_test.cpp has no case of the fault kind " << name;
    }
    for (const std::string &word : completed)
        EXPECT_NE(standin::find_kind(word.c_str()), nullptr)
            << completion << ": _quendra_sweep_kinds offers " << word << ", which is no fault kind";
}

} // namespace
