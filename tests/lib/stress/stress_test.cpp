// Several threads, each with its own connection, each mixing blocking calls,
// non-blocking calls and reply checks against the service: every call is
// answered, each exactly once, within a bound on count and time.
#include "fixture.h"

#include <quendra.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace quendra_test;

namespace {

constexpr unsigned thread_count = 6;
constexpr unsigned rounds = 400;
constexpr auto time_bound = std::chrono::seconds(120);
// Ten seconds for one call against 120 for the thread, so a call that is never answered fails by
// itself long before the thread's time is up.
constexpr uint64_t call_timeout_us = 10 * 1000 * 1000;

// Written by one thread and read by the test after the join, so it needs no lock.
struct CallerResult {
    unsigned answered = 0;      // calls that came back as expected
    std::vector<std::string> failures;
};

bool succeeded(const ReplyRecorder &call) {
    return call.count() == 1 && call.last().has_text &&
           quendra_dbus_check_call_successful(call.last().text.c_str(), nullptr);
}

void run_caller(unsigned id, const std::string &address, CallerResult *result) {
    // A "return fail(...)" ends the thread's run; a plain fail(...) records the problem and goes
    // on.
    auto fail = [&](const std::string &what) { result->failures.push_back(what); };
    BusPtr bus = connect_to(address);
    if (!bus || sd_bus_set_method_call_timeout(bus.get(), call_timeout_us) < 0)
        return fail("no connection");
    const auto deadline = std::chrono::steady_clock::now() + time_bound;
    // Thread 3 uses rx-3, tx-3 and missing-3, so no thread names another's entries.
    const std::string rx = "rx-" + std::to_string(id), tx = "tx-" + std::to_string(id);
    const std::string missing = "{\"id\": \"missing-" + std::to_string(id) + "\"}";

    for (unsigned round = 0; round < rounds; round++) {
        if (std::chrono::steady_clock::now() > deadline)
            return fail("out of time in round " + std::to_string(round));
        const std::string n = std::to_string(round);
        ReplyRecorder set_rx, set_tx;
        int r = com_zelvo_Quendra_Recv_Set_async(
            bus.get(), ("{\"id\": \"" + rx + "\", \"name\": \"round " + n + "\"}").c_str(),
            record_reply, &set_rx);
        // Started only if the first call was, so r keeps the first error. Ports run from 5000 to
        // 5399 over the 400 rounds.
        if (r >= 0)
            r = com_zelvo_Quendra_Send_Set_async(
                bus.get(), ("{\"id\": \"" + tx + "\", \"port\": " + std::to_string(5000 + round) + "}").c_str(),
                record_reply, &set_tx);
        if (r < 0)
            return fail("start failed in round " + n);

        // Blocking calls while the two above are pending on the same connection.
        char *status = com_zelvo_Quendra_Recv_Get_Status(bus.get(), "{}");
        if (status && quendra_dbus_check_call_successful(status, nullptr))
            result->answered++;
        else
            fail("GetStatus in round " + n);
        g_free(status);

        // Here an error reply is the right answer and counts as answered. Only the prefix is
        // compared: the peer set up below quotes "missing", not the thread's own id.
        char *absent = com_zelvo_Quendra_Recv_Get(bus.get(), missing.c_str());
        char *explanation = nullptr;
        if (absent && !quendra_dbus_check_call_successful(absent, &explanation) && explanation &&
            g_str_has_prefix(explanation, "no receiver"))
            result->answered++;
        else
            fail("Get of a missing receiver in round " + n);
        g_free(explanation);
        g_free(absent);

        auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With no time left the wait is 0 ms, not negative, and process_until still handles what
        // has already arrived before it gives up.
        if (!process_until(bus.get(), [&] { return set_rx.count() + set_tx.count() >= 2; },
                           std::max<int>(0, left_ms.count())))
            return fail("Set answers out of time in round " + n);
        // Handles whatever else has arrived, so that a second callback for either call is counted
        // before the check below.
        while (sd_bus_process(bus.get(), nullptr) > 0) {
        }
        if (set_rx.count() != 1 || set_tx.count() != 1)
            fail("a callback ran more than once in round " + n);
        // Each term is 0 or 1; with the two blocking calls a full round adds 4.
        result->answered += succeeded(set_rx) + succeeded(set_tx);
    }
}

#ifdef QUENDRA_STANDIN_PROGRAM
class Stress : public StandinTest {};
#else
class Stress : public QuendraTest {
protected:
    void SetUp() override {
        QuendraTest::SetUp();
        peer().answer("Get", {Answer::Text, "{\"error\": \"no receiver \\\"missing\\\"\"}", ""});
    }
};
#endif

TEST_F(Stress, EveryCallOfEveryThreadIsAnsweredOnce) {
    // Sized once, before the threads start: each holds a pointer to its element, which a growing
    // vector could move.
    std::vector<CallerResult> results(thread_count);
    std::vector<std::thread> callers;
    for (unsigned i = 0; i < thread_count; i++)
        callers.emplace_back(run_caller, i, test_bus().address(), &results[i]);
    for (auto &t : callers)
        t.join();

    for (unsigned i = 0; i < thread_count; i++) {
        for (const auto &f : results[i].failures)
            ADD_FAILURE() << "thread " << i << ": " << f;
        // 4 calls in each of 400 rounds make 1600; a thread that returned early falls short and
        // also has its reason listed above.
        EXPECT_EQ(results[i].answered, 4 * rounds) << "thread " << i;
    }
    expect_no_lines();
}

} // namespace
