// quendra-standin in front of devices on a bus whose policy is not the
// project's: one of the machine's stock session configuration, which lets any
// client send a reply nobody asked for and carries messages larger than the
// bus served takes. The device is another stand-in that holds recv.get for a
// while, or in its place python-dbusmock or the suite's own peer.
#include "forwarding.h"
#include "kit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

namespace quendra_test {
namespace {

constexpr const char *driver = "org.freedesktop.DBus";
constexpr const char *driver_path = "/org/freedesktop/DBus";
// Debian's python3-dbusmock serves the system's python.
constexpr const char *python = "/usr/bin/python3";

// The unique name owning `name` on `bus`, "" for none.
std::string owner_on(sd_bus *bus, const char *name) {
    sd_bus_message *reply = nullptr;
    const char *owner = nullptr;
    std::string text;
    if (sd_bus_call_method(bus, driver, driver_path, driver, "GetNameOwner", nullptr, &reply, "s", name) >= 0 &&
        sd_bus_message_read(reply, "s", &owner) >= 0)
        text = owner;
    sd_bus_message_unref(reply);
    return text;
}

// A client of the device's bus that sees the calls of Get that others send
// (the bus lets it eavesdrop) and sends replies to them as if it were the
// service, or tells others that it owns the service's name now.
class Forger {
public:
    Forger() = default;
    Forger(const Forger &) = delete;
    Forger &operator=(const Forger &) = delete;
    ~Forger() {
        for (sd_bus_message *m : seen_)
            sd_bus_message_unref(m);
    }

    bool start(const std::string &address) {
        bus_ = connect_to(address);
        if (!bus_ || sd_bus_add_filter(bus_.get(), nullptr, on_message, this) < 0)
            return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(bus_.get(), driver, driver_path, driver, "AddMatch", &error, nullptr, "s",
                                         "type='method_call',member='Get',eavesdrop='true'");
        if (r < 0)
            ADD_FAILURE() << "AddMatch: " << (error.message ? error.message : strerror(-r));
        sd_bus_error_free(&error);
        return r >= 0;
    }
    std::string name() const { return unique_name(bus_.get()); }

    bool wait_for_call() {
        return process_until(bus_.get(), [&] { return !seen_.empty(); });
    }
    // A reply to the first call seen, from this client, to its caller.
    bool forge(const std::string &text) {
        sd_bus_message *reply = nullptr;
        int r = sd_bus_message_new_method_return(seen_.at(0), &reply);
        if (r >= 0)
            r = sd_bus_message_append(reply, "s", text.c_str());
        if (r >= 0)
            r = sd_bus_send(bus_.get(), reply, nullptr);
        sd_bus_message_unref(reply);
        return r >= 0 && sd_bus_flush(bus_.get()) >= 0;
    }
    // Sends NameOwnerChanged, saying it took the service's name from
    // `device`, straight to the connection `to`, and returns once `to` has
    // dispatched it.
    bool claim_the_name(const std::string &device, const std::string &to) {
        sd_bus_message *m = nullptr;
        int r = sd_bus_message_new_signal(bus_.get(), &m, driver_path, driver, "NameOwnerChanged");
        if (r >= 0)
            r = sd_bus_message_append(m, "sss", service_name, device.c_str(), name().c_str());
        if (r >= 0)
            r = sd_bus_message_set_destination(m, to.c_str());
        if (r >= 0)
            r = sd_bus_send(bus_.get(), m, nullptr);
        sd_bus_message_unref(m);
        return r >= 0 && wait_until_dispatched(bus_.get(), to.c_str());
    }

private:
    // Taken here, so that sd-bus does not answer another's call as unknown.
    static int on_message(sd_bus_message *m, void *userdata, sd_bus_error *) {
        if (!sd_bus_message_is_method_call(m, nullptr, "Get"))
            return 0;
        static_cast<Forger *>(userdata)->seen_.push_back(sd_bus_message_ref(m));
        return 1;
    }

    BusPtr bus_;
    std::vector<sd_bus_message *> seen_;
};

// Sends recv.get without waiting (its answer lands in *answers) and returns
// once `forger` has seen the call reach the device.
bool get_seen_by(Forger &forger, sd_bus *bus, std::vector<std::string> *answers) {
    return sd_bus_call_method_async(bus, nullptr, service_name, "/com/zelvo/Quendra", "com.zelvo.Quendra.Netrecv",
                                    "Get", on_reply, answers, "s", "{}") >= 0 &&
           sd_bus_flush(bus) >= 0 && forger.wait_for_call();
}

// python-dbusmock serving the service's name and object on a bus; the test
// gives it its methods through the mock's own interface.
class MockDevice {
public:
    MockDevice() = default;
    MockDevice(const MockDevice &) = delete;
    MockDevice &operator=(const MockDevice &) = delete;
    ~MockDevice() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts it and returns once it owns the name; `client` is on its bus.
    bool start(const std::string &address, sd_bus *client) {
        // The machine's python, not the program under test: never behind the
        // test emulator.
        const int quiet_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t probe = spawn_native({python, "-c", "import dbusmock"}, quiet_fd, quiet_fd, quiet_fd);
        close(quiet_fd);
        int status = -1;
        if (probe <= 0 || waitpid(probe, &status, 0) != probe || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "python-dbusmock is missing: it comes with Debian's python3-dbusmock package "
                             "(sh scripts/install-deps.sh installs it)";
            return false;
        }
        ScopedEnv env;
        env.set("DBUS_SESSION_BUS_ADDRESS", address.c_str());
        const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_ = spawn_native({python, "-m", "dbusmock", service_name, "/com/zelvo/Quendra", "com.zelvo.Quendra"},
                            null_fd, null_fd, 2);
        close(null_fd);
        return pid_ > 0 && process_until(client, [&] { return !owner_on(client, service_name).empty(); });
    }
    // Adds `member` of `interface`, answering with the Python `code` (which
    // sets `ret`) as a reply of `signature`.
    bool add_method(sd_bus *client, const char *interface, const char *member, const char *signature,
                    const char *code) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(client, service_name, "/com/zelvo/Quendra", "org.freedesktop.DBus.Mock",
                                         "AddMethod", &error, nullptr, "sssss", interface, member, "s", signature,
                                         code);
        if (r < 0)
            ADD_FAILURE() << "AddMethod: " << (error.message ? error.message : strerror(-r));
        sd_bus_error_free(&error);
        return r >= 0;
    }

private:
    pid_t pid_ = -1;
};

// The device's bus is one of the stock session configuration for the whole
// binary; the device a stand-in holding recv.get for 1.5 s.
class OpenPolicy : public Kit {
protected:
    static PrivateBus &device_bus() {
        static PrivateBus bus;
        return bus;
    }
    static void SetUpTestSuite() {
        if (!device_bus().address().empty())
            return;
        device_bus().use_stock_configuration("session");
        ASSERT_TRUE(device_bus().start());
    }

    void SetUp() override {
        ASSERT_TRUE(device.start({QUENDRA_STANDIN_PROGRAM, "--address", device_bus().address(), "--fault",
                                  "recv.get=delay:1500"}));
        Kit::SetUp();
        if (HasFatalFailure())
            return;
        device_client = connect_to(device_bus().address());
        ASSERT_TRUE(device_client);
    }
    void TearDown() override {
        Kit::TearDown();
        device_client.reset();
        if (device.pid() > 0) {
            EXPECT_EQ(device.stop(), 0);
        }
    }
    std::vector<std::string> standin_args() const override {
        return {"--forward-address", device_bus().address()};
    }

    // Ends the stand-in device, for another to take its place.
    void stop_device() {
        EXPECT_EQ(device.stop(), 0);
        EXPECT_TRUE(wait_until_unowned(device_client.get(), service_name));
    }
    // Waits until the forwarder reaches the device that took the stand-in's
    // place, which answers recv.get-status.
    bool forwarded_to_new_device() {
        return process_until(
            bus, [&] { return !call_raw(bus, "com.zelvo.Quendra.Netrecv", "GetStatus", "{}").is_error; });
    }

    ChildProcess device;
    BusPtr device_client;
};

TEST_F(OpenPolicy, AReplyFromAnotherClientThanTheDeviceIsDroppedCountedAndSaidOnce) {
    const std::string recording = path("record.jsonl");
    ASSERT_TRUE(restart({"--record", recording}));
    Forger forger;
    ASSERT_TRUE(forger.start(device_bus().address()));
    std::vector<std::string> answers;
    ASSERT_TRUE(get_seen_by(forger, bus, &answers));
    ASSERT_TRUE(forger.forge("{\"status\": \"ok\", \"forged\": 1}"));
    ASSERT_TRUE(forger.forge("{\"status\": \"ok\", \"forged\": 2}"));

    // The device's own answer, 1.5 s later.
    ASSERT_TRUE(process_until(bus, [&] { return !answers.empty(); }));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].find("forged"), std::string::npos) << answers[0];
    EXPECT_NE(answers[0].find("\"receivers\""), std::string::npos) << answers[0];
    const std::vector<std::string> lines = lines_of(read_file(recording));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(string_member(lines[0], "reply"), answers[0]);

    // The first at once, the second counted.
    ASSERT_TRUE(process_until(bus, [&] { return lines_of(standin_err.text()).size() >= 2; }));
    EXPECT_EQ(standin_err.text(), "quendra-standin: dropped a reply to a call of " + unique_name(bus) + " from " +
                                      forger.name() + " on the bus at " + device_bus().address() +
                                      ": the call went to " + owner_on(device_client.get(), service_name) +
                                      ", the owner of com.zelvo.Quendra there\n"
                                      "quendra-standin: 1 more reply dropped that did not come from the device\n");
}

TEST_F(OpenPolicy, ANameOwnerChangedFromAnotherClientThanTheBusMovesNoCall) {
    ASSERT_TRUE(restart({"--forward-timeout", "5"}));
    const std::string device_name = owner_on(device_client.get(), service_name);
    // Sent to each connection of the forwarder's before its calls.
    Forger forger;
    ASSERT_TRUE(forger.start(device_bus().address()));
    sd_bus_message *reply = nullptr;
    char **names = nullptr;
    ASSERT_GE(sd_bus_call_method(device_client.get(), driver, driver_path, driver, "ListNames", nullptr, &reply, ""),
              0);
    ASSERT_GE(sd_bus_message_read_strv(reply, &names), 0);
    sd_bus_message_unref(reply);
    int claimed = 0;
    for (char **n = names; *n; n++) {
        uint32_t pid = 0;
        reply = nullptr;
        if (**n == ':' &&
            sd_bus_call_method(device_client.get(), driver, driver_path, driver, "GetConnectionUnixProcessID",
                               nullptr, &reply, "s", *n) >= 0 &&
            sd_bus_message_read(reply, "u", &pid) >= 0 && static_cast<pid_t>(pid) == standin.pid()) {
            EXPECT_TRUE(forger.claim_the_name(device_name, *n));
            claimed++;
        }
        sd_bus_message_unref(reply);
        free(*n);
    }
    free(names);
    EXPECT_GT(claimed, 0);
    // Had the forwarder believed it, the call would go to the forger, which
    // never answers.
    const CallResult status = call_raw(bus, "com.zelvo.Quendra.Netrecv", "GetStatus", "{}");
    EXPECT_FALSE(status.is_error) << status.name << ": " << status.text;
    EXPECT_EQ(string_member(status.text, "status"), "ok");
    EXPECT_EQ(standin_err.text(), "");
}

TEST_F(OpenPolicy, AReplyTooLargeForTheBusServedIsAnErrorForItsCallerAlone) {
    TestPeer big;
    const std::string reply = "{\"status\": \"ok\", \"pad\": \"" + std::string(33 << 20, 'x') + "\"}";
    big.answer("Get", {Answer::Text, reply, ""});
    stop_device();
    ASSERT_TRUE(big.start(device_bus().address()));
    ASSERT_TRUE(forwarded_to_new_device());
    BusPtr other = connect_to(test_bus().address());
    ASSERT_TRUE(other);

    const CallResult refused = call_raw(bus, "com.zelvo.Quendra.Netrecv", "Get", "{}");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.name, "org.libquendra.Standin.Error.ReplyTooLarge");
    const std::string size = std::to_string(4 + reply.size() + 1); // as D-Bus marshals a string
    EXPECT_EQ(refused.text,
              "the device's answer is " + size + " bytes, more than a message may hold on this bus (32 MiB)");
    EXPECT_EQ(standin_err.text(), "quendra-standin: the device's answer to a call of " + unique_name(bus) + " is " +
                                      size + " bytes, more than a message may hold on the bus served (32 MiB): the "
                                      "caller gets an error\n");
    // The stand-in serves on: the bus did not drop it.
    EXPECT_EQ(string_member(call_raw(other.get(), "com.zelvo.Quendra.Netrecv", "GetStatus", "{}").text, "status"),
              "ok");
    EXPECT_EQ(string_member(call_raw(bus, "com.zelvo.Quendra.Netrecv", "GetStatus", "{}").text, "status"), "ok");
    big.stop();
}

TEST_F(OpenPolicy, AReplyHoldingANoncharacterIsSaidToBeTextDBusWillNotCarry) {
    stop_device();
    MockDevice mock;
    ASSERT_TRUE(mock.start(device_bus().address(), device_client.get()));
    ASSERT_TRUE(mock.add_method(device_client.get(), "com.zelvo.Quendra.Netrecv", "GetStatus", "s",
                                "ret = '{\"status\": \"ok\"}'"));
    ASSERT_TRUE(mock.add_method(device_client.get(), "com.zelvo.Quendra.Netrecv", "Get", "s",
                                "ret = '{\"status\": \"ok\", \"name\": \"\\ufffe\"}'"));
    ASSERT_TRUE(forwarded_to_new_device());
    const CallResult a = call_raw(bus, "com.zelvo.Quendra.Netrecv", "Get", "{}");
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.name, "org.libquendra.Standin.Error.CannotForward");
    EXPECT_EQ(a.text, "the device's reply holds text that D-Bus will not carry here (invalid UTF-8 or a Unicode "
                      "noncharacter)");
}

// The body of a message as sd-bus prints it, its values and their types.
std::string body_of(sd_bus_message *m) {
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    if (!f)
        return "";
    sd_bus_message_rewind(m, true);
    sd_bus_message_dump(m, f, SD_BUS_MESSAGE_DUMP_SUBTREE_ONLY);
    fclose(f);
    std::string body = std::string(sd_bus_message_get_signature(m, true)) + ": " + text;
    free(text);
    return body;
}

// The reply to recv.get-status, as body_of() gives it, or "error NAME".
std::string status_reply(sd_bus *bus) {
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string body;
    if (sd_bus_call_method(bus, service_name, "/com/zelvo/Quendra", "com.zelvo.Quendra.Netrecv", "GetStatus", &error,
                           &reply, "s", "{}") >= 0)
        body = body_of(reply);
    else
        body = std::string("error ") + (error.name ? error.name : "?");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return body;
}

// A device that answers recv.get-status with a reply of another signature
// than one string: python-dbusmock (its Python code), or the suite's peer.
struct ReplyCase {
    const char *name;
    const char *signature;
    const char *code;    // for the mock; null: the peer
    Answer::Kind answer; // the peer's
    const char *values;  // what the recording holds, as JSON
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class AnotherSignature : public OpenPolicy, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(AnotherSignature, IsPassedOnAndRecordedAsTheDeviceSentIt) {
    const ReplyCase &row = GetParam();
    const std::string recording = path("record.jsonl");
    ASSERT_TRUE(restart({"--record", recording}));
    stop_device();
    MockDevice mock;
    TestPeer peer;
    if (row.code) {
        ASSERT_TRUE(mock.start(device_bus().address(), device_client.get()));
        ASSERT_TRUE(mock.add_method(device_client.get(), "com.zelvo.Quendra.Netrecv", "GetStatus", row.signature,
                                    row.code));
    } else {
        peer.answer("GetStatus", {row.answer, "{\"status\": \"ok\"}", ""});
        ASSERT_TRUE(peer.start(device_bus().address()));
    }
    const std::string sent = status_reply(device_client.get());
    EXPECT_EQ(sent.rfind(std::string(row.signature) + ": ", 0), 0u) << sent;
    // Through the forwarder as from the device itself, once it follows the new owner.
    std::string got;
    EXPECT_TRUE(process_until(bus, [&] { return (got = status_reply(bus)).rfind("error ", 0) != 0; })) << got;
    EXPECT_EQ(got, sent);

    std::vector<std::string> lines = lines_of(read_file(recording));
    ASSERT_FALSE(lines.empty());
    json_t *line = json_loads(lines.back().c_str(), 0, nullptr);
    ASSERT_TRUE(line) << lines.back();
    EXPECT_STREQ(json_string_value(json_object_get(line, "signature")), row.signature) << lines.back();
    char *values = json_dumps(json_object_get(line, "values"), JSON_COMPACT | JSON_ENCODE_ANY);
    EXPECT_STREQ(values, row.values) << lines.back();
    free(values);
    EXPECT_EQ(json_object_get(line, "reply"), nullptr);
    EXPECT_EQ(json_object_get(line, "error"), nullptr);
    json_decref(line);
    EXPECT_EQ(standin_err.text(), "");
    if (!row.code)
        peer.stop();
}

const ReplyCase other_signatures[] = {
    {"TwoStrings", "ss", "ret = ('{\"status\": \"ok\"}', 'more')", Answer::Text, R"(["{\"status\": \"ok\"}","more"])"},
    {"AnInteger", "i", "ret = -7", Answer::Text, "[-7]"},
    {"Nothing", "", "pass", Answer::Text, "[]"},
    {"TheSuitesPeersInteger", "u", nullptr, Answer::NotAString, "[42]"},
    {"TheSuitesPeersStringsAndInteger", "sus", nullptr, Answer::TextThenMore,
     R"(["{\"status\": \"ok\"}",7,"more"])"},
};

INSTANTIATE_TEST_SUITE_P(Replies, AnotherSignature, ::testing::ValuesIn(other_signatures), row_name);

// The project's own bus refuses a reply nobody asked for, as a system bus
// does: tests run under a device's rules.
class ProjectBus : public Kit {
protected:
    std::vector<std::string> standin_args() const override { return {"--fault", "recv.get=delay:1000"}; }
};

TEST_F(ProjectBus, RefusesAReplyNobodyAskedFor) {
    Forger forger;
    ASSERT_TRUE(forger.start(test_bus().address()));
    std::vector<std::string> answers;
    ASSERT_TRUE(get_seen_by(forger, bus, &answers));
    ASSERT_TRUE(forger.forge("{\"status\": \"ok\", \"forged\": 1}"));
    ASSERT_TRUE(process_until(bus, [&] { return !answers.empty(); }));
    EXPECT_EQ(answers[0].find("forged"), std::string::npos) << answers[0];
}

} // namespace
} // namespace quendra_test
