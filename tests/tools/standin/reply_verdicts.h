// Replies a source passes on without building them, and the verdict
// --verbose gives each by the convention the library reads: a success is
// "status": "ok" and no "error".
#pragma once

#include <ostream>

namespace quendra_test {

struct ReplyVerdict {
    const char *name;
    const char *reply;
    const char *verdict; // the --verbose line's word after the caller
};
inline void PrintTo(const ReplyVerdict &row, std::ostream *os) { *os << row.name; }

const ReplyVerdict reply_verdicts[] = {
    {"StatusOk", R"({"status": "ok", "receivers": []})", "ok"},
    {"NoStatus", R"({"receivers": []})", "error"},
    {"AnotherStatus", R"({"status": "busy"})", "error"},
    {"StatusNotAString", R"({"status": true})", "error"},
    {"StatusOkBesideAnError", R"({"status": "ok", "error": "gone"})", "error"},
    {"NotAnObject", R"(["status", "ok"])", "error"},
    {"NotJson", "status: ok", "error"},
};

} // namespace quendra_test
