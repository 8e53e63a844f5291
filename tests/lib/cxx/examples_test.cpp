// The programs under examples/, run against the test peer on the private bus
// (the shared main points DBUS_SESSION_BUS_ADDRESS at it).
#include "fixture.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace quendra_test;

namespace {

// Runs the example programs as separate processes against the test peer and checks exit status,
// output and the calls that arrived. The peer's answer is set, or the peer stopped, before a
// program starts; the program's stdout and stderr are then compared with what its row predicts.
// Calls and output lines are compared without regard to order.
struct Example {
    const char *name;
    const char *path;
    std::vector<std::string> calls; // "interface member", in any order
    std::vector<std::string> labels; // one per call, naming it in the output ("" for none)
};
void PrintTo(const Example &row, std::ostream *os) { *os << row.name; }

// Same form as the strings built from the peer's records: interface, one blank, member.
const char *const netsend = "com.zelvo.Quendra.Netsend Set";
const char *const netrecv = "com.zelvo.Quendra.Netrecv Set";

const Example examples[] = {
    {"get_status", QUENDRA_EXAMPLE_GET_STATUS, {"com.zelvo.Quendra.Netrecv GetStatus"}, {""}},
    {"set_async", QUENDRA_EXAMPLE_SET_ASYNC, {netsend, netrecv}, {"Netsend.Set", "Netrecv.Set"}},
    {"set_async_cxx", QUENDRA_EXAMPLE_SET_ASYNC_CXX, {netsend, netrecv}, {"Netsend.Set", "Netrecv.Set"}},
};

std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A newline ends a line, so "b\na\n" gives "a" and "b" with no empty third entry; a last line
    // without a newline is added after the loop.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// "label: text", or the text alone without a label.
std::vector<std::string> labelled(const std::vector<std::string> &labels, const std::string &text) {
    std::vector<std::string> lines;
    // With the label "Netsend.Set" the line is "Netsend.Set: " and the text; an empty label leaves
    // the text alone. One line is expected per label.
    for (const auto &label : labels)
        lines.push_back(label.empty() ? text : label + ": " + text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class ExampleRun : public QuendraTest, public ::testing::WithParamInterface<Example> {
protected:
    int run(std::string *out, std::string *err) { return run_command({GetParam().path}, out, err); }
};

TEST_P(ExampleRun, PrintsEachReplyAndSucceedsWhenTheServiceSaysOk) {
    const Example &e = GetParam();
    const std::string reply = "{\"status\": \"ok\", \"id\": \"x-1\"}";
    peer().answer("Set", {Answer::Text, reply, ""});
    // Both members get the answer because the rows differ in which one they call: get_status uses
    // GetStatus, the others Set.
    peer().answer("GetStatus", {Answer::Text, reply, ""});
    std::string out, err;
    ASSERT_EQ(run(&out, &err), 0) << err;
    EXPECT_EQ(sorted_lines(out), labelled(e.labels, reply));

    std::vector<std::string> calls;
    for (const auto &c : peer().received())
        calls.push_back(c.interface + " " + c.member);
    std::sort(calls.begin(), calls.end());
    std::vector<std::string> expected = e.calls;
    std::sort(expected.begin(), expected.end());
    // Comparing whole sorted lists also catches a missing, repeated or additional call.
    EXPECT_EQ(calls, expected);
}

TEST_P(ExampleRun, ReportsTheServicesExplanationAndFails) {
    const Example &e = GetParam();
    const std::string reply = "{\"error\": \"device is owned by :1.7\"}";
    peer().answer("Set", {Answer::Text, reply, ""});
    peer().answer("GetStatus", {Answer::Text, reply, ""});
    std::string out, err;
    EXPECT_EQ(run(&out, &err), 1);
    for (const auto &label : e.labels) {
        // For a labelled call this is "Netsend.Set failed: device is owned by :1.7", without the
        // colon after the label that the success output has. The newline makes sure that nothing
        // follows the explanation.
        const std::string line = (label.empty() ? "" : label + " ") + "failed: device is owned by :1.7\n";
        EXPECT_NE(err.find(line), std::string::npos) << err;
    }
}

// Without a service there is no reply to take an explanation from, so the programs print a fixed
// text instead. Counting it shows that a program with two calls reports both and does not stop at
// the first.
TEST_P(ExampleRun, ReportsEachCallFailedWithoutTheService) {
    peer().stop();
    std::string out, err;
    EXPECT_EQ(run(&out, &err), 1);
    size_t reported = 0;
    // Moving on by one character is enough to get past a match, since the searched text cannot
    // overlap itself.
    for (size_t at = 0; (at = err.find("failed: no explanation\n", at)) != std::string::npos; at++)
        reported++;
    EXPECT_EQ(reported, GetParam().labels.size()) << err;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleRun, ::testing::ValuesIn(examples), row_name);

} // namespace
