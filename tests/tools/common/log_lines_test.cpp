// quendra-call's exit status rests on the D-Bus error name and message it
// reads back from the library's line for a failed call: read from the lines the library
// really logs, blocking and not, whatever the error's message holds.
#include "fixture.h"
#include "log_lines.h"

#include <quendra.h>

using namespace quendra_test;

namespace {

using LogLines = QuendraTest;

std::string name_in(const std::string &line) {
    char name[256];
    const char *message;
    size_t length;
    quendra_log::read_error(line.c_str(), name, sizeof name, &message, &length);
    return name;
}

std::string message_in(const std::string &line) {
    char name[256];
    const char *message;
    size_t length;
    quendra_log::read_error(line.c_str(), name, sizeof name, &message, &length);
    return std::string(message, length);
}

// The line of the one call made, blocking or not.
std::string line_of_call(sd_bus *bus, LogCapture &log, bool async) {
    log.clear();
    if (async) {
        ReplyRecorder replies;
        if (template_async(bus, "{}", "com.zelvo.Quendra.Netsend", "Get", record_reply,
                           &replies) < 0 ||
            !process_until(bus, [&] { return replies.count() == 1; }))
            return "(no reply)";
    } else if (char *reply = com_zelvo_Quendra_Send_Get(bus, "{}")) {
        g_free(reply);
        return "(a reply)";
    }
    auto lines = log.lines();
    return lines.size() == 1 ? lines[0].message : "(not one line)";
}

TEST_F(LogLines, TheErrorNameReadsBackFromTheLibrarysOwnLines) {
    // Messages that imitate both forms' separators.
    const char *messages[] = {"try later", "", "a (b) . Error: c : d (e)", "x) (y"};
    for (const char *name :
         {"com.zelvo.Quendra.Error.Busy", "org.freedesktop.DBus.Error.AccessDenied"})
        for (const char *message : messages)
            for (bool async : {false, true}) {
                SCOPED_TRACE(std::string(name) + " / " + message + (async ? " / async" : ""));
                peer().answer("Get", Answer{Answer::Error, name, message});
                const std::string line = line_of_call(bus, log, async);
                EXPECT_EQ(name_in(line), name) << line;
                EXPECT_EQ(message_in(line), message) << line;
            }
}

TEST_F(LogLines, OtherLinesGiveNoName) {
    for (const char *line : {"Failed to read dbus reply", "Call failed: no name", "",
                             "Failed to call dbus method a/b (-5). Error: X"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(name_in(line), "");
        EXPECT_EQ(message_in(line), "");
    }
}

} // namespace
