// The one parser of the options that choose a bus, as a program with a
// second set (prefixed "forward-") uses it: every form getopt takes, the
// empty value, two of one set, and the two sets side by side.
#include "command_line.h"
#include "diagnostics.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tools::bus_kind;

struct parse_case {
    const char *name;
    std::vector<std::string> args;
    int status;      // 0, or 64 with `err` on standard error
    bus_kind kind;   // of the bus chosen by the options without a prefix
    const char *where;
    bus_kind forward_kind; // of the one chosen by --forward-*
    const char *forward_where;
    const char *err;
};

void PrintTo(const parse_case &c, std::ostream *os) { *os << c.name; }

constexpr bus_kind session = bus_kind::session, system_bus = bus_kind::system,
                   address = bus_kind::address, host = bus_kind::host, machine = bus_kind::machine;

const parse_case cases[] = {
    {"NoneGivenIsTheSessionBus", {}, 0, session, nullptr, session, nullptr, ""},
    {"AddressWithItsValueApart", {"--address", "unix:path=/run/a"}, 0, address, "unix:path=/run/a",
     session, nullptr, ""},
    {"AddressWithAnEquals", {"--address=unix:path=/run/a"}, 0, address, "unix:path=/run/a", session,
     nullptr, ""},
    {"User", {"--user"}, 0, session, nullptr, session, nullptr, ""},
    {"System", {"--system"}, 0, system_bus, nullptr, session, nullptr, ""},
    {"ShortHostApart", {"-H", "me@device"}, 0, host, "me@device", session, nullptr, ""},
    {"ShortHostJoined", {"-Hme@device"}, 0, host, "me@device", session, nullptr, ""},
    {"LongHost", {"--host", "device"}, 0, host, "device", session, nullptr, ""},
    {"ShortMachine", {"-M", "box"}, 0, machine, "box", session, nullptr, ""},
    {"LongMachineWithAnEquals", {"--machine=box"}, 0, machine, "box", session, nullptr, ""},
    {"ShortMachineAfterAnotherShortOption", {"-qMbox"}, 0, machine, "box", session, nullptr, ""},
    {"EmptyAddress", {"--address="}, 64, session, nullptr, session, nullptr,
     "--address needs a D-Bus address"},
    {"EmptyHost", {"-H", ""}, 64, session, nullptr, session, nullptr,
     "--host needs a host, [USER@]HOST"},
    {"EmptyMachine", {"--machine", ""}, 64, session, nullptr, session, nullptr,
     "--machine needs a container's name"},
    {"TwoBuses", {"--user", "--machine", "box"}, 64, session, nullptr, session, nullptr,
     "choose one of --address, --user, --system, --host and --machine"},
    // The second set: the same forms under the prefix, and no short ones.
    {"ForwardAddress", {"--forward-address", "unix:path=/run/b"}, 0, session, nullptr, address,
     "unix:path=/run/b", ""},
    {"ForwardHostWithAnEquals", {"--forward-host=me@device"}, 0, session, nullptr, host,
     "me@device", ""},
    {"ForwardSystem", {"--forward-system"}, 0, session, nullptr, system_bus, nullptr, ""},
    {"ForwardMachine", {"--forward-machine", "box"}, 0, session, nullptr, machine, "box", ""},
    {"EmptyForwardAddress", {"--forward-address="}, 64, session, nullptr, session, nullptr,
     "--forward-address needs a D-Bus address"},
    {"TwoForwardBuses", {"--forward-user", "--forward-system"}, 64, session, nullptr, session,
     nullptr,
     "choose one of --forward-address, --forward-user, --forward-system, --forward-host and "
     "--forward-machine"},
    {"OneOfEachSet", {"--system", "--forward-address", "unix:path=/run/b"}, 0, system_bus, nullptr,
     address, "unix:path=/run/b", ""},
    // Both sets read a host by one rule: a user sd-bus's address would split is refused.
    {"ForwardHostWithAUserThatSplits", {"--forward-host", "op/x@device"}, 64, session, nullptr,
     session, nullptr,
     "--forward-host op/x@device: the user before '@' holds '/', which the bus address for ssh "
     "would split on (it takes HOST, USER@HOST, HOST:PORT or HOST/MACHINE)"},
    {"HostWithAControlByteInTheUser", {"-H", "op\tx@device"}, 64, session, nullptr, session,
     nullptr,
     "the user before '@' holds the control byte 0x09, which the bus address for ssh would split "
     "on (it takes HOST, USER@HOST, HOST:PORT or HOST/MACHINE)"},
    {"HostAndForwardMachine", {"-H", "device", "--forward-machine=box"}, 0, host, "device", machine,
     "box", ""},
};

// Reads `args` as a program with both sets and a -q of its own would, and
// returns its exit status (0: parsed). What is chosen points into `args`.
int parse(std::vector<std::string> &args, tools::connection_parser &bus,
          tools::connection_parser &forward) {
    tools::option_table table("+:q");
    table.add(bus);
    table.add(forward);
    std::vector<char *> argv = {const_cast<char *>("test")};
    for (std::string &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    optind = 0; // glibc's getopt starts afresh
    opterr = 0;
    int c, status;
    while ((c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), table.short_options(),
                            table.long_options(), nullptr)) != -1) {
        if (bus.take(c, optarg, &status) || forward.take(c, optarg, &status)) {
            if (status != tools::exit_ok)
                return status;
        } else if (c != 'q') {
            ADD_FAILURE() << "getopt_long returned " << c;
            return -1;
        }
    }
    if ((status = bus.check()) != tools::exit_ok)
        return status;
    return forward.check();
}

class ConnectionOptions : public ::testing::TestWithParam<parse_case> {};

TEST_P(ConnectionOptions, ChooseOneBusPerSetOrSayWhatIsWrong) {
    const parse_case &c = GetParam();
    tools::connection_parser bus("", tools::all_connection_options, 1000);
    tools::connection_parser forward("forward-", tools::all_connection_options, 1100);
    std::vector<std::string> args = c.args;
    ::testing::internal::CaptureStderr();
    int status = parse(args, bus, forward);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, c.status) << err;
    if (status != 0) {
        EXPECT_NE(err.find(std::string(c.err) + "\n"), std::string::npos) << err;
        return;
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(bus.chosen().kind, c.kind);
    EXPECT_STREQ(bus.chosen().where, c.where);
    EXPECT_EQ(forward.chosen().kind, c.forward_kind);
    EXPECT_STREQ(forward.chosen().where, c.forward_where);
}

INSTANTIATE_TEST_SUITE_P(Forms, ConnectionOptions, ::testing::ValuesIn(cases),
                         quendra_test::row_name);

// A prefixed set has no short options: -H is the unprefixed set's alone.
TEST(ConnectionOptionsWithAPrefix, TakeNoShortOptions) {
    tools::connection_parser forward("forward-", tools::all_connection_options, 1100);
    tools::option_table table("+:");
    table.add(forward);
    EXPECT_STREQ(table.short_options(), "+:");
    int status = -1;
    EXPECT_FALSE(forward.take('H', "device", &status));
    EXPECT_FALSE(forward.given());
}

// A program may take only some of the buses, with its own words for a value.
TEST(ConnectionOptionsOfAProgram, AreTheRowsItGives) {
    const tools::connection_option rows[] = {
        {"address", '\0', bus_kind::address, "a bus address"},
        {"user", '\0', bus_kind::session, nullptr},
        {"system", '\0', bus_kind::system, nullptr},
    };
    tools::connection_parser bus("", rows, 1000);
    EXPECT_STREQ(bus.names(), "--address, --user and --system");
    tools::option_table table("+:");
    table.add(bus);
    int rows_given = 0;
    for (const struct option *o = table.long_options(); o->name; o++)
        rows_given++;
    EXPECT_EQ(rows_given, 3);
    ::testing::internal::CaptureStderr();
    int status = 0;
    EXPECT_TRUE(bus.take(1000, "", &status));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("--address needs a bus address\n"),
              std::string::npos);
    EXPECT_EQ(status, tools::exit_usage);
}

} // namespace
