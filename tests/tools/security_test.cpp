// The tools against each other on the private bus: a secret in requests and
// replies reaches no diagnostic of quendra-call or quendra-standin, and the
// stand-in knows an owner only by the sender of its messages.
#include "fixture.h"

#include <quendra.h>

#include <jansson.h>

using namespace quendra_test;

namespace {

class Tools : public StandinTest {
protected:
    // Verbose logging gives the search for the secret a log that names the operations called.
    std::vector<std::string> standin_args() const override { return {"--verbose"}; }

    struct Run {
        int status;
        std::string out, err;
    };
    // Puts the program and the bus address in front of the given arguments, and keeps the two
    // output streams apart because the secret may be allowed on one and not on the other.
    Run call(std::vector<std::string> args, const std::string &input = "") {
        args.insert(args.begin(), {QUENDRA_CALL_PROGRAM, "--address", test_bus().address()});
        Run run;
        run.status = run_command(args, &run.out, &run.err, input);
        return run;
    }
};

struct ToolStep {
    const char *name;
    std::vector<std::string> args; // @S@ stands for the secret
    std::string input;
    // In the rows, 0 is a call that succeeds, 1 a value the service refuses, 2 an unknown member,
    // and 64 a malformed request or member name. The batch mixes good, malformed and refused lines
    // and ends with 64.
    int status;
    bool secret_on_stdout; // the reply carries it: intended output
};
void PrintTo(const ToolStep &s, std::ostream *os) { *os << s.name; }

// Holds no character that JSON would escape, so a plain search finds it inside a reply too. It
// must not contain the mark @S@, or with_secret would never finish.
const std::string secret = "pa55-Tr0ub4dor-e91c";

std::string with_secret(std::string text) {
    // Each search starts again from the beginning, and the loop ends once no mark is left.
    for (size_t at; (at = text.find("@S@")) != std::string::npos;)
        text.replace(at, 3, secret);
    return text;
}

// In order, on one stand-in: the first step stores the secret on the device.
const ToolStep steps[] = {
    {"PatchStoresIt", {"device-info.patch", R"({"note": "@S@"})"}, "", 0, true},
    {"ReadingRepliesWithIt", {"device-info.get"}, "", 0, true},
    {"PrettyReply", {"--pretty", "device-info.get"}, "", 0, true},
    {"RefusedValue", {"send.set", R"({"id": "tx-1", "port": "@S@"})"}, "", 1, false},
    {"RefusedValueNonBlocking", {"--async", "send.set", R"({"id": "tx-1", "address": "@S@"})"}, "", 1, false},
    {"RefusedName", {"application.register", R"({"name": "@S@ !"})"}, "", 1, false},
    {"RequestNotJson", {"device-info.patch", "note=@S@"}, "", 64, false},
    {"RequestCutShort", {"device-info.patch", R"({"note": "@S@")"}, "", 64, false},
    {"RequestFromStdinNotJson", {"device-info.patch", "-"}, "{\"note\": @S@}", 64, false},
    // Jansson's own message quotes the text near the fault: a whole string, here.
    {"RequestNotUtf8", {"device-info.patch", "{\"note\": \"@S@\xC3\x28\"}"}, "", 64, false},
    {"RequestWithAControlCharacter", {"device-info.patch", "{\"note\": \"@S@\x01\"}"}, "", 64, false},
    {"RequestWithABadEscape", {"device-info.patch", "{\"note\": \"@S@\\q\"}"}, "", 64, false},
    {"InvalidMemberName", {"--member", "1Patch", R"({"note": "@S@"})"}, "", 64, false},
    {"InvalidMemberNameNonBlocking", {"--async", "--member", "1Patch", R"({"note": "@S@"})"}, "", 64, false},
    {"UnknownMember", {"--interface", "com.zelvo.Quendra", "--member", "Nope", R"({"note": "@S@"})"}, "", 2, false},
    {"Batch", {"--batch"},
     "device-info.patch {\"note\": \"@S@\"}\ndevice-info.patch {\"note\": @S@\nsend.set {\"id\": \"tx-1\", "
     "\"port\": \"@S@\"}\ndevice-info.get\n",
     65, true},
};

class ToolSecret : public Tools, public ::testing::WithParamInterface<ToolStep> {};

TEST_P(ToolSecret, ReachesNoDiagnosticOfEitherTool) {
    const ToolStep &step = GetParam();
    std::vector<std::string> args;
    for (const auto &a : step.args)
        args.push_back(with_secret(a));
    // Every other step stores the secret itself first, so it does not depend on PatchStoresIt
    // having run. This also puts a device-info.patch call in the log for steps whose own request
    // never gets that far.
    if (step.name != std::string("PatchStoresIt")) {
        ASSERT_EQ(call({"device-info.patch", with_secret(R"({"note": "@S@"})")}).status, 0);
    }

    Run run = call(args, with_secret(step.input));
    EXPECT_EQ(run.status, step.status) << run.err;
    // Checks both directions: a reply that should carry the secret and does not fails as well.
    EXPECT_EQ(run.out.find(secret) != std::string::npos, step.secret_on_stdout) << run.out;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    // An empty standard error would pass the search above without proving anything.
    if (step.status != 0) {
        EXPECT_FALSE(run.err.empty()) << "a failure must say why";
    }

    EXPECT_EQ(standin.stop(), 0);
    const std::string service_said = standin_err.text();
    // Shows that the log did record the calls; otherwise an empty one would satisfy the next
    // check.
    EXPECT_NE(service_said.find("device-info.patch"), std::string::npos) << service_said;
    EXPECT_EQ(service_said.find(secret), std::string::npos) << service_said;
}

INSTANTIATE_TEST_SUITE_P(Steps, ToolSecret, ::testing::ValuesIn(steps), row_name);

TEST_F(Tools, TheLibrarysLineForAMissingServiceCarriesNoSecret) {
    standin.stop();
    // The name must be gone from the bus first, or the call might still find its service.
    ASSERT_TRUE(wait_until_unowned(bus, service_name));
    Run run = call({"device-info.patch", with_secret(R"({"note": "@S@"})")});
    EXPECT_EQ(run.status, 69);
    // The line names the interface and member that failed, which is enough to place the fault
    // without quoting the request.
    EXPECT_NE(run.err.find("Failed to call dbus method com.zelvo.Quendra/PatchDeviceInfo"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
}

// The owner is whoever sent TakeOwnership; naming someone in a request counts for nothing.
std::string owner_of(sd_bus *bus) {
    // Gives the owner's bus name, "null" when the reply says there is none, and "?" when the reply
    // is missing, is not JSON or has no usable owner, so a failed read cannot pass for an unowned
    // device.
    char *reply = com_zelvo_Quendra_DeviceInfo_Get(bus, "{}");
    json_t *doc = reply ? json_loads(reply, 0, nullptr) : nullptr;
    g_free(reply);
    json_t *owner = json_object_get(doc, "owner");
    // The owner belongs to doc, so its text is copied before doc is released.
    std::string name = json_is_string(owner) ? json_string_value(owner) : json_is_null(owner) ? "null" : "?";
    json_decref(doc);
    return name;
}

// Takes over the reply and frees it, so a call can be written directly as the argument.
bool succeeds(char *reply) {
    gboolean ok = quendra_dbus_check_call_successful(reply, nullptr);
    g_free(reply);
    return ok;
}

TEST_F(Tools, OwnershipFollowsTheSenderNeverTheRequest) {
    // A second connection to the same bus gets its own unique name, which makes it a different
    // sender.
    BusPtr other_bus = connect_to(test_bus().address());
    ASSERT_TRUE(other_bus);
    sd_bus *owner = bus, *other = other_bus.get();
    const std::string me = unique_name(owner), them = unique_name(other);
    const std::string naming_owner = "{\"owner\": \"" + me + "\"}";

    // Nobody owns it: naming another connection does not hand it over.
    EXPECT_FALSE(succeeds(com_zelvo_Quendra_Take_Ownership(other, naming_owner.c_str())));
    EXPECT_EQ(owner_of(owner), "null");

    // The checks that follow mean nothing unless this connection really owns the device.
    ASSERT_TRUE(succeeds(com_zelvo_Quendra_Take_Ownership(owner, "{}")));
    EXPECT_EQ(owner_of(other), me);
    // Another connection naming the owner is still another connection.
    EXPECT_FALSE(succeeds(com_zelvo_Quendra_Take_Ownership(other, naming_owner.c_str())));
    EXPECT_FALSE(succeeds(com_zelvo_Quendra_Remove_Ownership(other, naming_owner.c_str())));
    EXPECT_FALSE(succeeds(com_zelvo_Quendra_DeviceInfo_Patch(other, ("{\"owner\": \"" + me + "\", \"name\": \"x\"}").c_str())));
    // With an empty request the other connection is still refused, so the refusals above do not
    // rest on the owner member alone.
    EXPECT_FALSE(succeeds(com_zelvo_Quendra_Take_Ownership(other, "{}")));
    EXPECT_EQ(owner_of(other), me);
    // Nor can the owner pass it on by naming someone.
    EXPECT_FALSE(succeeds(com_zelvo_Quendra_Take_Ownership(owner, ("{\"owner\": \"" + them + "\"}").c_str())));
    EXPECT_EQ(owner_of(other), me);
    // The real owner can still release the device, so none of the refused requests disturbed its
    // ownership.
    EXPECT_TRUE(succeeds(com_zelvo_Quendra_Remove_Ownership(owner, "{}")));
    EXPECT_EQ(owner_of(other), "null");
}

} // namespace
