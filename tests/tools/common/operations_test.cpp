// The table of operations (src/operations.h) against the tests' oracle: the
// same rows in the same order, and each row's functions send the row's
// member of the row's interface.
#include "expected_operations.h"
#include "fixture.h"
#include "operations.h"

#include <quendra.h>
#include <quendra.hpp>

#include <string.h>

#include <iterator>

using namespace quendra_test;

namespace {

// Expands the operations list into an array of rows and checks it in two ways. The first test
// compares each row with the entry at the same index in expected_operations, text by content and
// functions by address. The second calls the row's functions over the bus and reads back from the
// peer what was sent.
struct row {
    const char *name;
    const char *interface;
    const char *member;
    bool changes_state;
    blocking_fn call;
    async_fn call_async;
    layer_fn layer_call;
};

// The macro puts quendra:: before layer_call, so the list has to give that name unqualified. The
// id is not kept.
const row table[] = {
#define TABLE_ROW(id, name, interface, member, changes_state, forms, call, layer_call)             \
    {name, interface, member, changes_state, call, QUENDRA_ASYNC_FUNCTION(forms, call),            \
     quendra::layer_call},
    QUENDRA_OPERATIONS(TABLE_ROW)
#undef TABLE_ROW
};

using OperationsTable = QuendraTest;

TEST_F(OperationsTable, HoldsTheExpectedOperationsInOrder) {
    for (const auto &row : table) {
        bool expected = false;
        for (const ExpectedOperation &e : expected_operations)
            expected = expected || strcmp(e.name, row.name) == 0;
        EXPECT_TRUE(expected) << "tests/support/expected_operations.h has no row for " << row.name
                              << ", a row of src/operations.h";
    }
    ASSERT_EQ(std::size(table), std::size(expected_operations));
    for (size_t i = 0; i < std::size(table); i++) {
        const ExpectedOperation &e = expected_operations[i];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(table[i].name, e.name);
        EXPECT_STREQ(table[i].interface, e.interface);
        EXPECT_STREQ(table[i].member, e.member);
        EXPECT_EQ(table[i].changes_state, e.changes_state);
        EXPECT_EQ(table[i].call, e.call);
        EXPECT_EQ(table[i].call_async, e.call_async);
        EXPECT_EQ(table[i].layer_call, e.layer_call);
    }
}

TEST_F(OperationsTable, EachRowsFunctionsSendItsMemberOfItsInterface) {
    for (size_t i = 0; i < std::size(table); i++) {
        const ExpectedOperation &e = expected_operations[i];
        SCOPED_TRACE(e.name);
        // Forgets the calls of earlier rows, so that the count below covers this row alone.
        peer().reset();
        char *reply = table[i].call(bus, "{\"n\": 1}");
        EXPECT_STREQ(reply, "{\"status\": \"ok\"}");
        g_free(reply);
        if (table[i].call_async) {
            bool done = false;
            // Without captures the lambda converts to a plain function pointer, so the flag has to
            // travel through data.
            auto on_reply = [](const char *, void *data) { *static_cast<bool *>(data) = true; };
            ASSERT_GE(table[i].call_async(bus, "{\"n\": 2}", on_reply, &done), 0);
            ASSERT_TRUE(process_until(bus, [&] { return done; }));
        }
        auto calls = peer().received();
        // The blocking call comes first and the async one second, so k tells the arguments 1 and 2
        // apart.
        ASSERT_EQ(calls.size(), e.call_async ? 2u : 1u);
        for (size_t k = 0; k < calls.size(); k++) {
            EXPECT_EQ(calls[k].interface, e.interface);
            EXPECT_EQ(calls[k].member, e.member);
            EXPECT_EQ(calls[k].argument, k == 0 ? "{\"n\": 1}" : "{\"n\": 2}");
        }
    }
}

} // namespace
