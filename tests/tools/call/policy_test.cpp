// What the bus says of a call the device did not answer: its security policy
// refused the call (77, not the device's 2), or the service left during it
// (69, not a time-out's 75).
#include "call_rows.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace call_test;

namespace {

// The user the bus sees, as quendra-call names it.
std::string this_user() {
    const struct passwd *entry = getpwuid(getuid());
    const std::string uid = "uid " + std::to_string(getuid());
    return entry ? std::string(entry->pw_name) + " (" + uid + ")" : uid;
}

TEST_F(CallTest, ACallTheBussPolicyRefusesExits77AndSaysWhoWasRefused) {
    PrivateBus denying;
    ASSERT_TRUE(denying.start("<deny send_destination=\"com.zelvo.Quendra\" "
                              "send_interface=\"com.zelvo.Quendra.Netsend\"/>"));
    TestPeer device;
    ASSERT_TRUE(device.start(denying.address()));
    const std::string refused = "quendra-call: " + std::string("%s") +
                                "the bus's security policy refused the call (the device never "
                                "saw it) for " + this_user() +
                                "; a system bus's policy lives in /usr/share/dbus-1/system.d/ and "
                                "/etc/dbus-1/system.d/\n";
    struct {
        std::vector<std::string> args;
        std::string input;
        std::string first; // the library's line starts so
        std::string prefix; // of the diagnostics
    } cases[] = {
        {{"send.get"}, "",
         "quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get (-13). Error: "
         "org.freedesktop.DBus.Error.AccessDenied : Rejected send message",
         ""},
        {{"--async", "send.set"}, "", "quendra-call: Call failed: Rejected send message", ""},
        {{"--batch"}, "send.get\nsend.get\n",
         "quendra-call: line 1: Failed to call dbus method com.zelvo.Quendra.Netsend/Get (-13)",
         "line 1: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"--address", denying.address()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(run_command(command(args), &out, &err, c.input), 77) << err;
        EXPECT_EQ(err.rfind(c.first, 0), 0u) << err;
        std::string second = refused;
        second.replace(second.find("%s"), 2, c.prefix);
        const size_t line_end = err.find('\n');
        ASSERT_NE(line_end, std::string::npos) << err;
        std::string rest = err.substr(line_end + 1);
        EXPECT_EQ(rest.substr(0, second.size()), second) << err;
    }
    EXPECT_TRUE(device.received().empty());
    // What the policy allows goes through.
    std::string out, err;
    EXPECT_EQ(run_command(command({"--address", denying.address(), "device-info.get"}), &out, &err),
              0)
        << err;
    EXPECT_EQ(device.received().size(), 1u);
}

TEST_F(CallTest, AnAccessDeniedOfTheServiceItselfIsACallFailure) {
    peer().answer("Get", error("org.freedesktop.DBus.Error.AccessDenied", "not for you"));
    std::string out, err;
    EXPECT_EQ(run_command(command({"send.get"}), &out, &err), 2);
    EXPECT_EQ(err, "quendra-call: Failed to call dbus method com.zelvo.Quendra.Netsend/Get (-13). "
                   "Error: org.freedesktop.DBus.Error.AccessDenied : not for you\n");
}

TEST_F(CallTest, AServiceThatLeavesDuringTheCallIsUnavailable) {
    PrivateBus other;
    ASSERT_TRUE(other.start());
    TestPeer device;
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "blocking");
        device.reset();
        ASSERT_TRUE(device.start(other.address()));
        device.answer("Set", kind(Answer::Silent));
        int err_fd = temporary_file();
        std::vector<std::string> args = {"--address", other.address()};
        if (async)
            args.push_back("--async");
        args.push_back("send.set");
        pid_t pid = spawn(command(args), err_fd, err_fd, err_fd);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(device.wait_for_calls(1));
        device.stop(); // with the call unanswered
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 69) << status;
        const std::string err = whole_file(err_fd);
        close(err_fd);
        EXPECT_NE(err.find("\nquendra-call: the service left the bus during the call, without "
                           "answering: nobody owns the name com.zelvo.Quendra there now\n"),
                  std::string::npos)
            << err;
    }
}

} // namespace
