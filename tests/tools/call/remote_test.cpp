// Where quendra-call's call goes: the session or the system bus, an address,
// a host over ssh, a container; and what it says when nobody is there.
#include "call_rows.h"
#include "ssh_standin.h"

#include <chrono>
#include <sstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace call_test;

namespace {

// Second line of the expected text in both rows where the bus reports that the name has no owner,
// the plain call and the --async one. FailingServiceIsNotCalledMissing receives the same D-Bus
// error name from the service itself and must not carry this hint.
const std::string no_owner = "quendra-call: nobody owns the name com.zelvo.Quendra on this bus: is "
                             "the service, or quendra-standin, running there?";
// Shared by the four session-bus rows: no address set, an empty one, a socket that is gone, and
// nothing in the runtime directory. The system-bus row spells out advice of its own, because
// setting DBUS_SESSION_BUS_ADDRESS would not help there.
const std::string choose_bus = "quendra-call: set DBUS_SESSION_BUS_ADDRESS to a running bus's "
                               "address, choose the bus with --system or --address ADDR, or try a "
                               "private one: quendra-standin --run -- COMMAND";
// Expected after an address of a usable form where the connection failed.
// SilentPeerAtTheAddressTimesOutAfterTheTimeout spells the same sentence out, so a change of
// wording has to be made in both places.
const std::string no_bus_at_address = "quendra-call: check that a bus listens at that address, or "
                                      "leave --address out for the session bus";
// Expected when sd-bus refuses the address itself with "Invalid argument". It replaces
// no_bus_at_address in those rows, since advice to check for a listening bus would mislead when no
// connection was tried.
const std::string address_needs = "quendra-call: an address gives its transport what it needs, e.g. "
                                  "unix:path=FILE, unix:abstract=NAME or tcp:host=HOST,port=PORT";

// Rows that exit with 69 list no sent calls, while the failing service exits with 2 and does list
// one, because its call arrived. In TypedAddressStaysOffTheTerminal the lone byte 0x9b is not
// valid UTF-8 and shows as '?', while the bytes e2 80 ae form a valid bidi control, U+202E, and
// show as a blank; that is why the expected text reads "/nonexistent/? : No such file".
const CallCase outcomes[] = {
    CallCase("SystemBusIsReachable", {"--system", "device-info.get"})
        .prints(ok_line)
        .sends({{"com.zelvo.Quendra", "GetDeviceInfo", "{}"}}),
    // Status 69: nobody owns the name, as the bus says, or no bus to reach.
    CallCase("MissingServiceIsUnavailable", {"recv.get-status"})
        .on(Target::NoService)
        .exits(69)
        .says("quendra-call: Failed to call dbus method com.zelvo.Quendra.Netrecv/GetStatus "
              "(-113). Error: org.freedesktop.DBus.Error.ServiceUnknown : The name "
              "com.zelvo.Quendra was not provided by any .service files\n" +
              no_owner),
    CallCase("MissingServiceIsUnavailableAsync", {"--async", "recv.set"})
        .on(Target::NoService)
        .exits(69)
        .says("quendra-call: Call failed: The name com.zelvo.Quendra was not provided by any "
              ".service files (org.freedesktop.DBus.Error.ServiceUnknown)\n" +
              no_owner),
    // A service that is there but fails is not said to be missing: only the
    // bus speaks for the bus, and the status is 2.
    CallCase("FailingServiceIsNotCalledMissing", {"--async", "recv.set"})
        .answering("Set", error("org.freedesktop.DBus.Error.ServiceUnknown", "gone"))
        .exits(2)
        .says("quendra-call: Call failed: gone (org.freedesktop.DBus.Error.ServiceUnknown)")
        .sends({{netrecv, "Set", "{}"}}),
    CallCase("NoSessionBusSaysWhatToDo", {"device-info.get"})
        .on(Target::NoSessionBus)
        .exits(69)
        .says("quendra-call: cannot connect to the session bus: DBUS_SESSION_BUS_ADDRESS is not "
              "set (nor XDG_RUNTIME_DIR)\n" +
              choose_bus),
    CallCase("NoBusInTheRuntimeDirSaysWhereItLooked", {"device-info.get"})
        .on(Target::RuntimeDirBusGone)
        .exits(69)
        .says("quendra-call: cannot connect to the session bus at unix:path=/nonexistent/run/bus: "
              "No such file or directory\n" +
              choose_bus),
    CallCase("SessionBusGoneSaysWhatToDo", {"device-info.get"})
        .on(Target::SessionBusGone)
        .exits(69)
        .says("quendra-call: cannot connect to the session bus at "
              "unix:path=/nonexistent/session-bus: No such file or directory\n" +
              choose_bus),
    CallCase("EmptySessionBusAddressSaysSo", {"device-info.get"})
        .on(Target::SessionBusEmpty)
        .exits(69)
        .says("quendra-call: cannot connect to the session bus: DBUS_SESSION_BUS_ADDRESS is "
              "empty\n" +
              choose_bus),
    CallCase("SystemBusGoneSaysWhatToDo", {"--system", "device-info.get"})
        .on(Target::SystemBusGone)
        .exits(69)
        .says("quendra-call: cannot connect to the system bus at "
              "unix:path=/nonexistent/system-bus: No such file or directory\n"
              "quendra-call: is dbus-daemon running here? Choose another bus with --address "
              "ADDR, or set DBUS_SYSTEM_BUS_ADDRESS"),
    CallCase("TypedAddressStaysOffTheTerminal",
             {"--address", "unix:path=/nonexistent/\x9b\xe2\x80\xae", "device-info.get"})
        .exits(69)
        .says("quendra-call: cannot connect to unix:path=/nonexistent/? : No such file or "
              "directory\n" +
              no_bus_at_address),
    // An address of an address's form that sd-bus cannot read: no bus was
    // tried, so none is blamed.
    CallCase("AddressWithoutWhatItsTransportNeeds", {"--address", "tcp:host=localhost", "device-info.get"})
        .exits(69)
        .says("quendra-call: cannot connect to tcp:host=localhost: sd-bus cannot use this address "
              "(Invalid argument)\n" + address_needs),
    CallCase("AddressWithAGuidThatIsNone", {"--address", "unix:path=/run/x,guid=zz", "device-info.get"})
        .exits(69)
        .says("quendra-call: cannot connect to unix:path=/run/x,guid=zz: sd-bus cannot use this "
              "address (Invalid argument)\n" + address_needs),
    CallCase("AddressWithoutABusIsUnavailable", {"recv.get-status"})
        .on(Target::Nowhere)
        .exits(69)
        .says("quendra-call: cannot connect to unix:path=/nonexistent/quendra-bus: No such file "
              "or directory\n" +
              no_bus_at_address),
};

// These are refused from the command line alone. The border with the address rows in outcomes is
// the form: "tcp:host=localhost" is TRANSPORT:KEY=VALUE and gets as far as sd-bus, but
// "/run/quendra/bus" has no transport, "unix:/run/quendra/bus" has no key, and "unix:path=/run/x,"
// promises another pair after its comma that never comes.
const CallCase usage_errors[] = {
    CallCase("TwoConnections", {"--user", "--system", "send.get"})
        .usage_error("quendra-call: choose one of --address, --user, --system, --host and "
                     "--machine"),
    CallCase("HostAndSystem", {"--host", "device", "--system", "send.get"})
        .usage_error("quendra-call: choose one of --address, --user, --system, --host and "
                     "--machine"),
    CallCase("EmptyAddress", {"--address", "", "send.get"})
        .usage_error("quendra-call: --address needs a D-Bus address"),
    CallCase("EmptyHost", {"-H", "", "send.get"})
        .usage_error("quendra-call: --host needs a host, [USER@]HOST"),
    CallCase("EmptyMachine", {"--machine", "", "send.get"})
        .usage_error("quendra-call: --machine needs a container's name"),
    // The text is checked for an address's form before anything connects.
    CallCase("PathForAnAddress", {"--address", "/run/quendra/bus", "send.get"})
        .usage_error("quendra-call: not a D-Bus address: /run/quendra/bus (--address takes "
                     "TRANSPORT:KEY=VALUE,..., e.g. unix:path=/run/quendra/bus)"),
    CallCase("AddressWithoutKeys", {"--address", "unix:/run/quendra/bus", "send.get"})
        .usage_error("quendra-call: not a D-Bus address: unix:/run/quendra/bus (--address takes "
                     "TRANSPORT:KEY=VALUE,..., e.g. unix:path=/run/quendra/bus)"),
    CallCase("AddressEndingInAComma", {"--address=unix:path=/run/x,", "--batch"})
        .usage_error("quendra-call: not a D-Bus address: unix:path=/run/x, (--address takes "
                     "TRANSPORT:KEY=VALUE,..., e.g. unix:path=/run/quendra/bus)"),
};

INSTANTIATE_TEST_SUITE_P(Outcomes, CallOutcome, ::testing::ValuesIn(outcomes), row_name);
// The prefix has to differ from Outcomes above, since both tables instantiate the same CallOutcome
// suite and the prefix is what keeps their test names apart.
INSTANTIATE_TEST_SUITE_P(UsageErrorsSendNothing, CallOutcome, ::testing::ValuesIn(usage_errors), row_name);

// A socket that takes connections and never answers: the wait for the bus is
// bounded by the call's timeout, not by sd-bus's own 90 s, and ends in 75.
TEST_F(CallTest, SilentPeerAtTheAddressTimesOutAfterTheTimeout) {
    // mkdtemp writes the unique name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/quendra-silent-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string path = std::string(dir) + "/bus", address = "unix:path=" + path;
    // Close-on-exec keeps the listening socket out of programs started while the test runs, so
    // this process alone holds it open.
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un where = {};
    where.sun_family = AF_UNIX;
    // snprintf would cut a longer path without an error, and the address given to quendra-call
    // would then name another file. The path here is 30 characters, far below the 108 bytes Linux
    // gives sun_path; keep the directory template short.
    snprintf(where.sun_path, sizeof where.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
    // The kernel completes a connect to a Unix stream socket as soon as the backlog has room,
    // without an accept. The client therefore gets its connection and then waits for an
    // authentication reply that never comes. Connections are never taken off the queue, so the
    // backlog must have room for the runs of all the cases below together.
    ASSERT_EQ(listen(listener, 8), 0); // a connection waits in the backlog, unanswered
    // The first two cases set the limit with --timeout, for a single call and for a batch. The
    // third gives no option and takes its half second from the environment, so both sources of the
    // timeout are covered.
    struct {
        std::vector<std::string> args;
        const char *default_timeout; // $SYSTEMD_BUS_TIMEOUT
    } cases[] = {
        {{"--timeout", "0.5", "--address", address, "device-info.get"}, nullptr},
        {{"--timeout", "0.5", "--address", address, "--batch"}, nullptr},
        {{"--address", address, "device-info.get"}, "0.5s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 1]);
        ScopedEnv env;
        env.set("SYSTEMD_BUS_TIMEOUT", c.default_timeout);
        std::string out, err;
        // The steady clock does not jump when the system time is set, so the bounds below measure
        // only waiting.
        const auto start = std::chrono::steady_clock::now();
        // The input line matters to the --batch case, which reads its steps from there; the other
        // cases name their call in the arguments.
        EXPECT_EQ(run_command(command(c.args), &out, &err, "device-info.get\n"), 75);
        const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
        // The lower bound shows that the full 0.5 s was waited, not that the connection failed at
        // once. The upper bound leaves a slow machine plenty of room and is still far below
        // sd-bus's 90 s.
        EXPECT_GE(elapsed_ms, 500);
        EXPECT_LT(elapsed_ms, 10000);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "quendra-call: cannot connect to " + address + ": Connection timed out\n"
                       "quendra-call: check that a bus listens at that address, or leave "
                       "--address out for the session bus\n");
    }
    close(listener);
    // Closing a Unix socket leaves its file behind, and rmdir removes only an empty directory, so
    // the file has to go first.
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(CallTest, HostReachesTheServiceThroughSshAndTheStdioBridge) {
    SshStandIn ssh(test_bus().address());
    // Stops the test here with the name of the package to install; without the bridge the runs
    // below would fail with messages that do not show the cause.
    ASSERT_NE(ssh.bridge, "") << "systemd-stdio-bridge is not on PATH: it comes with Debian's "
                                 "systemd package (sh scripts/install-deps.sh installs it)";
    std::string out, err;
    EXPECT_EQ(run_command(command({"--host", "operator@device", "device-info.get"}), &out, &err),
              0)
        << err;
    EXPECT_EQ(out, "{\"status\": \"ok\"}\n");
    // The "--" ends ssh's options, so a host name that starts with '-' cannot be taken for one. -T
    // asks for no terminal, which could alter the bytes of the D-Bus stream, and -x turns X11
    // forwarding off.
    EXPECT_EQ(ssh.args(), "-xT -- operator@device systemd-stdio-bridge");

    // A batch keeps one connection, and so its ownership, across the bridge.
    EXPECT_EQ(run_command(command({"-H", "device", "--batch"}), &out, &err,
                          "ownership.take\n--async send.set {}\n"),
              0)
        << err;
    EXPECT_EQ(ssh.args(), "-xT -- device systemd-stdio-bridge");
    // The record spans both runs: GetDeviceInfo comes from the single call, TakeOwnership and Set
    // from the batch. The size is asserted, not merely expected, because the lines below index
    // into it.
    auto calls = peer().received();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].member, "GetDeviceInfo");
    EXPECT_EQ(calls[1].member, "TakeOwnership");
    EXPECT_EQ(calls[2].member, "Set");
    // A bus gives each connection its own unique name, so equal senders show that both steps used
    // one connection. Had the --async step opened a second one, its sender would differ and it
    // would not hold the ownership just taken.
    EXPECT_EQ(calls[2].sender, calls[1].sender);
}

// Expects three lines on standard error in a fixed order: ssh's own complaint, then quendra-call's
// summary, then its advice. A single call and a batch must report the failure alike.
TEST_F(CallTest, UnreachableHostIsUnavailableWithTheTransportsReason) {
    SshStandIn ssh(test_bus().address());
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--host", "unreachable.invalid", "device-info.get"},
             {"--host", "unreachable.invalid", "--batch"}}) {
        std::string out, err;
        EXPECT_EQ(run_command(command(args), &out, &err, "device-info.get\n"), 69);
        EXPECT_EQ(out, "");
        std::istringstream lines(err);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "ssh: Could not resolve hostname unreachable.invalid: Name or service not "
                        "known");
        std::getline(lines, line);
        // rfind with position 0 can match only at the start, so this is a starts-with test. The
        // reason after "over ssh: " is left open and the whole line is printed if the start
        // differs.
        EXPECT_EQ(line.rfind("quendra-call: cannot reach the system bus of unreachable.invalid "
                             "over ssh: ",
                             0),
                  0u)
            << line;
        std::getline(lines, line);
        EXPECT_EQ(line, "quendra-call: the host needs an ssh server that lets you in without a "
                        "prompt, and systemd-stdio-bridge (Debian's systemd package)");
        // A fourth line would mean that the failure was reported twice or that the batch went on
        // to its step.
        EXPECT_FALSE(std::getline(lines, line)) << line;
    }
    EXPECT_TRUE(peer().received().empty());
}

// --host's forms: each one sd-bus reads whole is taken (the run goes on to
// look for ssh, which PATH here does not hold); any other is a usage error,
// not a host with some of its parts dropped.
TEST_F(CallTest, HostTakesItsFormsAndRefusesEveryOther) {
    char dir[] = "/tmp/quendra-nossh-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    ScopedEnv env;
    env.set("PATH", dir);
    const char *const taken[] = {"device", "operator@device", "device:2222", "device/box",
                                 "operator@device.local:22/box-1", "[fe80::1]", "operator@[fe80::1]:22"};
    for (const char *host : taken) {
        SCOPED_TRACE(host);
        std::string out, err;
        EXPECT_EQ(run_command(command({"--host", host, "device-info.get"}), &out, &err), 69) << err;
        EXPECT_EQ(err.rfind(std::string("quendra-call: cannot reach the system bus of ") + host + ": there is no ssh",
                            0),
                  0u)
            << err;
    }
    const struct {
        const char *host, *fault;
    } refused[] = {
        {"@device", "the user before '@' is empty"},
        {"a@b@device", "it holds more than one '@'"},
        {"operator@", "the host is empty or not a host's name"},
        {"device:", "the port after ':' must be a number from 1 to 65535"},
        {"device:0", "the port after ':' must be a number from 1 to 65535"},
        {"device:65536", "the port after ':' must be a number from 1 to 65535"},
        {"device:22x", "it holds more than [USER@]HOST[:PORT][/MACHINE]: 'x' after the port"},
        {"device:22:23", "it holds more than [USER@]HOST[:PORT][/MACHINE]: ':' after the port"},
        {"fe80::1", "the port after ':' must be a number from 1 to 65535"},
        {"[fe80::1", "an IPv6 address goes in brackets, [ADDRESS]"},
        {"device/", "the container after '/' must be a name (letters, digits, '.', '-', '_'), not a number"},
        {"device/123", "the container after '/' must be a name (letters, digits, '.', '-', '_'), not a number"},
        {"device/box/more",
         "it holds more than [USER@]HOST[:PORT][/MACHINE]: '/' after the container"},
        // A user or host that sd-bus's address for ssh would split, or ssh's command line.
        {"device box", "the host holds a blank, which no host's name has (letters, digits, '.', "
                       "'-', '_')"},
        {"dev;ice", "the host holds ';', which no host's name has (letters, digits, '.', '-', "
                    "'_')"},
        {"op/x@device", "the user before '@' holds '/', which the bus address for ssh would split "
                        "on"},
        {"op x@device", "the user before '@' holds a blank, which the bus address for ssh would "
                        "split on"},
        {"op:22@device", "the user before '@' holds ':', which the bus address for ssh would split "
                         "on"},
        {"a,b@device", "the user before '@' holds ',', which the bus address for ssh would split "
                       "on"},
        {"a=b@device", "the user before '@' holds '=', which the bus address for ssh would split "
                       "on"},
        {"a;b@device", "the user before '@' holds ';', which the bus address for ssh would split "
                       "on"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.host);
        std::string out, err;
        EXPECT_EQ(run_command(command({"--host", r.host, "device-info.get"}), &out, &err), 64) << err;
        EXPECT_EQ(err, std::string("quendra-call: --host ") + r.host + ": " + r.fault +
                           " (it takes HOST, USER@HOST, HOST:PORT or HOST/MACHINE)\n");
    }
    rmdir(dir);
    EXPECT_TRUE(peer().received().empty());
}

// Without ssh, --host says so and names the package, rather than blaming the host.
TEST_F(CallTest, HostWithoutSshOnPathSaysWhichPackageHasIt) {
    char dir[] = "/tmp/quendra-nossh-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    ScopedEnv env;
    env.set("PATH", dir);
    std::string out, err;
    EXPECT_EQ(run_command(command({"--host", "operator@device", "device-info.get"}), &out, &err), 69);
    EXPECT_EQ(out, "");
    // Pins both lines in full, where HostTakesItsFormsAndRefusesEveryOther checks only how the
    // first one starts. A change of this wording shows up here.
    EXPECT_EQ(err, "quendra-call: cannot reach the system bus of operator@device: there is no ssh "
                   "on PATH\n"
                   "quendra-call: --host runs ssh, which Debian's openssh-client package provides\n");
    rmdir(dir);
    EXPECT_TRUE(peer().received().empty());
}

TEST_F(CallTest, UnknownContainerIsUnavailableAndSaysWhatToDo) {
    // The long and the short option must behave the same, so both run through identical checks.
    for (const char *option : {"--machine", "-M"}) {
        SCOPED_TRACE(option);
        std::string out, err;
        EXPECT_EQ(run_command(command({option, "quendra-test-nosuch", "device-info.get"}), &out,
                              &err),
                  69);
        std::istringstream lines(err);
        std::string line;
        std::getline(lines, line);
        // Only the start is compared, because the reason that follows the container's name is left
        // open here; the advice on the next line is fixed and compared whole.
        EXPECT_EQ(line.rfind("quendra-call: cannot reach the system bus of the container "
                             "quendra-test-nosuch: ",
                             0),
                  0u)
            << err;
        std::getline(lines, line);
        EXPECT_EQ(line, "quendra-call: it must be a running local container (machinectl list), "
                        "reached as root");
        EXPECT_FALSE(std::getline(lines, line)) << line;
    }
}

} // namespace
