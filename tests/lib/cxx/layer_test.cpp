// The C++ layer of quendra.hpp over the shared fixture, built without exceptions.
#include "expected_operations.h"
#include "fixture.h"

#include <quendra.hpp>

#include <errno.h>

#include <memory>
#include <string>
#include <vector>

using namespace quendra_test;

namespace {

const char *const ok_reply = "{\"status\": \"ok\", \"id\": \"rx1\"}";

TEST_F(QuendraTest, ReplyOwnsItsTextAndHandsItOnByMoveOrRelease) {
    peer().answer("GetStatus", {Answer::Text, ok_reply, ""});
    quendra::reply first = quendra::recv::get_status(bus, "{}");
    ASSERT_TRUE(first);
    // The address is kept as well as the text, because equal text alone would not tell a move from
    // a copy.
    const char *text = first.c_str();
    EXPECT_EQ(first.view(), ok_reply);

    quendra::reply second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(first.c_str(), nullptr);
    EXPECT_TRUE(first.view().empty());
    EXPECT_EQ(second.c_str(), text) << "a move copies nothing";

    // Assigning over a reply releases the text it held (leak checkers verify it).
    quendra::reply third = quendra::recv::get_status(bus, "{}");
    ASSERT_TRUE(third);
    third = std::move(second);
    EXPECT_EQ(third.c_str(), text);
    // A move assignment that freed its own text before taking over the source's would leave a null
    // or dangling pointer here.
    third = std::move(third);
    EXPECT_EQ(third.c_str(), text) << "self-assignment keeps the text";

    // release() gives up ownership, so from here the test has to g_free the text and third has
    // nothing left to free.
    char *released = third.release();
    EXPECT_EQ(released, text);
    EXPECT_FALSE(third);
    g_free(released);
    expect_no_lines();
}

TEST_F(QuendraTest, FailedCallGivesAnEmptyReplyWhoseCheckFails) {
    peer().answer("Get", {Answer::Error, "com.zelvo.Quendra.Error.Busy", "the device is busy"});
    quendra::reply r = quendra::send::get(bus, "{}");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.c_str(), nullptr);
    EXPECT_TRUE(r.view().empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, G_LOG_LEVEL_WARNING);
    // The failed call has logged its own warning; it is cleared so that expect_one_line() below
    // sees only the line from check().
    log.clear();

    // check() is given the empty reply and not the Busy error behind it, so the outcome has no
    // explanation and the line is the general one for a missing text.
    quendra::outcome o = quendra::check(r);
    EXPECT_FALSE(o.ok());
    EXPECT_EQ(o.explanation(), nullptr);
    expect_one_line(G_LOG_LEVEL_WARNING, "quendra call was sent with invalid arguments");
}

TEST_F(QuendraTest, RequestMayBeAStdString) {
    peer().answer("Set", {Answer::Echo, "", ""});
    const std::string request = "{\"id\": \"tx1\"}";
    quendra::reply r = quendra::send::set(bus, request);
    // The peer echoes its argument, so equal text shows that the whole string went out and came
    // back.
    EXPECT_EQ(r.view(), request);
}

TEST(Reply, CopiesAreTheirOwn) {
    char text[] = "{\"status\": \"ok\"}";
    quendra::reply copy = quendra::reply::copy_of(text);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.c_str(), text);
    EXPECT_EQ(copy.view(), text);
    EXPECT_FALSE(quendra::reply::copy_of(nullptr));

    // The view borrows the array while kept has its own text: after the first '{' is overwritten
    // with 'x', kept must still start with '{'.
    quendra::reply_view lent(text);
    quendra::reply kept = lent.copy();
    text[0] = 'x';
    EXPECT_EQ(kept.view(), "{\"status\": \"ok\"}");
    EXPECT_FALSE(quendra::reply_view(nullptr).copy());
}

// One row for check(): a text and the outcome expected of it. A false ok may go with a null
// explanation, since not every failure has a text to give.
struct CheckCase {
    const char *name;
    const char *reply; // null: no text
    bool ok;
    const char *explanation; // null: none
};
// googletest finds PrintTo by argument-dependent lookup; without it a failing row would be printed
// as the raw bytes of the struct.
void PrintTo(const CheckCase &row, std::ostream *os) { *os << row.name; }

// An error member decides first, even beside a good status. Without one, only the exact status
// "ok" succeeds: "OK" fails and is itself the explanation. A null error still fails, but gives no
// explanation because it is not a string.
const CheckCase check_cases[] = {
    {"StatusOk", "{\"status\": \"ok\"}", true, nullptr},
    {"ErrorText", "{\"error\": \"no sender \\\"tx-9\\\"\"}", false, "no sender \"tx-9\""},
    {"ErrorWinsOverStatusOk", "{\"status\": \"ok\", \"error\": \"busy\"}", false, "busy"},
    {"ErrorNotAString", "{\"error\": null}", false, nullptr},
    {"OtherStatus", "{\"status\": \"OK\"}", false, "OK"},
    {"NeitherMember", "{\"id\": 1}", false, nullptr},
    {"NotJson", "not json", false, nullptr},
    {"TopLevelArray", "[1]", false, nullptr},
    {"NoText", nullptr, false, nullptr},
};

class Check : public QuendraTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Check, GivesTheResultAndTheExplanation) {
    const CheckCase &c = GetParam();
    // The same through each way a reply reaches the check.
    quendra::reply owned = quendra::reply::copy_of(c.reply);
    // In the NoText row all three arguments are empty: the null pointer, the reply that
    // copy_of(nullptr) gives, and the view of null. Each check logs a warning, which makes the
    // three lines counted below.
    quendra::outcome outcomes[] = {quendra::check(c.reply), quendra::check(owned),
                                   quendra::check(quendra::reply_view(c.reply))};
    for (const quendra::outcome &o : outcomes) {
        EXPECT_EQ(o.ok(), c.ok);
        EXPECT_EQ(static_cast<bool>(o), c.ok);
        if (c.explanation) {
            EXPECT_STREQ(o.explanation(), c.explanation);
        } else {
            EXPECT_EQ(o.explanation(), nullptr);
        }
    }
    // A text that fails the check is an ordinary result and logs nothing, even when it is not
    // JSON; only a missing text is logged.
    if (c.reply) {
        expect_no_lines();
    } else {
        EXPECT_EQ(log.lines().size(), 3u) << "one warning per check of no text";
    }

    // The explanation moves with the outcome.
    quendra::outcome moved = std::move(outcomes[0]);
    // The source must give its pointer up, or two outcomes would own one explanation.
    EXPECT_EQ(outcomes[0].explanation(), nullptr);
    if (c.explanation) {
        EXPECT_STREQ(moved.explanation(), c.explanation);
    }
    // outcomes[1] still holds an explanation of its own in the rows that have one, so this
    // assignment must release that before or while taking the new one.
    outcomes[1] = std::move(moved);
    EXPECT_EQ(outcomes[1].ok(), c.ok);
}

INSTANTIATE_TEST_SUITE_P(Replies, Check, ::testing::ValuesIn(check_cases), row_name);

// Used for both the expected and the received calls, so a mismatch prints as two readable lines. A
// null interface is written out: Ping without one and with the argument {} gives "(none) Ping {}".
std::string call_line(const char *interface, const char *member, const std::string &argument) {
    return std::string(interface ? interface : "(none)") + " " + member + " " + argument;
}

struct Operation {
    std::string name;
    layer_fn fn;
    const char *interface;
    const char *member;
};
void PrintTo(const Operation &row, std::ostream *os) { *os << row.name; }

// Every operation's area function, and call() with and without an interface.
std::vector<Operation> area_functions() {
    std::vector<Operation> rows;
    // The rows follow the expected_operations table, so an operation added there is tested here as
    // well.
    for (const ExpectedOperation &op : expected_operations)
        rows.push_back({test_name(op), op.layer_call, op.interface, op.member});
    rows.push_back({"call_without_interface",
                    [](sd_bus *b, quendra::request json) { return quendra::call(b, json, nullptr, "Ping"); },
                    nullptr, "Ping"});
    rows.push_back(
        {"call",
         [](sd_bus *b, quendra::request json) { return quendra::call(b, json, "com.zelvo.Other", "Do"); },
         "com.zelvo.Other", "Do"});
    return rows;
}

// The calls the peer received, one "interface member argument" line each.
std::vector<std::string> calls_received(TestPeer &peer) {
    std::vector<std::string> lines;
    // An absent interface is passed on as null, not as an empty string, so that it matches the
    // "(none)" of an expected call.
    for (const Received &c : peer.received())
        lines.push_back(
            call_line(c.has_interface ? c.interface.c_str() : nullptr, c.member.c_str(), c.argument));
    return lines;
}

class AreaFunction : public QuendraTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(AreaFunction, ReachesItsMemberAndOwnsTheReply) {
    const Operation &op = GetParam();
    // The text carries the member's name, so the reply set for one member cannot be taken for that
    // of another.
    const std::string reply = std::string("{\"status\": \"ok\", \"member\": \"") + op.member + "\"}";
    peer().answer(op.member, {Answer::Text, reply, ""});
    const char *request = "{\"id\": \"a1\"}";
    quendra::reply r = op.fn(bus, request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.view(), reply);
    // Comparing the whole list also shows that exactly one call went out.
    EXPECT_EQ(calls_received(peer()),
              std::vector<std::string>{call_line(op.interface, op.member, request)});
    expect_no_lines();
}

INSTANTIATE_TEST_SUITE_P(Operations, AreaFunction, ::testing::ValuesIn(area_functions()), row_name);

// Counts the instances of a callable alive, to see when the layer's copy goes.
struct Counted {
    // Moves count as new instances too, because the moved-from object lives on until its own
    // destructor runs. Moving one callable therefore raises this to 2, and destroying the source
    // brings it back to 1.
    static int alive;
    Counted() { alive++; }
    Counted(const Counted &) { alive++; }
    Counted(Counted &&) noexcept { alive++; }
    ~Counted() { alive--; }
};
int Counted::alive = 0;

// A callable in each shape the layer takes; each records into a shared
// recorder and carries a Counted.
using SharedRecorder = std::shared_ptr<ReplyRecorder>;
using async_start = int (*)(sd_bus *, const char *, const SharedRecorder &);

// start hides the callable's type behind one function pointer, so the same tests can run over
// every shape; interface and member are what the peer should then receive.
struct AsyncOperation {
    const char *name;
    async_start start;
    const char *interface;
    const char *member;
};
void PrintTo(const AsyncOperation &row, std::ostream *os) { *os << row.name; }

const AsyncOperation async_operations[] = {
    {"send_set_async_with_a_view",
     [](sd_bus *b, const char *json, const SharedRecorder &seen) {
         return quendra::send::set_async(b, json, [seen, c = Counted()](quendra::reply_view r) {
             seen->add(r.c_str());
         });
     },
     "com.zelvo.Quendra.Netsend", "Set"},
    {"recv_set_async_with_a_pointer",
     [](sd_bus *b, const char *json, const SharedRecorder &seen) {
         return quendra::recv::set_async(b, json, [seen, c = Counted()](const char *r) {
             seen->add(r);
         });
     },
     "com.zelvo.Quendra.Netrecv", "Set"},
    {"call_async_with_a_mutable_generic_lambda",
     [](sd_bus *b, const char *json, const SharedRecorder &seen) {
         // The generic parameter would accept a pointer as well as a view, but r.c_str() compiles
         // only for a class type, so the layer must not pass a const char * here.
         return quendra::call_async(b, json, "com.zelvo.Quendra.Clock", "Set",
                                    [seen, c = Counted(), runs = 0](auto r) mutable {
                                        // A second run of this copy would record twice more.
                                        runs++;
                                        for (int i = 0; i < runs; i++)
                                            seen->add(r.c_str());
                                    });
     },
     "com.zelvo.Quendra.Clock", "Set"},
    {"call_async_with_a_callable_lvalue",
     [](sd_bus *b, const char *json, const SharedRecorder &seen) {
         auto callable = [seen, c = Counted()](quendra::reply_view r) {
             seen->add(r.c_str());
         };
         // Passed as an lvalue, so the layer has to make its own copy. The local callable dies on
         // return, which leaves the single instance the tests count.
         return quendra::call_async(b, json, "com.zelvo.Quendra.Netsend", "Set", callable);
     },
     "com.zelvo.Quendra.Netsend", "Set"},
};

class AsyncTest : public QuendraTest {
protected:
    void SetUp() override {
        QuendraTest::SetUp();
        // The counter is static and outlives each test, so an imbalance left by one would
        // otherwise upset the counts of the next.
        Counted::alive = 0;
    }
};

class AsyncCall : public AsyncTest, public ::testing::WithParamInterface<AsyncOperation> {};

// Follows a call from its start through the peer to the dispatch on this connection. The release
// of the callable is seen twice over: by the recorder's use count and by Counted::alive.
TEST_P(AsyncCall, RunsTheCallableOnceThenReleasesIt) {
    const AsyncOperation &op = GetParam();
    peer().answer(op.member, {Answer::Echo, "", ""});
    auto seen = std::make_shared<ReplyRecorder>();
    const char *request = "{\"id\": \"tx1\"}";

    ASSERT_GE(op.start(bus, request, seen), 0);
    // One reference is the local seen and the other the captured one; a second copy kept by the
    // layer would make it 3.
    EXPECT_EQ(seen.use_count(), 2) << "the layer holds the one copy of the callable";
    EXPECT_EQ(Counted::alive, 1);
    // The peer has the call once this returns, so the empty recorder below shows that even a call
    // already delivered runs nothing until bus is processed.
    ASSERT_TRUE(peer().wait_for_calls(1));
    EXPECT_EQ(seen->count(), 0u) << "ran before the connection was processed";

    ASSERT_TRUE(process_until(bus, [&] { return seen->count() > 0; }));
    EXPECT_EQ(seen.use_count(), 1) << "the callable outlived its one call";
    EXPECT_EQ(Counted::alive, 0);
    // One more round gives a second run the chance to show before the count is checked.
    ASSERT_GE(sd_bus_process(bus, nullptr), 0);
    EXPECT_EQ(seen->count(), 1u);
    EXPECT_TRUE(seen->last().has_text);
    EXPECT_EQ(seen->last().text, request);
    EXPECT_EQ(calls_received(peer()),
              std::vector<std::string>{call_line(op.interface, op.member, request)});
    expect_no_lines();
}

TEST_P(AsyncCall, FailedCallStillReleasesTheCallableAfterItsCall) {
    const AsyncOperation &op = GetParam();
    peer().stop();
    auto seen = std::make_shared<ReplyRecorder>();

    // The start still succeeds with the peer gone: the failure is learned only while processing,
    // and it reaches the callable as a null text.
    ASSERT_GE(op.start(bus, "{}", seen), 0);
    ASSERT_TRUE(process_until(bus, [&] { return seen->count() > 0; }));
    EXPECT_EQ(seen->count(), 1u);
    EXPECT_FALSE(seen->last().has_text);
    EXPECT_EQ(seen.use_count(), 1);
    EXPECT_EQ(Counted::alive, 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, user_level);
}

// close_first closes bus before the call, while null_bus leaves it open and passes null instead;
// code is the negative errno expected back.
struct FailedStart {
    const char *name;
    bool close_first;
    bool null_bus;
    const char *interface;
    const char *request;
    int code;
};
void PrintTo(const FailedStart &row, std::ostream *os) { *os << row.name; }

// Each row has one cause of failure and is otherwise valid, so the code can be traced to that
// cause. The invalid interface is the one ending in a dot.
const FailedStart failed_starts[] = {
    {"ClosedConnection", true, false, "com.zelvo.Quendra.Netsend", "{}", -ENOTCONN},
    {"InvalidInterface", false, false, "com.zelvo.Quendra.", "{}", -EINVAL},
    {"NullBus", false, true, "com.zelvo.Quendra.Netsend", "{}", -EINVAL},
    {"NullRequest", false, false, "com.zelvo.Quendra.Netsend", nullptr, -EINVAL},
};

class AsyncStartFailure : public AsyncTest, public ::testing::WithParamInterface<FailedStart> {};

TEST_P(AsyncStartFailure, ReturnsTheCodeAndReleasesTheCallableAtOnce) {
    const FailedStart &c = GetParam();
    if (c.close_first)
        sd_bus_close(bus);
    auto seen = std::make_shared<ReplyRecorder>();
    int calls = 0;

    // A failed start reports through its return code alone: the callable is destroyed before
    // call_async() returns and is never run.
    int r = quendra::call_async(c.null_bus ? nullptr : bus, c.request, c.interface, "Set",
                                [seen, &calls, counted = Counted()](const char *) { calls++; });
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(seen.use_count(), 1);
    EXPECT_EQ(Counted::alive, 0);
    EXPECT_EQ(log.lines().size(), 1u);

    // Processing would run a callback that the failed start had left registered. The result is
    // ignored because the connection is already closed in one of the rows.
    if (!c.null_bus)
        sd_bus_process(bus, nullptr);
    EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Starts, AsyncStartFailure, ::testing::ValuesIn(failed_starts), row_name);

INSTANTIATE_TEST_SUITE_P(Shapes, AsyncCall, ::testing::ValuesIn(async_operations), row_name);

} // namespace
