// A null connection, request or callback is the caller's programming error:
// one critical line naming the function and the expression, a defined result,
// nothing sent. Built twice: against the library as is and against a copy
// compiled with G_DISABLE_CHECKS.
#include "fixture.h"

#include <quendra.h>

#include <errno.h>

using namespace quendra_test;

namespace {

void never_called(const char *, void *) { ADD_FAILURE() << "callback ran"; }

struct PreconditionCase {
    const char *name;
    // True when the result is the documented one.
    bool (*call)(sd_bus *bus);
    const char *line;
};
// gtest would print a row byte by byte, padding included.
void PrintTo(const PreconditionCase &row, std::ostream *os) { *os << row.name; }

const PreconditionCase cases[] = {
    {"TemplateNullBus", [](sd_bus *) { return quendra_template(nullptr, "{}", "a.b", "C") == nullptr; },
     "template: assertion 'bus != nullptr' failed"},
    {"TemplateNullRequest", [](sd_bus *b) { return quendra_template(b, nullptr, "a.b", "C") == nullptr; },
     "template: assertion 'json_message != nullptr' failed"},
    {"TemplateBothNullChecksBusFirst",
     [](sd_bus *) { return quendra_template(nullptr, nullptr, "a.b", "C") == nullptr; },
     "template: assertion 'bus != nullptr' failed"},
    {"NamedOperationNullRequest", [](sd_bus *b) { return com_zelvo_Quendra_Send_Get(b, nullptr) == nullptr; },
     "template: assertion 'json_message != nullptr' failed"},
    {"AsyncNullBus",
     [](sd_bus *) { return template_async(nullptr, "{}", "a.b", "C", never_called, nullptr) == -EINVAL; },
     "template_async: assertion 'bus != nullptr' failed"},
    {"AsyncNullRequest",
     [](sd_bus *b) { return template_async(b, nullptr, "a.b", "C", never_called, nullptr) == -EINVAL; },
     "template_async: assertion 'json_message != nullptr' failed"},
    {"AsyncNullCallback",
     [](sd_bus *b) { return template_async(b, "{}", "a.b", "C", nullptr, nullptr) == -EINVAL; },
     "template_async: assertion 'callback != nullptr' failed"},
    // The request text is checked before the callback.
    {"AsyncNullRequestAndCallbackChecksTheRequestFirst",
     [](sd_bus *b) { return template_async(b, nullptr, "a.b", "C", nullptr, nullptr) == -EINVAL; },
     "template_async: assertion 'json_message != nullptr' failed"},
    {"NamedAsyncNullCallback",
     [](sd_bus *b) { return com_zelvo_Quendra_Recv_Set_async(b, "{}", nullptr, nullptr) == -EINVAL; },
     "template_async: assertion 'callback != nullptr' failed"},
};

class Precondition : public QuendraTest, public ::testing::WithParamInterface<PreconditionCase> {};

TEST_P(Precondition, LogsOneCriticalLineAndSendsNothing) {
    EXPECT_TRUE(GetParam().call(bus));
    expect_one_line(G_LOG_LEVEL_CRITICAL, GetParam().line);
    // Anything queued would go out with this flush and reach the peer first.
    char *reply = com_zelvo_Quendra_DeviceInfo_Get(bus, "{}");
    g_free(reply);
    auto calls = peer().received();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "GetDeviceInfo");
    ASSERT_GE(sd_bus_process(bus, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Violations, Precondition, ::testing::ValuesIn(cases), row_name);

} // namespace
