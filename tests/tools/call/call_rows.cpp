// Runs a row of quendra-call's tables: exit status, what is printed, and what
// reached the service.
#include "call_rows.h"

#include <algorithm>
#include <chrono>

namespace call_test {

std::vector<std::string> command(const std::vector<std::string> &args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST_P(CallOutcome, ExitStatusOutputAndWhatWasSent) {
    const CallCase &c = GetParam();
    if (c.answer_member)
        peer().answer(c.answer_member, c.answer);

    // Declared outside the branch so that the bus outlives the run below; it is started only for
    // rows that need a bus without the service.
    PrivateBus empty_bus;
    std::vector<std::string> args = c.args;
    if (c.target == Target::NoService) {
        ASSERT_TRUE(empty_bus.start());
        args.insert(args.begin(), {"--address", empty_bus.address()});
    } else if (c.target == Target::Nowhere) {
        args.insert(args.begin(), {"--address", "unix:path=/nonexistent/quendra-bus"});
    }
    // Set before run_command(), as the program takes its environment from this process, and undone
    // when the test ends.
    ScopedEnv env;
    if (c.target == Target::NoSessionBus) {
        env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
        env.set("XDG_RUNTIME_DIR", nullptr);
    } else if (c.target == Target::RuntimeDirBusGone) {
        env.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
        env.set("XDG_RUNTIME_DIR", "/nonexistent/run");
    } else if (c.target == Target::SessionBusGone) {
        env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus");
    } else if (c.target == Target::SessionBusEmpty) {
        env.set("DBUS_SESSION_BUS_ADDRESS", "");
    } else if (c.target == Target::SystemBusGone) {
        env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system-bus");
    }

    std::string out, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_command(command(args), &out, &err, c.input), c.status) << err;
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    // Only rows with lasting() are timed. The lower bound shows that the program really waited,
    // the upper one that the row's own timeout ended the wait.
    if (c.min_ms > 0) {
        EXPECT_GE(elapsed_ms, c.min_ms);
        EXPECT_LT(elapsed_ms, 10000);
    }
    EXPECT_EQ(out, c.out);
    if (c.err.empty()) {
        EXPECT_EQ(err, "");
    } else {
        // says() leaves out the last line break, so an expected "a\nb" holds one while the real
        // output must hold two. For says_first() this is the only check on what follows the
        // prefix.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'),
                  std::count(c.err.begin(), c.err.end(), '\n') + 1)
            << err;
        if (c.err_is_prefix)
            EXPECT_EQ(err.substr(0, c.err.size()), c.err);
        else
            EXPECT_EQ(err, c.err + "\n");
    }

    auto calls = peer().received();
    // Checked for every target: a row that aims at another bus also proves that no call strayed to
    // the peer. It must be an ASSERT, as the loop indexes c.sent by the calls received.
    ASSERT_EQ(calls.size(), c.sent.size());
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].has_interface, c.sent[i].interface != nullptr);
        // A null interface stands for a call without one; it is replaced by "" because a string
        // cannot be compared with a null pointer.
        EXPECT_EQ(calls[i].interface, c.sent[i].interface ? c.sent[i].interface : "");
        EXPECT_EQ(calls[i].member, c.sent[i].member);
        EXPECT_EQ(calls[i].path, "/com/zelvo/Quendra");
        EXPECT_EQ(calls[i].destination, "com.zelvo.Quendra");
        EXPECT_EQ(calls[i].argument, c.sent[i].argument);
    }
}

} // namespace call_test
