// quendra-standin on the private bus, called through the library: the state of
// each area, ownership, hostile requests, introspection and the command line.
#include "calls.h"
#include "expected_operations.h"
#include "fixture.h"

#include <quendra.h>

#include <jansson.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

using namespace quendra_test;

namespace {

class Standin : public StandinTest {
protected:
    // Gives every area some state, so that a change shows.
    void populate() {
        // The ids and names are relied on further down: changes[], reads[] and bads[] address tx-1
        // and rx-1, and tests remove tx-1 to show that a change goes through. Renaming one here
        // turns those expected successes into "no sender" or "no receiver" errors. No step takes
        // ownership, so the device is still open to every connection afterwards.
        const std::pair<blocking_fn, const char *> steps[] = {
            {com_zelvo_Quendra_Send_Set, R"({"id": "tx-1", "name": "Stage", "address": "239.69.1.1", "enabled": true})"},
            {com_zelvo_Quendra_Recv_Set, R"({"id": "rx-1", "address": "239.69.1.1", "sink": {"latency_ms": 5}})"},
            {com_zelvo_Quendra_Recv_SetDefaultSourcesPrio, R"({"default_sources": ["primary"]})"},
            {com_zelvo_Quendra_Clock_Set, R"({"source": "ptp"})"},
            {com_zelvo_Quendra_Application_Register, R"({"name": "mixer", "version": "1.0"})"},
            {com_zelvo_Quendra_DeviceInfo_Patch, R"({"name": "Studio"})"},
        };
        // ASSERT_EQ leaves only populate() when a step fails; the failure is recorded, and the
        // function that called it goes on unless it looks at HasFatalFailure().
        for (const auto &step : steps)
            ASSERT_EQ(error_of(call(bus, step.first, step.second)), "<ok>") << step.second;
    }
};


// One request in a sequence. The reply depends on the steps before it, so steps can't be reordered
// or dropped without working out the later replies again.
struct Step {
    blocking_fn fn;
    const char *request;
    // The whole expected reply, in which @VERSION@ stands for the program's version. Null marks a
    // step that only prepares state: it has to succeed, but its reply isn't compared.
    const char *reply;
};

// One test's worth of steps, run in order on one device. The name becomes part of what GoogleTest
// prints, so it should stay unique in areas[].
struct Area {
    const char *name;
    std::vector<Step> steps;
};
// GoogleTest finds PrintTo() by the type's namespace, so it has to stay beside the type in this
// unnamed namespace. Without it a failing row would be shown as raw bytes rather than by its name.
// The same goes for the other PrintTo() functions below.
void PrintTo(const Area &area, std::ostream *os) { *os << area.name; }

// Replies show the defaults as well as what was set: a sender made from an id alone gets port
// 5004, 2 channels, an empty name and address, and is disabled. Lists come back ordered by id and
// not by age: tx-2 is made before tx-1, yet the list holds tx-1 first, and "meter" likewise
// precedes "mixer". A sender's state follows from two members: disabled gives "idle", enabled
// without an address "no-address", enabled with one "sending". Each area expects to start on an
// untouched device, hence "created": true on the first Set.
const Area areas[] = {
    {"Senders",
     {
         {com_zelvo_Quendra_Send_Set, R"({"id": "tx-2", "name": "Stage left", "address": "239.69.1.1", "port": 5006, "channels": 8, "enabled": true})",
          R"({"status": "ok", "created": true, "sender": {"id": "tx-2", "name": "Stage left", "address": "239.69.1.1", "port": 5006, "channels": 8, "enabled": true}})"},
         {com_zelvo_Quendra_Send_Set, R"({"id": "tx-1"})",
          R"({"status": "ok", "created": true, "sender": {"id": "tx-1", "name": "", "address": "", "port": 5004, "channels": 2, "enabled": false}})"},
         // An update changes only the members it names.
         {com_zelvo_Quendra_Send_Set, R"({"id": "tx-2", "port": 5008, "address": "ff02::1"})",
          R"({"status": "ok", "created": false, "sender": {"id": "tx-2", "name": "Stage left", "address": "ff02::1", "port": 5008, "channels": 8, "enabled": true}})"},
         {com_zelvo_Quendra_Send_Get, R"({"id": "tx-2"})",
          R"({"status": "ok", "sender": {"id": "tx-2", "name": "Stage left", "address": "ff02::1", "port": 5008, "channels": 8, "enabled": true}})"},
         {com_zelvo_Quendra_Send_Get, "{}",
          R"({"status": "ok", "senders": [{"id": "tx-1", "name": "", "address": "", "port": 5004, "channels": 2, "enabled": false}, {"id": "tx-2", "name": "Stage left", "address": "ff02::1", "port": 5008, "channels": 8, "enabled": true}]})"},
         {com_zelvo_Quendra_Send_Remove, R"({"id": "tx-2"})", R"({"status": "ok", "id": "tx-2"})"},
         {com_zelvo_Quendra_Send_Get, R"({"id": "tx-2"})", R"({"error": "no sender \"tx-2\""})"},
         {com_zelvo_Quendra_Send_Remove, R"({"id": "tx-2"})", R"({"error": "no sender \"tx-2\""})"},
         {com_zelvo_Quendra_Send_Get, "{}",
          R"({"status": "ok", "senders": [{"id": "tx-1", "name": "", "address": "", "port": 5004, "channels": 2, "enabled": false}]})"},
     }},
    {"SenderStates",
     {
         {com_zelvo_Quendra_Send_Set, R"({"id": "a"})", nullptr},
         {com_zelvo_Quendra_Send_Set, R"({"id": "b", "enabled": true})", nullptr},
         {com_zelvo_Quendra_Send_Set, R"({"id": "c", "enabled": true, "address": "10.0.0.7"})", nullptr},
         {com_zelvo_Quendra_Send_Get_Status, "{}",
          R"({"status": "ok", "senders": [{"id": "a", "state": "idle"}, {"id": "b", "state": "no-address"}, {"id": "c", "state": "sending"}]})"},
         {com_zelvo_Quendra_Send_Set, R"({"id": "c", "address": ""})", nullptr},
         {com_zelvo_Quendra_Send_Get_Status, R"({"id": "c"})",
          R"({"status": "ok", "sender": {"id": "c", "state": "no-address"}})"},
         {com_zelvo_Quendra_Send_Get_Status, R"({"id": "d"})", R"({"error": "no sender \"d\""})"},
     }},
    {"Receivers",
     {
         {com_zelvo_Quendra_Recv_Set, R"({"id": "rx-1", "name": "Desk", "address": "239.69.1.1", "enabled": true, "sink": {"latency_ms": 5, "gain_db": -6.5}})",
          R"({"status": "ok", "created": true, "receiver": {"id": "rx-1", "name": "Desk", "address": "239.69.1.1", "port": 5004, "channels": 2, "enabled": true, "sink": {"latency_ms": 5, "gain_db": -6.5, "muted": false}}})"},
         {com_zelvo_Quendra_Recv_Set, R"({"id": "rx-1", "sink": {"muted": true}})",
          R"({"status": "ok", "created": false, "receiver": {"id": "rx-1", "name": "Desk", "address": "239.69.1.1", "port": 5004, "channels": 2, "enabled": true, "sink": {"latency_ms": 5, "gain_db": -6.5, "muted": true}}})"},
         {com_zelvo_Quendra_Recv_Set, R"({"id": "rx-0", "channels": 64})", nullptr},
         {com_zelvo_Quendra_Recv_Get, R"({"id": "rx-1"})",
          R"({"status": "ok", "receiver": {"id": "rx-1", "name": "Desk", "address": "239.69.1.1", "port": 5004, "channels": 2, "enabled": true, "sink": {"latency_ms": 5, "gain_db": -6.5, "muted": true}}})"},
         {com_zelvo_Quendra_Recv_Get_Status, "{}",
          R"({"status": "ok", "receivers": [{"id": "rx-0", "state": "idle", "muted": false}, {"id": "rx-1", "state": "receiving", "muted": true}]})"},
         {com_zelvo_Quendra_Recv_GetSinkProperties, R"({"id": "rx-1"})",
          R"({"status": "ok", "sink": {"id": "rx-1", "latency_ms": 5, "gain_db": -6.5, "muted": true}})"},
         {com_zelvo_Quendra_Recv_GetSinkProperties, "{}",
          R"({"status": "ok", "sinks": [{"id": "rx-0", "latency_ms": 20, "gain_db": 0.0, "muted": false}, {"id": "rx-1", "latency_ms": 5, "gain_db": -6.5, "muted": true}]})"},
         {com_zelvo_Quendra_Recv_SetDefaultSourcesPrio, R"({"default_sources": ["secondary", "primary"]})",
          R"({"status": "ok", "default_sources": ["secondary", "primary"]})"},
         {com_zelvo_Quendra_Recv_Remove, R"({"id": "rx-0"})", R"({"status": "ok", "id": "rx-0"})"},
         {com_zelvo_Quendra_Recv_Get, "{}",
          R"({"status": "ok", "receivers": [{"id": "rx-1", "name": "Desk", "address": "239.69.1.1", "port": 5004, "channels": 2, "enabled": true, "sink": {"latency_ms": 5, "gain_db": -6.5, "muted": true}}], "default_sources": ["secondary", "primary"]})"},
         // An empty list clears the priorities.
         {com_zelvo_Quendra_Recv_SetDefaultSourcesPrio, R"({"default_sources": []})",
          R"({"status": "ok", "default_sources": []})"},
         {com_zelvo_Quendra_Recv_GetSinkProperties, R"({"id": "rx-0"})", R"({"error": "no receiver \"rx-0\""})"},
     }},
    {"Clock",
     {
         {com_zelvo_Quendra_Clock_Set, R"({"source": "ptp", "ptp_domain": 3})",
          R"({"status": "ok", "clock": {"source": "ptp", "sample_rate": 48000, "ptp_domain": 3}})"},
         {com_zelvo_Quendra_Clock_Set, R"({"sample_rate": 96000})",
          R"({"status": "ok", "clock": {"source": "ptp", "sample_rate": 96000, "ptp_domain": 3}})"},
         {com_zelvo_Quendra_DeviceInfo_Get, "{}",
          R"({"status": "ok", "info": {"model": "Quendra stand-in", "serial": "QSI-0001", "firmware": "@VERSION@", "name": "Quendra stand-in"}, "clock": {"source": "ptp", "sample_rate": 96000, "ptp_domain": 3}, "applications": [], "owner": null})"},
     }},
    {"Applications",
     {
         {com_zelvo_Quendra_Application_Register, R"({"name": "mixer", "version": "1.2"})",
          R"({"status": "ok", "application": {"name": "mixer", "version": "1.2"}})"},
         {com_zelvo_Quendra_Application_Register, R"({"name": "meter"})",
          R"({"status": "ok", "application": {"name": "meter", "version": ""}})"},
         // Registering again keeps what the request leaves out.
         {com_zelvo_Quendra_Application_Register, R"({"name": "mixer"})",
          R"({"status": "ok", "application": {"name": "mixer", "version": "1.2"}})"},
         {com_zelvo_Quendra_Application_Register, R"({"name": "meter", "version": "2"})", nullptr},
         {com_zelvo_Quendra_DeviceInfo_Get, "{}",
          R"({"status": "ok", "info": {"model": "Quendra stand-in", "serial": "QSI-0001", "firmware": "@VERSION@", "name": "Quendra stand-in"}, "clock": {"source": "internal", "sample_rate": 48000, "ptp_domain": 0}, "applications": [{"name": "meter", "version": "2"}, {"name": "mixer", "version": "1.2"}], "owner": null})"},
     }},
    {"DeviceInfo",
     {
         {com_zelvo_Quendra_DeviceInfo_Patch, R"({"name": "Studio A", "location": {"room": "3", "rack": 2}, "tags": ["a"]})",
          R"({"status": "ok", "info": {"model": "Quendra stand-in", "serial": "QSI-0001", "firmware": "@VERSION@", "name": "Studio A", "location": {"room": "3", "rack": 2}, "tags": ["a"]}})"},
         // Objects merge, null deletes, anything else replaces.
         {com_zelvo_Quendra_DeviceInfo_Patch, R"({"location": {"rack": null, "row": "B"}, "tags": ["b", "c"], "unset": null})",
          R"({"status": "ok", "info": {"model": "Quendra stand-in", "serial": "QSI-0001", "firmware": "@VERSION@", "name": "Studio A", "location": {"room": "3", "row": "B"}, "tags": ["b", "c"]}})"},
         {com_zelvo_Quendra_DeviceInfo_Patch, R"({"location": "basement", "name": null})",
          R"({"status": "ok", "info": {"model": "Quendra stand-in", "serial": "QSI-0001", "firmware": "@VERSION@", "location": "basement", "tags": ["b", "c"]}})"},
         {com_zelvo_Quendra_DeviceInfo_Get, "{}",
          R"({"status": "ok", "info": {"model": "Quendra stand-in", "serial": "QSI-0001", "firmware": "@VERSION@", "location": "basement", "tags": ["b", "c"]}, "clock": {"source": "internal", "sample_rate": 48000, "ptp_domain": 0}, "applications": [], "owner": null})"},
     }},
};

class RoundTrip : public Standin, public ::testing::WithParamInterface<Area> {};

// Plays the steps one after the other over a single connection. A wrong reply doesn't stop the
// sequence, since the checks are EXPECTs; after a failed change, later mismatches may only be its
// consequence, so read the first failure first.
TEST_P(RoundTrip, EachReadReturnsWhatTheChangesBeforeItLeft) {
    for (const Step &step : GetParam().steps) {
        std::string reply = call(bus, step.fn, step.request);
        // A step without a reply still has to be accepted, otherwise a later read would fail with
        // no hint of the change that was refused.
        if (!step.reply) {
            EXPECT_EQ(error_of(reply), "<ok>") << step.request;
            continue;
        }
        // A copy, because replace_all() edits its argument in place and the table is shared and
        // constant.
        std::string expected = step.reply;
        replace_all(expected, "@VERSION@", QUENDRA_VERSION);
        // Compared as JSON and not as text, so that the table needn't copy the reply's layout.
        EXPECT_TRUE(same_json(reply, expected)) << "request " << step.request;
    }
    // Placed after the last step so that it covers the whole sequence, including the steps that
    // are answered with an error such as no sender "tx-2".
    expect_no_lines();
}

// A TEST_P runs only for the rows handed to it here, so a row added to areas[] becomes a test with
// no further change.
INSTANTIATE_TEST_SUITE_P(Areas, RoundTrip, ::testing::ValuesIn(areas), row_name);

// Sends both requests before either answer is read, then checks through blocking reads that the
// device really took them. A successful reply alone wouldn't show that.
TEST_F(Standin, NonBlockingSetsChangeTheModel) {
    ReplyRecorder send, recv;
    // The recorder is passed by address and filled in by the callback later, so it has to stay
    // alive until the answers are in. A result of 0 or more says only that the call was sent off,
    // not that the device accepted it.
    ASSERT_GE(com_zelvo_Quendra_Send_Set_async(bus, R"({"id": "tx-1", "enabled": true})", record_reply,
                                               &send),
              0);
    ASSERT_GE(com_zelvo_Quendra_Recv_Set_async(bus, R"({"id": "rx-1", "port": 6000})", record_reply,
                                               &recv),
              0);
    // Nothing is received until the connection is processed, so this loop is what lets the
    // callbacks run. It waits for both recorders, because one answer says nothing about the other.
    ASSERT_TRUE(process_until(bus, [&] { return send.count() && recv.count(); }));
    // The wait above is satisfied by one or more answers each; these two lines rule out a callback
    // that runs twice.
    EXPECT_EQ(send.count(), 1u);
    EXPECT_EQ(recv.count(), 1u);
    EXPECT_EQ(error_of(send.last().text), "<ok>") << send.last().text;
    EXPECT_EQ(error_of(recv.last().text), "<ok>") << recv.last().text;
    // The request enabled tx-1 without giving an address, so "no-address" can only come from the
    // non-blocking Set having been applied: a sender created with defaults would be "idle", and a
    // missing one would be an error.
    EXPECT_TRUE(same_json(call(bus, com_zelvo_Quendra_Send_Get_Status, R"({"id": "tx-1"})"),
                          R"({"status": "ok", "sender": {"id": "tx-1", "state": "no-address"}})"));
    // Only the port was sent, so the sink has to show its defaults of 20 ms, 0 dB and not muted.
    EXPECT_TRUE(same_json(call(bus, com_zelvo_Quendra_Recv_GetSinkProperties, "{}"),
                          R"({"status": "ok", "sinks": [{"id": "rx-1", "latency_ms": 20, "gain_db": 0.0, "muted": false}]})"));
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Recv_Get, R"({"id": "rx-1"})")), "<ok>");
}


// One operation and its answer to an empty object on a device nobody has touched.
struct Fresh {
    const char *name;
    blocking_fn fn;
    const char *reply; // to "{}"; @ME@ is the caller's unique name
};
void PrintTo(const Fresh &row, std::ostream *os) { *os << row.name; }

// Shows for each operation whether it needs a member. Set and Remove for senders and receivers,
// Register and SetDefaultSourcesPrio report the first one missing; the reads list everything,
// which is nothing yet; Clock_Set and DeviceInfo_Patch change nothing and return the current
// values. Giving up an ownership nobody holds is a success. Since replies name their own area
// ("senders", "receivers", "sinks", "clock"), most calls wired to the wrong operation show up as a
// different reply.
const Fresh fresh[] = {
    {"TakeOwnership", com_zelvo_Quendra_Take_Ownership, R"({"status": "ok", "owner": "@ME@"})"},
    {"RemoveOwnership", com_zelvo_Quendra_Remove_Ownership, R"({"status": "ok", "owner": null})"},
    {"GetDeviceInfo", com_zelvo_Quendra_DeviceInfo_Get,
     R"({"status": "ok", "info": {"model": "Quendra stand-in", "serial": "QSI-0001", "firmware": "@VERSION@", "name": "Quendra stand-in"}, "clock": {"source": "internal", "sample_rate": 48000, "ptp_domain": 0}, "applications": [], "owner": null})"},
    {"PatchDeviceInfo", com_zelvo_Quendra_DeviceInfo_Patch,
     R"({"status": "ok", "info": {"model": "Quendra stand-in", "serial": "QSI-0001", "firmware": "@VERSION@", "name": "Quendra stand-in"}})"},
    {"ClockSet", com_zelvo_Quendra_Clock_Set,
     R"({"status": "ok", "clock": {"source": "internal", "sample_rate": 48000, "ptp_domain": 0}})"},
    {"SendSet", com_zelvo_Quendra_Send_Set, R"({"error": "member \"id\" is missing"})"},
    {"SendGet", com_zelvo_Quendra_Send_Get, R"({"status": "ok", "senders": []})"},
    {"SendRemove", com_zelvo_Quendra_Send_Remove, R"({"error": "member \"id\" is missing"})"},
    {"SendGetStatus", com_zelvo_Quendra_Send_Get_Status, R"({"status": "ok", "senders": []})"},
    {"RecvSet", com_zelvo_Quendra_Recv_Set, R"({"error": "member \"id\" is missing"})"},
    {"RecvSetDefaultSourcesPrio", com_zelvo_Quendra_Recv_SetDefaultSourcesPrio,
     R"({"error": "member \"default_sources\" is missing"})"},
    {"RecvGet", com_zelvo_Quendra_Recv_Get, R"({"status": "ok", "receivers": [], "default_sources": []})"},
    {"RecvGetStatus", com_zelvo_Quendra_Recv_Get_Status, R"({"status": "ok", "receivers": []})"},
    {"RecvGetSinkProperties", com_zelvo_Quendra_Recv_GetSinkProperties, R"({"status": "ok", "sinks": []})"},
    {"RecvRemove", com_zelvo_Quendra_Recv_Remove, R"({"error": "member \"id\" is missing"})"},
    {"ApplicationRegister", com_zelvo_Quendra_Application_Register, R"({"error": "member \"name\" is missing"})"},
};

// Deliberately doesn't call populate(): the expected replies hold only on a device in its initial
// state.
class EveryMember : public Standin, public ::testing::WithParamInterface<Fresh> {};

// Works on a copy of the row's reply, fills in the two values known only when the test runs, and
// compares it with the answer to "{}".
TEST_P(EveryMember, AnswersAnEmptyRequestFromItsOwnPartOfTheDevice) {
    std::string expected = GetParam().reply;
    // The bus hands out the unique name when the connection is made, so it can't be written in the
    // table. Rows without the placeholder pass through unchanged.
    replace_all(expected, "@ME@", unique_name(bus));
    replace_all(expected, "@VERSION@", QUENDRA_VERSION);
    EXPECT_TRUE(same_json(call(bus, GetParam().fn, "{}"), expected));
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, EveryMember, ::testing::ValuesIn(fresh), row_name);


// A filled device with two connections: `bus` owns it, `other` doesn't. Tests make the same call
// over both to see what ownership changes, or close one of them to see what a departure changes.
class Owned : public Standin {
protected:
    // Fills the device, opens the second connection and takes ownership, in that order. Every test
    // built on this fixture therefore starts with tx-1 and rx-1 present and the device owned by
    // `bus`.
    void SetUp() override {
        Standin::SetUp();
        // A fatal failure in the base SetUp() returns from that function only. Without the check
        // the lines below would go on with a connection that may never have been made.
        if (HasFatalFailure())
            return;
        populate();
        other_client = connect_to(test_bus().address());
        ASSERT_TRUE(other_client);
        other = other_client.get();
        // Kept as text because several tests close the owner's connection and still need its name
        // afterwards, to wait for it to vanish from the bus or to recognise a refusal.
        owner_name = unique_name(bus);
        ASSERT_TRUE(same_json(call(bus, com_zelvo_Quendra_Take_Ownership, "{}"),
                              R"({"status": "ok", "owner": ")" + owner_name + "\"}"));
    }
    // Undoes SetUp() in reverse: the second connection closes before the base fixture takes down
    // what it is connected to.
    void TearDown() override {
        other_client.reset();
        Standin::TearDown();
    }

    // The exact error a caller other than the owner gets while `bus` holds the device. After
    // ownership has passed to someone else it no longer applies, and a test has to build the text
    // with the new owner's name.
    std::string refusal() const { return "device is owned by " + owner_name; }

    // Owns the second connection; resetting it closes that connection.
    BusPtr other_client;
    // Borrowed from other_client and valid only as long as that is, so it must not be released on
    // its own.
    sd_bus *other = nullptr;
    std::string owner_name;
};

// A call to try both as a stranger and as the owner. Both changes[] and reads[] use it; the reads
// leave owner_error at null and never look at it.
struct Change {
    const char *name;
    blocking_fn fn;
    const char *request;
    const char *owner_error = nullptr; // what the owner's own call answers; null: success
};
void PrintTo(const Change &row, std::ostream *os) { *os << row.name; }

// Covers the ten operations that are refused to strangers; reads[] holds the six others, and
// together they make up the sixteen in fresh[]. A new operation belongs in one of the two. Each
// row has to succeed for the owner on the state populate() leaves, unless it gives an owner_error,
// so removals name tx-1 and rx-1. A fresh fixture per row means that removing something, or giving
// up the ownership, doesn't disturb the next row.
const Change changes[] = {
    {"TakeOwnership", com_zelvo_Quendra_Take_Ownership, "{}"},
    {"RemoveOwnership", com_zelvo_Quendra_Remove_Ownership, "{}"},
    {"PatchDeviceInfo", com_zelvo_Quendra_DeviceInfo_Patch, R"({"name": "Taken"})"},
    {"ClockSet", com_zelvo_Quendra_Clock_Set, R"({"source": "internal"})"},
    {"SendSet", com_zelvo_Quendra_Send_Set, R"({"id": "tx-2"})"},
    {"SendSetExisting", com_zelvo_Quendra_Send_Set, R"({"id": "tx-1", "enabled": false})"},
    {"SendRemove", com_zelvo_Quendra_Send_Remove, R"({"id": "tx-1"})"},
    {"RecvSet", com_zelvo_Quendra_Recv_Set, R"({"id": "rx-1", "sink": {"muted": true}})"},
    {"RecvSetDefaultSourcesPrio", com_zelvo_Quendra_Recv_SetDefaultSourcesPrio, R"({"default_sources": ["b"]})"},
    {"RecvRemove", com_zelvo_Quendra_Recv_Remove, R"({"id": "rx-1"})"},
    {"ApplicationRegister", com_zelvo_Quendra_Application_Register, R"({"name": "intruder"})"},
    // Not even a request the device would refuse anyway gets past the owner.
    {"SendSetMalformed", com_zelvo_Quendra_Send_Set, "not json", "request is not JSON"},
    // Giving it up is the owner's alone, whatever the request looks like.
    {"RemoveOwnershipMalformed", com_zelvo_Quendra_Remove_Ownership, "not json", "request is not JSON"},
    {"RemoveOwnershipUnknownMember", com_zelvo_Quendra_Remove_Ownership, R"({"x": 1})", R"(unknown member "x")"},
};

// One fixture per row, so each change meets a device that is filled and owned by `bus`.
class OwnedChange : public Owned, public ::testing::WithParamInterface<Change> {};

// Tries the change first as the stranger and then as the owner. The order matters: the owner's
// call may alter the device or even end the ownership, after which the refusal could no longer be
// seen.
TEST_P(OwnedChange, IsRefusedToAnotherConnectionAndOpenToTheOwner) {
    const Change &change = GetParam();
    // Read over `other`, which works because reads stay open under ownership, as OwnedRead checks.
    const std::string before = snapshot(other);
    // The error has to be the refusal even for a request that isn't JSON, so ownership must be
    // decided before the request is parsed. Take the row "SendSetMalformed": the stranger hears
    // who owns the device, and only the owner hears "request is not JSON".
    EXPECT_EQ(error_of(call(other, change.fn, change.request)), refusal());
    EXPECT_EQ(snapshot(other), before);

    // The counterpart to the refusal: the same request from the owner gets through to the
    // operation. It shows that the stranger was turned away for who it is and not for what it
    // asked.
    std::string error = error_of(call(bus, change.fn, change.request));
    // rfind(text, 0) == 0 means "starts with text". Only the beginning is compared because a parse
    // error goes on with its position in the request.
    if (change.owner_error)
        EXPECT_EQ(error.rfind(change.owner_error, 0), 0u) << error;
    else
        EXPECT_EQ(error, "<ok>");
}

INSTANTIATE_TEST_SUITE_P(Changes, OwnedChange, ::testing::ValuesIn(changes), row_name);

// The operations that leave the device as it is. They address tx-1 and rx-1 from populate(), so
// that there is something to return.
const Change reads[] = {
    {"SendGet", com_zelvo_Quendra_Send_Get, R"({"id": "tx-1"})"},
    {"SendGetStatus", com_zelvo_Quendra_Send_Get_Status, "{}"},
    {"RecvGet", com_zelvo_Quendra_Recv_Get, "{}"},
    {"RecvGetStatus", com_zelvo_Quendra_Recv_Get_Status, R"({"id": "rx-1"})"},
    {"RecvGetSinkProperties", com_zelvo_Quendra_Recv_GetSinkProperties, "{}"},
    {"GetDeviceInfo", com_zelvo_Quendra_DeviceInfo_Get, "{}"},
};

class OwnedRead : public Owned, public ::testing::WithParamInterface<Change> {};

// Both connections ask the same thing while `bus` owns the device. The replies are compared as
// plain text, which is stricter than comparing JSON: not even their layout may depend on who asks.
TEST_P(OwnedRead, IsOpenToAnotherConnection) {
    const Change &read = GetParam();
    std::string theirs = call(other, read.fn, read.request);
    EXPECT_EQ(error_of(theirs), "<ok>") << theirs;
    EXPECT_EQ(theirs, call(bus, read.fn, read.request));
}

INSTANTIATE_TEST_SUITE_P(Reads, OwnedRead, ::testing::ValuesIn(reads), row_name);

// Reads the owner over the connection that isn't the owner, so the name in the reply can't simply
// be the caller's own.
TEST_F(Owned, DeviceInfoNamesTheOwner) {
    std::string reply = call(other, com_zelvo_Quendra_DeviceInfo_Get, "{}");
    json_t *j = json_loads(reply.c_str(), 0, nullptr);
    ASSERT_TRUE(j) << reply;
    // json_object_get() lends its result and the string lives inside `j`, so both have to be used
    // before json_decref(). The check is an EXPECT so that the release below is reached even when
    // it fails. A missing or null "owner" yields a null string, which counts as different.
    EXPECT_STREQ(json_string_value(json_object_get(j, "owner")), owner_name.c_str());
    json_decref(j);
}

// A repeated TakeOwnership from the owner gets the same answer as the first, and neither releases
// the device nor passes it on.
TEST_F(Owned, TakingItAgainKeepsTheOwner) {
    EXPECT_TRUE(same_json(call(bus, com_zelvo_Quendra_Take_Ownership, "{}"),
                          R"({"status": "ok", "owner": ")" + owner_name + "\"}"));
    // Clock_Set with an empty object is the probe used in this and later tests: it is subject to
    // ownership like any change, yet alters nothing when it is let through.
    EXPECT_EQ(error_of(call(other, com_zelvo_Quendra_Clock_Set, "{}")), refusal());
}

// The bus's count of the stand-in's match rules, from the bus's statistics.
unsigned match_rules_of_the_service(sd_bus *bus) {
    // Has to start out null, since sd-bus fills it only when a call fails, and sd_bus_error_free()
    // below is reached on success as well.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    const char *owner = nullptr;
    unsigned rules = 0;
    // Finds the unique name of the connection behind the service's name, whose statistics are
    // wanted. When the call fails, || skips the read, so a null reply is never read.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", &error, &reply, "s", "com.zelvo.Quendra") < 0 ||
        sd_bus_message_read(reply, "s", &owner) < 0) {
        // Records the failure and returns 0, a count no watched owner can give; the test using
        // this function stops on it.
        ADD_FAILURE() << "no owner of the service's name";
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        return 0;
    }
    // `owner` points into the reply, so the name has to be copied before the reply is released on
    // the next line.
    const std::string unique = owner;
    // sd_bus_message_unref() returns null, which resets `reply` as well. If the next call fails,
    // the test for null below then skips the parsing instead of reading a released message.
    reply = sd_bus_message_unref(reply);
    // An EXPECT and not an ASSERT: an ASSERT can't be used in a function that returns a value, and
    // the cleanup at the end has to run in any case.
    EXPECT_GE(sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats", &error, &reply, "s",
                                 unique.c_str()),
              0)
        << error.message;
    // The reply is a dictionary from text to variant. Entering a container gives more than 0 on
    // success and 0 when no element is left, which is also what ends the loop below.
    if (reply && sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char *key = nullptr;
            sd_bus_message_read(reply, "s", &key);
            // Every value has to be consumed, read or skipped, because sd-bus can leave a
            // dictionary entry only once it has been read to its end. An entry left half read
            // would end the walk before "MatchRules" is found.
            if (strcmp(key, "MatchRules") == 0)
                sd_bus_message_read(reply, "v", "u", &rules);
            else
                sd_bus_message_skip(reply, "v");
            sd_bus_message_exit_container(reply);
        }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    // Still 0 when the bus listed no "MatchRules" entry.
    return rules;
}

TEST_F(Owned, TakingItAgainAddsNoSecondWatchOfTheOwner) {
    const unsigned before = match_rules_of_the_service(other);
    // Guards the comparison at the end: if the count couldn't be read, both values would be 0 and
    // equal, and the test would pass without having seen anything.
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Take_Ownership, "{}")), "<ok>");
    // Three more calls and the same number: one rule leaked per call would give before + 3.
    EXPECT_EQ(match_rules_of_the_service(other), before);
}

// A caller gone before the answer to its TakeOwnership is no owner: the
// device stays open to everyone else.
TEST_F(Standin, ACallerThatLeavesBeforeItsOwnershipIsAnsweredDoesNotOwnIt) {
    for (int i = 0; i < 5; i++) {
        BusPtr leaving = connect_to(test_bus().address());
        ASSERT_TRUE(leaving);
        // Taken while the connection still exists; both the wait and the expected refusal below
        // need it after the close.
        const std::string name = unique_name(leaving.get());
        sd_bus_message *m = nullptr;
        // Built by hand because the blocking library call would wait for the answer, and here the
        // caller has to be gone before that.
        ASSERT_GE(sd_bus_message_new_method_call(leaving.get(), &m, "com.zelvo.Quendra", "/com/zelvo/Quendra",
                                                 "com.zelvo.Quendra", "TakeOwnership"),
                  0);
        ASSERT_GE(sd_bus_message_append(m, "s", "{}"), 0);
        // Returns without waiting for a reply. The message may only be queued at this point; the
        // reset below is what pushes it out.
        ASSERT_GE(sd_bus_send(leaving.get(), m, nullptr), 0);
        // Drops this function's reference only; a message still queued is kept alive by the
        // connection.
        sd_bus_message_unref(m);
        leaving.reset(); // flushes the call, then closes
        // From here on the bus itself has no such connection, so any ownership still reported
        // belongs to a caller that has left.
        ASSERT_TRUE(wait_until_unowned(bus, name));
        // However the stand-in saw it, the ownership is not held once the bus said the caller left.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string error = error_of(call(bus, com_zelvo_Quendra_Clock_Set, "{}"));
            if (error == "<ok>")
                break;
            EXPECT_EQ(error, "device is owned by " + name);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Decides the round. The loop also ends when its time is up, so leaving it doesn't yet
        // mean that the device was opened.
        EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Clock_Set, "{}")), "<ok>");
    }
}

// Follows ownership from one connection to the other: `bus` gives it up, `other` can change the
// device and then takes it, and `bus` finds itself shut out in turn.
TEST_F(Owned, GivingItUpOpensTheDeviceToOthers) {
    EXPECT_TRUE(same_json(call(bus, com_zelvo_Quendra_Remove_Ownership, "{}"),
                          R"({"status": "ok", "owner": null})"));
    EXPECT_EQ(error_of(call(other, com_zelvo_Quendra_Send_Remove, R"({"id": "tx-1"})")), "<ok>");
    EXPECT_TRUE(same_json(call(other, com_zelvo_Quendra_Take_Ownership, "{}"),
                          R"({"status": "ok", "owner": ")" + unique_name(other) + "\"}"));
    // refusal() can't be used here, since it names the first owner and the device now belongs to
    // `other`.
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Clock_Set, "{}")),
              "device is owned by " + unique_name(other));
}

// Ownership lasts only as long as the connection that took it. The owner closes without calling
// RemoveOwnership, and the device has to open by itself.
TEST_F(Owned, EndsWhenTheOwnerLeavesTheBus) {
    client.reset(); // the owner's connection
    // `bus` was borrowed from `client` and dangles once that is reset; null keeps later code from
    // using it.
    bus = nullptr;
    // The bus tells every watcher in one go; the stand-in has heard it before
    // the next call from `other` reaches it.
    ASSERT_TRUE(wait_until_unowned(other, owner_name));
    // Shows two things at once: the ownership is gone, and the device's state isn't, because tx-1
    // from populate() is still there to be removed.
    EXPECT_EQ(error_of(call(other, com_zelvo_Quendra_Send_Remove, R"({"id": "tx-1"})")), "<ok>");
    EXPECT_TRUE(same_json(call(other, com_zelvo_Quendra_Take_Ownership, "{}"),
                          R"({"status": "ok", "owner": ")" + unique_name(other) + "\"}"));
}

// Only the owner's departure may end the ownership. The third connection also asks for it and is
// refused, so that a caller once turned away isn't mistaken for the owner when it leaves.
TEST_F(Owned, OutlivesAnotherConnectionLeaving) {
    BusPtr third = connect_to(test_bus().address());
    ASSERT_TRUE(third);
    const std::string third_name = unique_name(third.get());
    EXPECT_EQ(error_of(call(third.get(), com_zelvo_Quendra_Take_Ownership, "{}")), refusal());
    third.reset();
    ASSERT_TRUE(wait_until_unowned(other, third_name));
    // The device is still closed to `other` and, on the next line, still open to `bus`. Either
    // check alone would also pass on a device that refuses everyone or no one.
    EXPECT_EQ(error_of(call(other, com_zelvo_Quendra_Clock_Set, "{}")), refusal());
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Clock_Set, "{}")), "<ok>");
}


// The unique name that owns `name` on the bus of `bus`, "" when none does.
std::string owner_of(sd_bus *bus, const std::string &name) {
    // Unlike match_rules_of_the_service(), this helper records no failure of its own; an empty
    // result tells the caller, which has to check for it.
    sd_bus_message *reply = nullptr;
    const char *owner = nullptr;
    std::string text;
    // No error object is passed, because a name without an owner and a failed call both end in the
    // empty string. The text is copied from the reply before that is released.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", nullptr, &reply, "s", name.c_str()) >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0)
        text = owner;
    sd_bus_message_unref(reply);
    return text;
}

// How many match rules the bus holds for the connection `name`; -1 when it
// does not say.
long match_rules(sd_bus *bus, const std::string &name) {
    sd_bus_message *reply = nullptr;
    // Remains -1 until a "MatchRules" value has really been read, which keeps "the bus doesn't
    // say" apart from a true count of 0.
    long count = -1;
    // A bus without these statistics isn't a failure here: the caller can then leave out its
    // comparison. There is no reply to release on this path.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats", nullptr, &reply, "s",
                           name.c_str()) < 0)
        return -1;
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char *key = nullptr;
            uint32_t value = 0;
            sd_bus_message_read(reply, "s", &key);
            // Reads the variant as an unsigned number under the right key, and skips it otherwise.
            // As in the function above, the entry has to be used up before it can be left.
            if (strcmp(key, "MatchRules") == 0 && sd_bus_message_read(reply, "v", "u", &value) >= 0)
                count = value;
            else
                sd_bus_message_skip(reply, "v");
            sd_bus_message_exit_container(reply);
        }
    }
    sd_bus_message_unref(reply);
    return count;
}

// A false announcement that the owner's name has changed hands, to be sent by an ordinary client
// in the form the bus itself uses.
struct Forgery {
    const char *name;
    const char *new_owner; // @OWNER@ is the owner's unique name
    bool unicast;          // sent straight to the stand-in, else broadcast
};
void PrintTo(const Forgery &row, std::ostream *os) { *os << row.name; }

// An empty new owner is how the bus says that a name is gone. The other two values claim that the
// name moved, to itself or to another connection. The last row repeats the departure without a
// destination, so it goes out only to connections whose match rules let it in.
const Forgery forgeries[] = {
    {"OwnerLeft", "", true},
    {"OwnerMovedToItself", "@OWNER@", true},
    {"OwnerMovedToTheBus", ":1.1", true},
    {"OwnerLeftBroadcast", "", false},
};

class ForgedOwnerChange : public Owned, public ::testing::WithParamInterface<Forgery> {};

TEST_P(ForgedOwnerChange, FromAnotherClientNeitherEndsNorMovesTheOwnership) {
    const Forgery &forgery = GetParam();
    const std::string standin_name = owner_of(other, service_name);
    ASSERT_FALSE(standin_name.empty());
    std::string new_owner = forgery.new_owner;
    replace_all(new_owner, "@OWNER@", owner_name);

    sd_bus_message *signal = nullptr;
    // Path, interface and member are the ones the bus uses for its own announcement. What a client
    // can't imitate is the sender: the bus fills that in, and here it is the unique name of
    // `other`.
    ASSERT_GE(sd_bus_message_new_signal(other, &signal, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "NameOwnerChanged"),
              0);
    // The three texts are the name, its old owner and its new one. For the row "OwnerLeft" they
    // are the owner's unique name twice and then "", as when that connection closes.
    ASSERT_GE(sd_bus_message_append(signal, "sss", owner_name.c_str(), owner_name.c_str(), new_owner.c_str()), 0);
    // The destination has to be set before sending, because a message can't be altered once it is
    // sent. Left out, the signal is a broadcast.
    if (forgery.unicast) {
        ASSERT_GE(sd_bus_message_set_destination(signal, standin_name.c_str()), 0);
    }
    ASSERT_GE(sd_bus_send(other, signal, nullptr), 0);
    sd_bus_message_unref(signal);

    // The bus delivers one sender's messages in order: the signal is handled
    // before these calls.
    EXPECT_EQ(error_of(call(other, com_zelvo_Quendra_Take_Ownership, "{}")), refusal());
    // The refusal of TakeOwnership above shows that `other` didn't gain the device; this one shows
    // that it didn't become open to all either.
    EXPECT_EQ(error_of(call(other, com_zelvo_Quendra_Send_Remove, R"({"id": "tx-1"})")), refusal());
    // The real owner is still let in, so the ownership wasn't moved to the name the signal gave.
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Clock_Set, "{}")), "<ok>");

    // The real departure still ends it.
    client.reset();
    bus = nullptr;
    ASSERT_TRUE(wait_until_unowned(other, owner_name));
    EXPECT_TRUE(same_json(call(other, com_zelvo_Quendra_Take_Ownership, "{}"),
                          R"({"status": "ok", "owner": ")" + unique_name(other) + "\"}"));
}

INSTANTIATE_TEST_SUITE_P(Signals, ForgedOwnerChange, ::testing::ValuesIn(forgeries), row_name);

// Each of 2000 connections takes the device and leaves without giving it back. Both the ownership
// and the bus's match rule for it have to go every time, which the loop and the final count check.
TEST_F(Standin, ThousandsOfOwnersComingAndGoingLeaveNothingBehind) {
    const std::string standin_name = owner_of(bus, service_name);
    ASSERT_FALSE(standin_name.empty());
    const long rules_before = match_rules(bus, standin_name);
    for (int i = 0; i < 2000; i++) {
        BusPtr owner = connect_to(test_bus().address());
        ASSERT_TRUE(owner);
        const std::string name = unique_name(owner.get());
        // Also the check on the cycle before: had the previous owner not been forgotten, the
        // answer would be a refusal. ASSERT stops at the first bad cycle instead of repeating the
        // failure thousands of times.
        ASSERT_TRUE(same_json(call(owner.get(), com_zelvo_Quendra_Take_Ownership, "{}"),
                              R"({"status": "ok", "owner": ")" + name + "\"}"))
            << "cycle " << i;
        owner.reset();
        // Without the wait the next connection could ask while the last owner is still on the bus,
        // and be refused rightly.
        ASSERT_TRUE(wait_until_unowned(bus, name)) << "cycle " << i;
    }
    // The test's own connection takes the device and gives it back, so the count below is compared
    // in the same unowned state as the one before the loop.
    EXPECT_TRUE(same_json(call(bus, com_zelvo_Quendra_Take_Ownership, "{}"),
                          R"({"status": "ok", "owner": ")" + unique_name(bus) + "\"}"));
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Remove_Ownership, "{}")), "<ok>");
    // The stand-in asked to forget each owner's watch before it answered the
    // calls above, and the bus takes one connection's requests in order.
    if (rules_before >= 0) {
        // A rule left behind by each owner would show as rules_before + 2000.
        EXPECT_EQ(match_rules(bus, standin_name), rules_before);
    }
}

// What each handler refuses is tested in-process (unit/device_test.cpp); on
// the bus, the limit the stand-in reads a request up to.
TEST_F(Standin, ReadsARequestOfExactlyTheLimitAndNoMore) {
    std::string request = R"({"id": "tx-1"})";
    // Pads with spaces before the closing brace, where JSON ignores them, so the request keeps its
    // meaning. It starts at 14 bytes, which makes 65522 spaces inserted at position 13.
    request.insert(request.size() - 1, 65536 - request.size(), ' ');
    ASSERT_EQ(request.size(), 65536u);
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Set, request)), "<ok>");
    request.insert(request.size() - 1, " ");
    // Uses Remove so that a request read in spite of its size would have an effect: tx-1 would be
    // gone, and the Get below would fail.
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Remove, request)), "request is larger than 65536 bytes");
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Get, R"({"id": "tx-1"})")), "<ok>");
}

// A kind of entry of which the device holds a limited number, with the call that adds one.
struct Capacity {
    const char *name;
    blocking_fn fn;
    // The member that identifies an entry: "id" for senders and receivers, "name" for
    // applications.
    const char *member;
    const char *error;
};
void PrintTo(const Capacity &row, std::ostream *os) { *os << row.name; }

const Capacity capacities[] = {
    {"Senders", com_zelvo_Quendra_Send_Set, "id", "too many senders (at most 64)"},
    {"Receivers", com_zelvo_Quendra_Recv_Set, "id", "too many receivers (at most 64)"},
    {"Applications", com_zelvo_Quendra_Application_Register, "name", "too many applications (at most 64)"},
};

class Full : public Standin, public ::testing::WithParamInterface<Capacity> {};

// Fills one list to its limit, is refused one more entry, and then updates an existing one. The
// limit has to count entries and not calls, or a full device could no longer be changed.
TEST_P(Full, RefusesOneMoreButStillUpdatesWhatItHas) {
    const Capacity &c = GetParam();
    // Builds the smallest request that makes an entry; for senders request(0) is {"id": "n0"}.
    auto request = [&](int i) { return "{\"" + std::string(c.member) + "\": \"n" + std::to_string(i) + "\"}"; };
    // Makes n0 to n63, which is exactly 64 entries. ASSERT stops at the first refusal, since the
    // checks after the loop mean nothing on a list that isn't full.
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(error_of(call(bus, c.fn, request(i))), "<ok>") << i;
    const std::string before = snapshot(bus);
    // n64 would be the 65th entry.
    EXPECT_EQ(error_of(call(bus, c.fn, request(64))), c.error);
    EXPECT_EQ(snapshot(bus), before);
    // n63 was the last one to fit, so this is an update, and it has to work while the list is
    // full.
    EXPECT_EQ(error_of(call(bus, c.fn, request(63))), "<ok>");
}

INSTANTIATE_TEST_SUITE_P(Limits, Full, ::testing::ValuesIn(capacities), row_name);


// The text from `open` to the next `close`, or "" when either is missing.
std::string section(const std::string &text, const std::string &open, const std::string &close) {
    // The result begins with `open` itself and stops short of `close`. The first `close` after the
    // start ends it, which is enough for interfaces and methods because neither nests within its
    // own kind.
    size_t start = text.find(open);
    if (start == std::string::npos)
        return "";
    size_t end = text.find(close, start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

TEST_F(Standin, IntrospectionListsEveryMemberWithAStringInAndOut) {
    // sd-bus answers Introspect only to a call without arguments, which the
    // library cannot make: it always sends the request text.
    char *refused = quendra_template(bus, "{}", "org.freedesktop.DBus.Introspectable", "Introspect");
    // A failed call gives null, and g_free() accepts that, so the pointer can be released either
    // way.
    EXPECT_EQ(refused, nullptr);
    g_free(refused);
    // Drops what the deliberate failure above logged, so that it doesn't count as output of the
    // calls that follow.
    log.clear();

    sd_bus_message *reply = nullptr;
    // The empty signature at the end means a call without arguments, which is the form sd-bus
    // answers.
    ASSERT_GE(sd_bus_call_method(bus, service_name, "/com/zelvo/Quendra", "org.freedesktop.DBus.Introspectable",
                                 "Introspect", nullptr, &reply, ""),
              0);
    const char *xml = nullptr;
    ASSERT_GE(sd_bus_message_read(reply, "s", &xml), 0);
    // `xml` points into the reply, so the text is copied before the reply is released.
    const std::string text = xml;
    sd_bus_message_unref(reply);

    // Goes one way only: an operation missing from the XML fails, an additional one isn't noticed.
    for (const ExpectedOperation &m : expected_operations) {
        SCOPED_TRACE(std::string(m.interface) + "." + m.member);
        // The closing quote and bracket are part of the search. Without them "com.zelvo.Quendra"
        // would also match the start of "com.zelvo.Quendra.Netsend", and the wrong interface would
        // be searched.
        std::string iface = section(text, std::string("<interface name=\"") + m.interface + "\">", "</interface>");
        ASSERT_FALSE(iface.empty());
        // Searched within the interface's own section, so that a method of the same name in
        // another interface can't stand in for a missing one.
        std::string method = section(iface, std::string("<method name=\"") + m.member + "\">", "</method>");
        ASSERT_FALSE(method.empty());
        // A plain text search, so it relies on sd-bus writing the attributes in the order type,
        // name, direction.
        EXPECT_NE(method.find(R"(<arg type="s" name="request" direction="in"/>)"), std::string::npos) << method;
        EXPECT_NE(method.find(R"(<arg type="s" name="reply" direction="out"/>)"), std::string::npos) << method;
    }
}

// A call that is not one of the operations as they are declared, answered with
// the bus error a plain sd-bus object gives.
struct Misaddressed {
    // Used for the name of the test.
    const char *name;
    const char *path;
    const char *interface; // null: the call carries none
    const char *member;
    bool string_argument; // else an integer
    const char *error;
};
void PrintTo(const Misaddressed &row, std::ostream *os) { *os << row.name; }

// Each row departs from a correct call in one respect: the argument's type, the member, the
// interface or the path. Leaving out the interface is expected to give the same error as naming an
// object that doesn't exist, although the path is right.
const Misaddressed misaddressed[] = {
    {"WrongSignature", "/com/zelvo/Quendra", "com.zelvo.Quendra.Netsend", "Set", false, SD_BUS_ERROR_INVALID_ARGS},
    {"UnknownMember", "/com/zelvo/Quendra", "com.zelvo.Quendra.Netsend", "Explode", true,
     SD_BUS_ERROR_UNKNOWN_METHOD},
    {"NoInterface", "/com/zelvo/Quendra", nullptr, "GetDeviceInfo", true, SD_BUS_ERROR_UNKNOWN_OBJECT},
    {"OtherObject", "/com/zelvo/Other", "com.zelvo.Quendra", "GetDeviceInfo", true, SD_BUS_ERROR_UNKNOWN_OBJECT},
};

class MisaddressedCall : public Standin, public ::testing::WithParamInterface<Misaddressed> {};

// Builds the message with sd-bus directly, because the library's calls have their path, interface,
// member and text argument fixed.
TEST_P(MisaddressedCall, GetsTheBusErrorOfAPlainObject) {
    const Misaddressed &row = GetParam();
    sd_bus_message *m = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(bus, &m, service_name, row.path, row.interface, row.member), 0);
    // Only the type matters: "u" makes it an integer where the operation declares a string, and
    // the value 7 is never looked at.
    ASSERT_GE(row.string_argument ? sd_bus_message_append(m, "s", "{}") : sd_bus_message_append(m, "u", 7u), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    // sd_bus_call() turns an error reply into a negative result and fills `error`. The timeout of
    // 0 asks for the default one.
    EXPECT_LT(sd_bus_call(bus, m, 0, &error, &reply), 0);
    // Compares the error's name and leaves its message open, since the name is what a caller can
    // act on.
    EXPECT_TRUE(sd_bus_error_has_name(&error, row.error)) << error.name;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Get, "{}")), "<ok>");
}

INSTANTIATE_TEST_SUITE_P(Calls, MisaddressedCall, ::testing::ValuesIn(misaddressed), row_name);


// One run of the program as a child process: its arguments, its exit status and a piece of what it
// prints.
struct Invocation {
    const char *name;
    std::vector<std::string> args; // @BUS@ is the test bus's address
    int status;
    const char *output; // expected in stderr, or in stdout for status 0
};
void PrintTo(const Invocation &row, std::ostream *os) { *os << row.name; }

const Invocation invocations[] = {
    {"Help", {"--help"}, 0, "--address ADDR"},
    {"Version", {"--version"}, 0, "quendra-standin " QUENDRA_VERSION "\n"},
    {"ShortHelp", {"-h"}, 0, "--address ADDR"},
    // --help and --version win over the other options of a command line that
    // parses, as in quendra-call; an unknown option, a second of them or an
    // argument is still a usage error.
    {"HelpBesideOtherOptions", {"--verbose", "--fault", "*=exit", "--help"}, 0, "--address ADDR"},
    {"VersionBesideTwoBuses", {"--user", "--system", "--version"}, 0, "quendra-standin " QUENDRA_VERSION "\n"},
    {"HelpBeforeAnUnknownOption", {"--help", "--bogus"}, 64, "quendra-standin: unknown option '--bogus' (see --help)\n"},
    {"HelpAndVersion", {"--version", "-h"}, 64, "quendra-standin: choose one of --help and --version\n"},
    {"HelpWithAnArgument", {"--help", "more"}, 64, "quendra-standin: --help takes no arguments\n"},
    {"HelpWithRunsCommand", {"--run", "--help", "--", "true"}, 64, "quendra-standin: --help takes no arguments\n"},
    {"UnknownOption", {"--bogus"}, 64, "quendra-standin: unknown option '--bogus' (see --help)\n"},
    {"UnknownShortOptionInAGroup", {"-xv"}, 64, "quendra-standin: unknown option '-x' (see --help)\n"},
    {"MisspeltOptionIsNamed", {"--adress", "unix:path=/run/x"}, 64,
     "quendra-standin: unknown option '--adress' (see --help); did you mean '--address'?\n"},
    {"MisspeltOptionWithItsValueIsNamed", {"--dumpstate=end.json"}, 64,
     "unknown option '--dumpstate' (see --help); did you mean '--dump-state'?\n"},
    {"PrefixOfTwoOptionsNamesBoth", {"--ver"}, 64,
     "quendra-standin: option '--ver' is ambiguous: --verbose, --version (see --help)\n"},
    {"ValueForAnOptionWithout", {"--run=yes", "--", "true"}, 64, "quendra-standin: option '--run' takes no value\n"},
    {"SweepsOptionWithoutSweep", {"--jobs", "2", "--run", "--", "true"}, 64,
     "quendra-standin: --jobs goes with --sweep\n"},
    {"SweepsOptionWithItsValueWithoutSweep", {"--sweep-shard=1/2"}, 64, "quendra-standin: --sweep-shard goes with --sweep\n"},
    // An option typed with terminal controls is not repeated.
    {"UnknownOptionWithAnEscape", {"--\x1b[2J"}, 64, "unknown option '(not shown)'"},
    {"AddressWithoutValue", {"--address"}, 64, "option '--address' needs a value"},
    {"EmptyAddress", {"--address="}, 64, "--address needs a bus address"},
    {"TwoBuses", {"--user", "--system"}, 64, "choose one of --address, --user and --system"},
    {"ExtraArgument", {"--user", "more"}, 64, "unexpected argument 'more'"},
    {"NoBusThere", {"--address", "unix:path=/nonexistent/quendra-bus"}, 1,
     "cannot connect to unix:path=/nonexistent/quendra-bus: No such file or directory\n"},
    {"BadAddress", {"--address", "no-such-transport:"}, 1, "cannot connect to no-such-transport:"},
    // The test bus is the session and the system bus here, and the fixture's
    // stand-in owns the name on it.
    {"NameTakenOnTheGivenBus", {"--address", "@BUS@"}, 1, "com.zelvo.Quendra is already owned"},
    {"SessionBusByDefault", {}, 1, "com.zelvo.Quendra is already owned"},
    {"SessionBus", {"--user"}, 1, "com.zelvo.Quendra is already owned"},
    {"SystemBus", {"--system"}, 1, "com.zelvo.Quendra is already owned"},
    // A fault rule that does not parse is named back with what is wrong
    // (each refusal: unit/faults_test.cpp).
    {"FaultUnknownOperation", {"--fault", "send.sett=error:a.B"}, 64,
     "--fault 'send.sett=error:a.B': unknown operation"},
    {"FaultBadAfterAGoodOne", {"--fault", "*=exit", "--fault", "send.set=nothing"}, 64,
     "--fault 'send.set=nothing': unknown action"},
    {"FaultWithAnEscape", {"--fault", "\x1b[2J=exit"}, 64, "--fault ' [2J=exit': unknown operation"},
    {"RecordWithoutAName", {"--record="}, 64, "--record needs a file name"},
    {"RecordInAMissingFolder", {"--record", "/nonexistent/quendra/calls"}, 64,
     "--record /nonexistent/quendra/calls: No such file or directory\n"},
    {"StateMissing", {"--state", "/nonexistent/quendra/state.json"}, 64,
     "--state /nonexistent/quendra/state.json: No such file or directory\n"},
    {"DumpStateInAMissingFolder", {"--dump-state", "/nonexistent/quendra/state.json"}, 64,
     "--dump-state /nonexistent/quendra/state.json: cannot write there: No such file or directory\n"},
    {"DumpStateOnAFolder", {"--dump-state", "/tmp"}, 64, "--dump-state /tmp: cannot write there: Is a directory\n"},
};

// True when `text` holds no terminal control but the line ends.
bool terminal_safe(const std::string &text) {
    // Read as unsigned char so that bytes from 0x80 up aren't negative and caught by the first
    // comparison. Besides the controls below 0x20, tab and carriage return among them, it refuses
    // 0x7f and 0x9b, which some terminals take as the start of a control sequence. That holds for
    // a 0x9b inside a multi-byte character too.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c == 0x7f || c == 0x9b)
            return false;
    return true;
}

class CommandLine : public Standin, public ::testing::WithParamInterface<Invocation> {};

TEST_P(CommandLine, ExitsWithItsStatusAndSaysWhy) {
    const Invocation &inv = GetParam();
    std::vector<std::string> argv = {QUENDRA_STANDIN_PROGRAM};
    // Each argument is copied, because the placeholder for the bus address is replaced in place
    // and the row is constant.
    for (std::string arg : inv.args) {
        replace_all(arg, "@BUS@", test_bus().address());
        argv.push_back(arg);
    }
    std::string out, err;
    EXPECT_EQ(run_command(argv, &out, &err), inv.status) << err;
    // What was asked for, help or version, belongs on stdout; a reason for failing belongs on
    // stderr.
    const std::string &where = inv.status == 0 ? out : err;
    // A search and not an exact comparison, so a row may give just the telling part. Rows that end
    // in a line break also fix where the line ends.
    EXPECT_NE(where.find(inv.output), std::string::npos) << where;
    if (inv.status != 0) {
        EXPECT_EQ(out, "") << "nothing but the ready line belongs on stdout";
    }
    // Arguments are repeated in error messages, and some rows put an escape character in them. The
    // row "FaultWithAnEscape" expects a space in its place.
    EXPECT_TRUE(terminal_safe(err)) << err;
    // The refused one took nothing from the running stand-in.
    EXPECT_EQ(error_of(call(bus, com_zelvo_Quendra_Send_Get, "{}")), "<ok>");
}

INSTANTIATE_TEST_SUITE_P(Options, CommandLine, ::testing::ValuesIn(invocations), row_name);

// A bus whose policy forbids owning the name: the stand-in says so, and what
// a policy must allow, rather than a bare "permission denied".
TEST(StandinOnABusThatForbidsTheName, SaysThePolicyForbidsItAndWhatToAllow) {
    PrivateBus denying;
    ASSERT_TRUE(denying.start("<deny own=\"com.zelvo.Quendra\"/>"));
    std::string out, err;
    EXPECT_EQ(run_command({QUENDRA_STANDIN_PROGRAM, "--address", denying.address()}, &out, &err), 1);
    EXPECT_EQ(out, "");
    const struct passwd *entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const std::string user = entry->pw_name;
    EXPECT_EQ(err, "quendra-standin: the bus's security policy forbids " + user + " (uid " +
                       std::to_string(getuid()) + ") to own the name com.zelvo.Quendra\n"
                       "quendra-standin: a policy must allow it: <policy user=\"" + user +
                       "\"><allow own=\"com.zelvo.Quendra\"/></policy> (a system bus's policy "
                       "lives in /etc/dbus-1/system.d/)\n");
}

// A run whose standard output can't be written, in one of two ways.
struct LostOutput {
    const char *name;
    const char *option;
    bool full; // /dev/full, else a closed standard output
};
void PrintTo(const LostOutput &row, std::ostream *os) { *os << row.name; }

// Both options that print to stdout, each with both kinds of loss.
const LostOutput lost_outputs[] = {
    {"HelpToAFullDisk", "--help", true},
    {"HelpToAClosedOutput", "--help", false},
    {"VersionToAFullDisk", "--version", true},
    {"VersionToAClosedOutput", "--version", false},
};

class LostStdout : public ::testing::TestWithParam<LostOutput> {};

// Output that is lost has to end in a failure. Otherwise a script that saves the version to a full
// disk would see success and an empty file.
TEST_P(LostStdout, ExitsWithTheOutputStatusAndOneLine) {
    std::string err;
    EXPECT_EQ(run_with_lost_stdout({QUENDRA_STANDIN_PROGRAM, GetParam().option}, GetParam().full, "", &err), 74);
    // The whole of stderr is compared, so a second line would fail as well. Writing to /dev/full
    // always fails for lack of space, and a closed descriptor is a bad one; the two reasons differ
    // accordingly.
    EXPECT_EQ(err, GetParam().full ? "quendra-standin: cannot write standard output: No space left on device\n"
                                   : "quendra-standin: cannot write standard output: Bad file descriptor\n");
}

INSTANTIATE_TEST_SUITE_P(Outputs, LostStdout, ::testing::ValuesIn(lost_outputs), row_name);

// An interrupt counts as a normal end, with status 0, and the service's name is free again
// afterwards. The test's own connection stays open and is used to see that.
TEST_F(Standin, EndsCleanlyOnSigint) {
    EXPECT_EQ(standin.stop(SIGINT), 0);
    ASSERT_TRUE(wait_until_unowned(bus, service_name));
}

class VerboseStandin : public Standin {
protected:
    std::vector<std::string> standin_args() const override { return {"--verbose"}; }
};

// Puts one marker text in each place a request can carry it: a value, a member's name, text that
// isn't JSON, and a request refused for ownership. The log has to name caller, operation and
// outcome each time and never hold the marker.
TEST_F(VerboseStandin, LinesNameTheCallButNeverItsRequest) {
    const std::string secret = "pa55-w0rd-7781";
    BusPtr other = connect_to(test_bus().address());
    ASSERT_TRUE(other);
    call(bus, com_zelvo_Quendra_Send_Set, R"({"id": "tx-1", "name": ")" + secret + "\"}");
    // The marker is now the name of an unknown member. Errors of that kind repeat the name to the
    // caller, so this is where it could slip into the log.
    call(bus, com_zelvo_Quendra_Send_Set, R"({"id": "tx-1", ")" + secret + "\": 1}");
    // Cut off in the middle of a member's name, so the request fails in the parser.
    call(bus, com_zelvo_Quendra_DeviceInfo_Patch, "{\"" + secret);
    // From here on the device belongs to `bus`, which makes the next call, from `other`, one that
    // is refused.
    call(bus, com_zelvo_Quendra_Take_Ownership, "{}");
    call(other.get(), com_zelvo_Quendra_DeviceInfo_Patch, R"({"token": ")" + secret + "\"}");
    // Ended before its output is read, so that the text below is complete, and nothing printed on
    // the way out escapes the search.
    EXPECT_EQ(standin.stop(), 0);

    const std::string text = standin_err.text();
    const std::string me = unique_name(bus);
    // The expected line runs up to its line break, so nothing may follow the outcome, neither a
    // detail of the request nor the reason for an error.
    EXPECT_NE(text.find("send.set from " + me + ": ok\n"), std::string::npos) << text;
    EXPECT_NE(text.find("send.set from " + me + ": error\n"), std::string::npos) << text;
    EXPECT_NE(text.find("owned by " + me + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("device-info.patch from " + unique_name(other.get()) + ": error\n"),
              std::string::npos)
        << text;
    // The check the test exists for; the ones before it make sure that the lines were really
    // written and the log isn't just empty.
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

class VerboseFaultyStandin : public Standin {
protected:
    std::vector<std::string> standin_args() const override {
        return {"--verbose", "--fault", "send.get=error:com.example.Error.Busy:busy, try again",
                "--fault", "recv.get=not-string", "--fault", "clock.set=delay:0", "--fault",
                "device-info.get=delay:40"};
    }
};

TEST_F(VerboseFaultyStandin, LinesCarryTheFaultAndTheErrorName) {
    g_free(com_zelvo_Quendra_Send_Get(bus, "{}")); // each of the two fails, and logs why
    g_free(com_zelvo_Quendra_Recv_Get(bus, "{}"));
    call(bus, com_zelvo_Quendra_Clock_Set, "{}");
    call(bus, com_zelvo_Quendra_DeviceInfo_Get, "{}");
    EXPECT_EQ(standin.stop(), 0);
    const std::string text = standin_err.text(), me = unique_name(bus);
    // A delay ends in the source's answer, and the line says by how much it was held.
    for (const std::string &line : {"send.get from " + me + ": fault error com.example.Error.Busy\n",
                                   "recv.get from " + me + ": fault not-string\n",
                                   "clock.set from " + me + ": ok (delayed 0 ms by a fault)\n",
                                   "device-info.get from " + me + ": ok (delayed 40 ms by a fault)\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
    EXPECT_EQ(text.find("busy, try again"), std::string::npos) << text;
}

TEST(StandinBus, LosingTheBusEndsItWithAFailure) {
    PrivateBus own;
    ASSERT_TRUE(own.start());
    ChildProcess standin;
    ASSERT_TRUE(standin.start({QUENDRA_STANDIN_PROGRAM, "--address", own.address()}));
    own.kill_daemon();
    EXPECT_EQ(standin.stop(0), 1); // signal 0: only waits for it to end
}

} // namespace
