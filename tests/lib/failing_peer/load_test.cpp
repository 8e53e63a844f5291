// Load at the edges of what the bus takes: many calls pending at once, a huge
// reply, and a request over the bus's message limit.
#include "fault_support.h"

#include <quendra.h>

#include <vector>

using namespace quendra_test;

namespace {

TEST_F(QuendraTest, TenThousandPendingCallsEachCallBackOnceWithTheirOwnUserData) {
    constexpr unsigned count = 10000;
    // Each member answers its own text, so a reply delivered to the wrong call shows.
    const char *const members[] = {"Set", "Get", "Remove", "GetStatus"};
    for (const char *member : members)
        peer().answer(member, {Answer::Text, std::string("{\"status\": \"ok\", \"member\": \"") + member + "\"}", ""});

    std::vector<ReplyRecorder> slots(count);
    for (unsigned i = 0; i < count; i++) {
        int r = template_async(bus, "{}", "com.zelvo.Quendra.Netsend", members[i % 4], record_reply, &slots[i]);
        ASSERT_GE(r, 0) << "call " << i;
    }
    // Nothing is dispatched before the caller processes the connection.
    for (const auto &s : slots)
        ASSERT_EQ(s.count(), 0u);

    unsigned answered = 0;
    auto all_answered = [&] {
        while (answered < count && slots[answered].count() > 0)
            answered++;
        return answered == count;
    };
    ASSERT_TRUE(process_until(bus, all_answered, 120000)) << answered << " answered";
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    for (unsigned i = 0; i < count; i++) {
        ASSERT_EQ(slots[i].count(), 1u) << "call " << i;
        ASSERT_EQ(slots[i].last().text,
                  std::string("{\"status\": \"ok\", \"member\": \"") + members[i % 4] + "\"}")
            << "call " << i;
    }
    EXPECT_EQ(peer().received().size(), count);
    expect_no_lines();
}

// 16 MiB of JSON with varied, multi-byte content, so that a cut or a shifted
// copy does not compare equal.
std::string huge_reply() {
    constexpr size_t size = 16u << 20;
    std::string text = "{\"status\": \"ok\", \"data\": \"";
    const char *const pieces[] = {"abc", "\xC3\xA4", "0123456789", "\xE2\x98\x95", "\xF0\x9F\x8E\xB5"};
    for (unsigned i = 0; text.size() < size - 8; i++)
        text += pieces[i % 5];
    text += "\"}";
    return text;
}

class HugeReply : public QuendraTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HugeReply, ComesBackWhole) {
    const std::string reply = huge_reply();
    ASSERT_GE(reply.size(), (16u << 20) - 8);
    peer().answer("GetDeviceInfo", {Answer::Text, reply, ""});
    std::string got;
    if (GetParam()) {
        ReplyRecorder slot;
        ASSERT_GE(template_async(bus, "{}", "com.zelvo.Quendra", "GetDeviceInfo", record_reply, &slot), 0);
        ASSERT_TRUE(process_until(bus, [&] { return slot.count() > 0; }, 60000));
        EXPECT_EQ(slot.count(), 1u);
        got = slot.last().text;
    } else {
        char *text = com_zelvo_Quendra_DeviceInfo_Get(bus, "{}");
        ASSERT_NE(text, nullptr);
        got = text;
        g_free(text);
    }
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply);
    expect_no_lines();
}

INSTANTIATE_TEST_SUITE_P(Paths, HugeReply, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "NonBlocking" : "Blocking"; });

// The daemon drops a connection that sends a message over its limit; the
// caller loses that connection, but gets a clear answer and a new one works.
class OversizeRequest : public QuendraTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OversizeRequest, FailsWithOneLineAndANewConnectionWorks) {
    const std::string request(PrivateBus::max_message_size + 1024, 'x');
    if (GetParam()) {
        ReplyRecorder slot;
        // Queued: what the socket does not take at once is written while processing.
        ASSERT_GE(template_async(bus, request.c_str(), "com.zelvo.Quendra.Netsend", "Set", record_reply, &slot), 0);
        ASSERT_TRUE(process_until(bus, [&] { return slot.count() > 0; }, 60000));
        EXPECT_EQ(slot.count(), 1u);
        EXPECT_FALSE(slot.last().has_text);
        expect_one_line(user_level, "Call failed: Connection terminated (org.freedesktop.DBus.Error.NoReply)");
    } else {
        EXPECT_EQ(com_zelvo_Quendra_Send_Set(bus, request.c_str()), nullptr);
        expect_one_line(G_LOG_LEVEL_WARNING,
                        "Failed to call dbus method com.zelvo.Quendra.Netsend/Set (-104). Error: "
                        "org.freedesktop.DBus.Error.Disconnected : Connection reset by peer ");
    }
    EXPECT_TRUE(peer().received().empty());

    log.clear();
    BusPtr fresh = connect_to(test_bus().address());
    ASSERT_TRUE(fresh);
    char *reply = com_zelvo_Quendra_Send_Set(fresh.get(), "{}");
    EXPECT_STREQ(reply, "{\"status\": \"ok\"}");
    g_free(reply);
    expect_no_lines();
}

INSTANTIATE_TEST_SUITE_P(Paths, OversizeRequest, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "NonBlocking" : "Blocking"; });

} // namespace
