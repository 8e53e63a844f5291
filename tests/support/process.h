// The project's programs and other commands, run from a test, and the files
// they leave.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace quendra_test {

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

// Runs `argv` (argv[0] through program_command()) on the given standard input
// and output (out_fd -1: closed), its stderr into *err. Returns as
// run_command() does.
int run_on_files(const std::vector<std::string> &argv, int in_fd, int out_fd, std::string *err);

// run_on_files() with standard input `input` and standard output on /dev/full
// when `full`, else closed.
int run_with_lost_stdout(const std::vector<std::string> &argv, bool full, const std::string &input,
                         std::string *err);

// All that the file open at `fd` holds, read from its start.
std::string whole_file(int fd);

// The whole file, or as much as could be read ("" when none): a process's
// file under /proc may vanish while it is read.
std::string read_file(const std::string &path);

// The command that runs one of the project's programs: `path` itself, or
// behind the emulator named by $QUENDRA_TEST_EMULATOR (a cross build's).
std::vector<std::string> program_command(const std::string &path);

// Starts `argv` (argv[0] through program_command()) on the given standard
// input, output (-1: closed) and error, ending with this process; its pid, or
// -1 when it could not fork. The caller reaps it.
pid_t spawn(const std::vector<std::string> &argv, int in_fd, int out_fd, int err_fd);
// spawn() for a program of the machine's own (python3), never behind the
// emulator.
pid_t spawn_native(const std::vector<std::string> &argv, int in_fd, int out_fd, int err_fd);

// Reaps the child `pid`, waiting at most `timeout_ms` before it kills it: its
// exit status, 128+N for signal N, -1 when it had to be killed or could not
// be reaped.
int wait_for(pid_t pid, int timeout_ms);

// A pseudo-terminal: the test's end in *ret_terminal and, when ret_screen is
// not null, the program's end (raw, without the \r a terminal adds to each
// line break, when `raw`) in *ret_screen. Both -1, and the test skipped, on
// a system without pseudo-terminals (a bare chroot); -1 with a failure when
// one cannot be set up.
void open_pseudo_terminal(int *ret_terminal, int *ret_screen, bool raw);

// Sets (or, given null, unsets) environment variables for the programs a test
// starts, until it goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv();

    void set(const char *name, const char *value);

private:
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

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
