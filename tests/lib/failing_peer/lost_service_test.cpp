// The service or the whole bus goes away while calls wait: every call ends in
// null with one line, nothing is left behind, and once a service owns the name
// again the caller's connection works as before.
#include "fault_support.h"

#include <quendra.h>

#include <signal.h>
#include <sys/wait.h>

using namespace quendra_test;

namespace {

const char *const ok_reply = "{\"status\": \"ok\"}";

enum class Loss { PeerLeaves, ProcessKilled };
enum class Mode { Blocking, NonBlocking };

struct LossCase {
    const char *name;
    Loss loss;
    Mode mode;
};
void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }

const LossCase losses[] = {
    {"PeerLeavesDuringBlockingCall", Loss::PeerLeaves, Mode::Blocking},
    {"PeerLeavesDuringNonBlockingCall", Loss::PeerLeaves, Mode::NonBlocking},
    {"ProcessKilledDuringBlockingCall", Loss::ProcessKilled, Mode::Blocking},
    {"ProcessKilledDuringNonBlockingCall", Loss::ProcessKilled, Mode::NonBlocking},
};

// A stopped child ignores SIGTERM until it is continued: end it with SIGKILL.
struct KillOnExit {
    ChildProcess &child;
    ~KillOnExit() { child.stop(SIGKILL); }
};

class ServiceLost : public QuendraTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(ServiceLost, WhileACallWaitsGivesNullAndOneLineAndTheConnectionWorksAgain) {
    const LossCase &c = GetParam();
    const std::string &address = test_bus().address();
    ChildProcess service;
    KillOnExit reaper{service};
    CallMonitor monitor;
    if (c.loss == Loss::ProcessKilled) {
        peer().stop(); // the child owns the name instead
        ASSERT_TRUE(service.start({QUENDRA_TEST_PEER_PROGRAM, "--address", address}));
        // Stopped, it cannot answer: the call is still waiting when the kill comes.
        ASSERT_EQ(kill(service.pid(), SIGSTOP), 0);
        // kill() returns before the stop takes effect; the stop is reported by waitpid().
        int status = 0;
        ASSERT_EQ(waitpid(service.pid(), &status, WUNTRACED), service.pid());
        ASSERT_TRUE(WIFSTOPPED(status));
        ASSERT_TRUE(monitor.start(address, "GetDeviceInfo"));
    } else {
        peer().answer("GetDeviceInfo", {Answer::Silent, "", ""});
    }
    auto wait_until_routed = [&] {
        if (c.loss == Loss::ProcessKilled)
            return process_until(monitor.bus(), [&] { return monitor.seen() > 0; });
        return peer().wait_for_calls(1);
    };
    auto lose_service = [&] {
        if (c.loss == Loss::ProcessKilled)
            EXPECT_EQ(service.stop(SIGKILL), 128 + SIGKILL);
        else
            peer().stop();
    };

    if (c.mode == Mode::Blocking) {
        BlockingCall call(bus, "com.zelvo.Quendra", "GetDeviceInfo", "{}");
        ASSERT_TRUE(wait_until_routed());
        lose_service();
        char *reply = call.result();
        EXPECT_EQ(reply, nullptr);
        g_free(reply);
        expect_one_line(G_LOG_LEVEL_WARNING,
                        "Failed to call dbus method com.zelvo.Quendra/GetDeviceInfo (-110). Error: "
                        "org.freedesktop.DBus.Error.NoReply : Message recipient disconnected from "
                        "message bus without replying ");
    } else {
        ReplyRecorder slot;
        ASSERT_GE(template_async(bus, "{}", "com.zelvo.Quendra", "GetDeviceInfo", record_reply, &slot), 0);
        ASSERT_TRUE(wait_until_routed());
        lose_service();
        ASSERT_TRUE(process_until(bus, [&] { return slot.count() > 0; }));
        EXPECT_EQ(slot.count(), 1u);
        EXPECT_FALSE(slot.last().has_text);
        expect_one_line(user_level, "Call failed: Message recipient disconnected from message bus "
                                    "without replying (org.freedesktop.DBus.Error.NoReply)");
    }

    ASSERT_TRUE(peer().start(address));
    peer().reset();
    log.clear();
    char *reply = com_zelvo_Quendra_DeviceInfo_Get(bus, "{}");
    EXPECT_STREQ(reply, ok_reply);
    g_free(reply);
    ReplyRecorder slot;
    ASSERT_GE(com_zelvo_Quendra_Send_Set_async(bus, "{}", record_reply, &slot), 0);
    ASSERT_TRUE(process_until(bus, [&] { return slot.count() > 0; }));
    EXPECT_EQ(slot.last().text, ok_reply);
    expect_no_lines();
}

INSTANTIATE_TEST_SUITE_P(Ways, ServiceLost, ::testing::ValuesIn(losses), row_name);

// The dbus-daemon itself dies: a bus of the test's own, so that the binary's
// shared bus survives. The peer on it answers nothing.
class DaemonLost : public QuendraTest {
protected:
    static constexpr unsigned pending = 100;

    void SetUp() override {
        QuendraTest::SetUp();
        ASSERT_TRUE(own_bus.start());
        ASSERT_TRUE(own_peer.start(own_bus.address()));
        own_peer.answer("GetDeviceInfo", {Answer::Silent, "", ""});
        own_peer.answer("Set", {Answer::Silent, "", ""});
        caller = connect_to(own_bus.address());
        ASSERT_TRUE(caller);
    }
    void TearDown() override {
        caller.reset();
        own_peer.stop();
        own_bus.stop();
        QuendraTest::TearDown();
    }

    // Queues `pending` calls, alternating the generic and a named entry point,
    // and waits until the peer has them all.
    void queue_calls(ReplyRecorder *slots) {
        for (unsigned i = 0; i < pending; i++) {
            int r = i % 2 ? com_zelvo_Quendra_Recv_Set_async(caller.get(), "{}", record_reply, &slots[i])
                          : template_async(caller.get(), "{}", "com.zelvo.Quendra", "GetDeviceInfo",
                                           record_reply, &slots[i]);
            ASSERT_GE(r, 0) << "call " << i;
        }
        ASSERT_TRUE(own_peer.wait_for_calls(pending));
    }

    PrivateBus own_bus;
    TestPeer own_peer;
    BusPtr caller;
};

TEST_F(DaemonLost, BlockingCallsGiveNullWithOneLine) {
    {
        BlockingCall call(caller.get(), "com.zelvo.Quendra", "GetDeviceInfo", "{}");
        ASSERT_TRUE(own_peer.wait_for_calls(1));
        own_bus.kill_daemon();
        char *reply = call.result();
        EXPECT_EQ(reply, nullptr);
        g_free(reply);
    }
    expect_one_line(G_LOG_LEVEL_WARNING,
                    "Failed to call dbus method com.zelvo.Quendra/GetDeviceInfo (-104). Error: "
                    "org.freedesktop.DBus.Error.Disconnected : Connection reset by peer ");

    // Later calls on the dead connection fail at once, each with its line.
    log.clear();
    EXPECT_EQ(com_zelvo_Quendra_Recv_Get(caller.get(), "{}"), nullptr);
    expect_one_line(G_LOG_LEVEL_WARNING,
                    "Failed to call dbus method com.zelvo.Quendra.Netrecv/Get (-107). Error: "
                    "System.Error.ENOTCONN : Transport endpoint is not connected ");
    log.clear();
    ReplyRecorder slot;
    EXPECT_LT(com_zelvo_Quendra_Send_Set_async(caller.get(), "{}", record_reply, &slot), 0);
    expect_one_line(user_level, "Failed to perform sd_bus_call_method_async.");
    EXPECT_EQ(slot.count(), 0u);
}

TEST_F(DaemonLost, PendingNonBlockingCallsEachGetNullOnceTheConnectionIsProcessed) {
    ReplyRecorder slots[pending];
    ASSERT_NO_FATAL_FAILURE(queue_calls(slots));
    own_bus.kill_daemon();
    for (const auto &s : slots)
        ASSERT_EQ(s.count(), 0u) << "a callback ran before the connection was processed";

    auto all_answered = [&] {
        for (const auto &s : slots)
            if (s.count() == 0)
                return false;
        return true;
    };
    ASSERT_TRUE(process_until(caller.get(), all_answered));
    // Whatever is left to dispatch must not call anyone a second time.
    while (sd_bus_process(caller.get(), nullptr) > 0) {
    }
    for (unsigned i = 0; i < pending; i++) {
        EXPECT_EQ(slots[i].count(), 1u) << "call " << i;
        EXPECT_FALSE(slots[i].last().has_text) << "call " << i;
    }
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), pending);
    for (const auto &line : lines) {
        EXPECT_EQ(line.level, user_level);
        EXPECT_EQ(line.message, "Call failed: Connection terminated (org.freedesktop.DBus.Error.NoReply)");
    }
}

TEST_F(DaemonLost, ADeadConnectionFreedWithCallsPendingCallsNobodyBack) {
    ReplyRecorder slots[pending];
    ASSERT_NO_FATAL_FAILURE(queue_calls(slots));
    own_bus.kill_daemon();
    // The records go with the connection; the leak checkers of CI see any left.
    caller.reset();
    for (const auto &s : slots)
        EXPECT_EQ(s.count(), 0u);
    expect_no_lines();
}

} // namespace
