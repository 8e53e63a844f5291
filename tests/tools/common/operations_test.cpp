// The table of operations (src/operations.h) agrees with the library:
// each row's functions send the row's member of the row's interface.
#include "fixture.h"
#include "operations.h"

#include <quendra.h>

using namespace quendra_test;

namespace {

using blocking_fn = char *(*)(sd_bus *, const char *);
using async_fn = int (*)(sd_bus *, const char *, async_reply_cb, void *);

struct row {
    const char *name;
    const char *interface;
    const char *member;
    bool changes_state;
    blocking_fn call;
    async_fn call_async;
};

const row table[] = {
#define TABLE_ROW(id, name, interface, member, changes_state, forms, call, layer_call)             \
    {name, interface, member, changes_state, call, QUENDRA_ASYNC_FUNCTION(forms, call)},
    QUENDRA_OPERATIONS(TABLE_ROW)
#undef TABLE_ROW
};

struct expected {
    const char *name;
    const char *interface;
    const char *member;
    bool changes_state;
    bool has_async;
};

const expected operations[] = {
    {"clock.set", "com.zelvo.Quendra.Clock", "Set", true, false},
    {"send.set", "com.zelvo.Quendra.Netsend", "Set", true, true},
    {"send.get", "com.zelvo.Quendra.Netsend", "Get", false, false},
    {"send.remove", "com.zelvo.Quendra.Netsend", "Remove", true, false},
    {"send.get-status", "com.zelvo.Quendra.Netsend", "GetStatus", false, false},
    {"recv.set", "com.zelvo.Quendra.Netrecv", "Set", true, true},
    {"recv.set-default-sources-prio", "com.zelvo.Quendra.Netrecv", "SetDefaultSourcesPrio", true,
     false},
    {"recv.get", "com.zelvo.Quendra.Netrecv", "Get", false, false},
    {"recv.get-status", "com.zelvo.Quendra.Netrecv", "GetStatus", false, false},
    {"recv.get-sink-properties", "com.zelvo.Quendra.Netrecv", "GetSinkProperties", false, false},
    {"recv.remove", "com.zelvo.Quendra.Netrecv", "Remove", true, false},
    {"application.register", "com.zelvo.Quendra.Application", "Register", true, false},
    {"ownership.take", "com.zelvo.Quendra", "TakeOwnership", true, false},
    {"ownership.remove", "com.zelvo.Quendra", "RemoveOwnership", true, false},
    {"device-info.get", "com.zelvo.Quendra", "GetDeviceInfo", false, false},
    {"device-info.patch", "com.zelvo.Quendra", "PatchDeviceInfo", true, false},
};

using OperationsTable = QuendraTest;

TEST_F(OperationsTable, NamesTheSixteenOperationsInOrder) {
    ASSERT_EQ(sizeof table / sizeof table[0], sizeof operations / sizeof operations[0]);
    for (size_t i = 0; i < sizeof table / sizeof table[0]; i++) {
        SCOPED_TRACE(operations[i].name);
        EXPECT_STREQ(table[i].name, operations[i].name);
        EXPECT_STREQ(table[i].interface, operations[i].interface);
        EXPECT_STREQ(table[i].member, operations[i].member);
        EXPECT_EQ(table[i].changes_state, operations[i].changes_state);
        EXPECT_NE(table[i].call, nullptr);
        EXPECT_EQ(table[i].call_async != nullptr, operations[i].has_async);
    }
}

TEST_F(OperationsTable, EachRowsFunctionsSendItsMemberOfItsInterface) {
    for (size_t i = 0; i < sizeof table / sizeof table[0]; i++) {
        const expected &e = operations[i];
        SCOPED_TRACE(e.name);
        peer().reset();
        char *reply = table[i].call(bus, "{\"n\": 1}");
        EXPECT_STREQ(reply, "{\"status\": \"ok\"}");
        g_free(reply);
        if (table[i].call_async) {
            bool done = false;
            auto on_reply = [](const char *, void *data) { *static_cast<bool *>(data) = true; };
            ASSERT_GE(table[i].call_async(bus, "{\"n\": 2}", on_reply, &done), 0);
            ASSERT_TRUE(process_until(bus, [&] { return done; }));
        }
        auto calls = peer().received();
        ASSERT_EQ(calls.size(), e.has_async ? 2u : 1u);
        for (size_t k = 0; k < calls.size(); k++) {
            EXPECT_EQ(calls[k].interface, e.interface);
            EXPECT_EQ(calls[k].member, e.member);
            EXPECT_EQ(calls[k].argument, k == 0 ? "{\"n\": 1}" : "{\"n\": 2}");
        }
    }
}

} // namespace
