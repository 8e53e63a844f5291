// quendra-call's tests, in one file an area (options, batch, remote, output),
// share this: the program, a row of a table of runs with its named fields, and
// the temporary files that stand for standard input and output. call_rows.cpp
// runs the rows.
#pragma once

#include "fixture.h"

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace call_test {

using namespace quendra_test;

inline const std::string program = QUENDRA_CALL_PROGRAM;

// quendra-call with `args`.
std::vector<std::string> command(const std::vector<std::string> &args);

enum class Target {
    Peer,      // the fixture's bus, where the test peer owns the name
    NoService, // a bus on which nobody owns the name
    Nowhere,   // an address with no bus behind it
    NoSessionBus,     // neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set
    RuntimeDirBusGone, // no DBUS_SESSION_BUS_ADDRESS, and no bus in XDG_RUNTIME_DIR
    SessionBusGone,   // DBUS_SESSION_BUS_ADDRESS names no bus
    SessionBusEmpty,  // DBUS_SESSION_BUS_ADDRESS is set but empty
    SystemBusGone,    // DBUS_SYSTEM_BUS_ADDRESS names no bus
};

struct Sent {
    const char *interface; // null: the call carries none
    const char *member;
    std::string argument;
};

inline Answer text(const std::string &t) { return Answer{Answer::Text, t, ""}; }
inline Answer error(const std::string &name, const std::string &message) {
    return Answer{Answer::Error, name, message};
}
inline Answer kind(Answer::Kind k) { return Answer{k, "", ""}; }
inline const Answer ok = text(R"({"status": "ok"})");
inline const std::string ok_line = "{\"status\": \"ok\"}\n";

constexpr const char *netsend = "com.zelvo.Quendra.Netsend";
constexpr const char *netrecv = "com.zelvo.Quendra.Netrecv";

// One run of quendra-call and what must come of it. A row says only what
// differs from a run on the fixture's bus that reads no input, exits 0, and
// prints and sends nothing:
//   CallCase("Name", {args...}).answering("Get", text("...")).exits(1).prints("...")
struct CallCase {
    CallCase(const char *name, std::vector<std::string> args) : name(name), args(std::move(args)) {}

    // Standard input.
    CallCase &reading(std::string text) { input = std::move(text); return *this; }
    // The peer answers `member` with `with`.
    CallCase &answering(const char *member, Answer with) {
        answer_member = member;
        answer = std::move(with);
        return *this;
    }
    CallCase &exits(int code) { status = code; return *this; }
    // The whole standard output.
    CallCase &prints(std::string text) { out = std::move(text); return *this; }
    // The whole standard error, its last line break left out.
    CallCase &says(std::string text) { err = std::move(text); return *this; }
    // Standard error starts with `start` and holds no more lines than it.
    CallCase &says_first(std::string start) {
        err = std::move(start);
        err_is_prefix = true;
        return *this;
    }
    // Exits 64 and says `text`, printing and sending nothing.
    CallCase &usage_error(std::string text) { return exits(64).says(std::move(text)); }
    // Exits 64, standard error starting with `start`.
    CallCase &usage_error_starting(std::string start) {
        return exits(64).says_first(std::move(start));
    }
    // What reaches the service, in order.
    CallCase &sends(std::vector<Sent> calls) { sent = std::move(calls); return *this; }
    CallCase &on(Target where) { target = where; return *this; }
    // A timeout, as a behaviour: the run lasts at least `ms`, and well under
    // the 25 s default.
    CallCase &lasting(int ms) { min_ms = ms; return *this; }

    const char *name;
    std::vector<std::string> args;
    std::string input;
    const char *answer_member = nullptr;
    Answer answer = ok;
    int status = 0;
    std::string out;
    std::string err; // empty: nothing on standard error
    bool err_is_prefix = false;
    std::vector<Sent> sent; // empty: nothing may reach the service
    Target target = Target::Peer;
    int min_ms = 0;
};

inline void PrintTo(const CallCase &c, std::ostream *os) { *os << c.name; }

// Runs a row: INSTANTIATE_TEST_SUITE_P(Group, CallOutcome, ValuesIn(rows), row_name).
class CallOutcome : public QuendraTest, public ::testing::WithParamInterface<CallCase> {};

using CallTest = QuendraTest;

// A temporary file, already unlinked, open for reading and writing.
inline int temporary_file() {
    char path[] = "/tmp/quendra-call-test-XXXXXX";
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd >= 0)
        unlink(path);
    return fd;
}

// D-Bus's maximum message size, the protocol's limit.
constexpr off_t dbus_max_message = 128L * 1024 * 1024;

// Standard input from a file of `size` NUL bytes (sparse: it costs no disk)
// followed by `tail`; after the run, how much of it was read.
struct SparseInput {
    SparseInput(off_t size, const std::string &tail) : fd(temporary_file()) {
        if (fd >= 0 && (ftruncate(fd, size) < 0 ||
                        pwrite(fd, tail.data(), tail.size(), size) !=
                            static_cast<ssize_t>(tail.size()))) {
            close(fd);
            fd = -1;
        }
    }
    ~SparseInput() {
        if (fd >= 0)
            close(fd);
    }
    off_t consumed() const { return lseek(fd, 0, SEEK_CUR); } // the child shared the offset
    int fd;
};

} // namespace call_test
