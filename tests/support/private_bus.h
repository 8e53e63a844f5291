// A private dbus-daemon for tests, and connections to it.
#pragma once

#include <systemd/sd-bus.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace quendra_test {

struct BusCloser {
    void operator()(sd_bus *bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

// Opens a client connection to `address`, ready for calls once it returns;
// null (with a gtest failure) when it cannot.
BusPtr connect_to(const std::string &address);

// dbus-daemon on a unix socket in a fresh temporary folder, configured by
// tests/private-bus.conf.in. The daemon dies with the process that started
// it, also when that one crashes.
class PrivateBus {
public:
    static constexpr long max_message_size = 32L * 1024 * 1024;

    PrivateBus() = default;
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    ~PrivateBus() { stop(); }

    // Returns false (and prints why) when the daemon could not be started.
    bool start();
    void stop();
    // Ends the daemon at once, as a crash would; start() brings up a new one.
    void kill_daemon();

    const std::string &address() const { return address_; }
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// The unique name of `bus` on its bus ("" when it has none).
std::string unique_name(sd_bus *bus);

// A file that takes fd 2 of this process between redirect() and restore(): a
// child started in between keeps writing its stderr there.
class StderrFile {
public:
    StderrFile();
    ~StderrFile();
    StderrFile(const StderrFile &) = delete;
    StderrFile &operator=(const StderrFile &) = delete;

    void redirect();
    void restore();
    std::string text() const; // all written so far

private:
    int file_ = -1;
    int saved_ = -1;
};

// Runs `argv` with stdout and stderr captured, returning its exit status,
// 128+N for signal N, or -1 when it could not run or was still running after
// two minutes (it is killed then). Standard input is `input` (empty: none).
// argv[0] is run through program_command().
int run_command(const std::vector<std::string> &argv, std::string *out, std::string *err = nullptr,
                const std::string &input = "");

// The command that runs one of the project's programs: `path` itself, or
// behind the emulator named by $QUENDRA_TEST_EMULATOR (a cross build's).
std::vector<std::string> program_command(const std::string &path);

// A program of the project's running in the background, e.g. quendra-standin.
// Its stderr is the test's; its stdout is read only up to the ready line.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess() { stop(); }

    // Starts `argv` (through program_command()) and waits, bounded, until it
    // prints a line reading `ready_line` on stdout; false if it never does.
    bool start(const std::vector<std::string> &argv, const std::string &ready_line = "ready",
               int timeout_ms = 10000);
    // Sends `sig` and waits, at most 10 s before it kills; returns the exit
    // status, 128+N for signal N, -1 if not running or killed.
    int stop(int sig = 15);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
};

} // namespace quendra_test
