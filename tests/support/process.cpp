#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

namespace quendra_test {

// The file has no path and vanishes with its last descriptor. This descriptor closes on exec, but
// the copy placed on fd 2 does not, so a child can inherit that one.
StderrFile::StderrFile() : file_(memfd_create("stderr", MFD_CLOEXEC)) {}

StderrFile::~StderrFile() {
    restore();
    close(file_);
}

// Must alternate with restore(): a second call in a row would save the file as the descriptor to
// go back to.
void StderrFile::redirect() {
    fflush(stderr);
    saved_ = dup(2);
    dup2(file_, 2);
}

void StderrFile::restore() {
    if (saved_ < 0)
        return;
    // Pushes buffered text into the file before fd 2 points elsewhere.
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
}

std::string whole_file(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    // pread leaves the file offset alone. A child writing through an inherited copy shares that
    // offset, so plain reads would move the place where its next line lands. A 5000-byte file is
    // read as 4096 bytes at 0, 904 at 4096, then 0, which ends the loop.
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, n);
    return text;
}

// A file that cannot be opened gives the same empty string as an empty file.
std::string read_file(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(fd);
    return text;
}

std::string StderrFile::text() const { return whole_file(file_); }

std::vector<std::string> program_command(const std::string &path) {
    std::vector<std::string> argv;
    if (const char *emulator = getenv("QUENDRA_TEST_EMULATOR")) {
        std::string word;
        // Splits at spaces, with no quoting: "emu -L /lib" and the path "/bin/app" give "emu",
        // "-L", "/lib", "/bin/app". The terminating null goes through the same branch as a space,
        // so the last word is stored before the loop ends; repeated spaces add no empty words.
        for (const char *p = emulator;; p++) {
            if (*p && *p != ' ') {
                word += *p;
                continue;
            }
            if (!word.empty())
                argv.push_back(word);
            word.clear();
            if (!*p)
                break;
        }
    }
    argv.push_back(path);
    return argv;
}

pid_t spawn(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd) {
    std::vector<std::string> full = program_command(args[0]);
    full.insert(full.end(), args.begin() + 1, args.end());
    return spawn_native(full, in_fd, out_fd, err_fd);
}

pid_t spawn_native(const std::vector<std::string> &full, int in_fd, int out_fd, int err_fd) {
    std::vector<char *> argv;
    for (auto &a : full)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        dup2(in_fd, 0);
        if (out_fd >= 0)
            dup2(out_fd, 1);
        else
            close(1);
        dup2(err_fd, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, because poll() takes a negative timeout as "wait forever".
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reaps `pid`, killing it once `deadline` has passed: its exit status, 128+N
// for signal N, -1 when it had to be killed or could not be reaped.
int reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            return -1;
        // Checked after waitpid, so a child that has already ended gives its real status even when
        // the deadline is past.
        if (Clock::now() >= deadline) {
            fprintf(stderr, "child %d did not end in time; killed\n", static_cast<int>(pid));
            kill(pid, SIGKILL);
            // After SIGKILL a blocking wait is short, and it leaves no zombie.
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(2000); // a child that has closed its output is about to end
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

constexpr auto run_limit = std::chrono::seconds(120);
constexpr auto stop_limit = std::chrono::seconds(10);

} // namespace

// Stderr goes to a memory file, which cannot fill up like a pipe, so nothing needs draining while
// the child runs. err must not be null.
int run_on_files(const std::vector<std::string> &args, int in_fd, int out_fd, std::string *err) {
    err->clear();
    int err_fd = memfd_create("stderr", MFD_CLOEXEC);
    if (err_fd < 0)
        return -1;
    pid_t pid = spawn(args, in_fd, out_fd, err_fd);
    int status = pid < 0 ? -1 : reap(pid, Clock::now() + run_limit);
    *err = whole_file(err_fd);
    close(err_fd);
    return status;
}

int run_with_lost_stdout(const std::vector<std::string> &args, bool full, const std::string &input,
                         std::string *err) {
    err->clear();
    int in_fd = memfd_create("stdin", MFD_CLOEXEC);
    // Writes to /dev/full fail with "no space left"; the -1 makes spawn() close stdout, so writes
    // fail on a bad descriptor.
    int out_fd = full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    int status = -1;
    // pwrite keeps the offset at 0, so the child reads its input from the start. If any
    // preparation fails, nothing is run and the result is -1.
    if (in_fd >= 0 && (out_fd >= 0 || !full) &&
        pwrite(in_fd, input.data(), input.size(), 0) == static_cast<ssize_t>(input.size()))
        status = run_on_files(args, in_fd, out_fd, err);
    for (int fd : {in_fd, out_fd})
        if (fd >= 0)
            close(fd);
    return status;
}

int run_command(const std::vector<std::string> &args, std::string *out, std::string *err,
                const std::string &input) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) < 0)
        return -1;
    if (pipe2(out_pipe, O_CLOEXEC) < 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return -1;
    }
    if (pipe2(err_pipe, O_CLOEXEC) < 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]})
            close(fd);
        return -1;
    }
    pid_t pid = spawn(args, in_pipe[0], out_pipe[1], err_pipe[1]);
    // The parent must drop the child's ends, or the output pipes would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return -1;
    }
    // Feed stdin and drain both outputs without blocking on any of them.
    std::string sink_out, sink_err;
    std::string *targets[2] = {out ? out : &sink_out, err ? err : &sink_err};
    int fds[2] = {out_pipe[0], err_pipe[0]};
    int in_fd = in_pipe[1];
    size_t written = 0;
    // Closing at once gives the child an immediate end of file on stdin.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write of a large input could stall here while the child waits for its own
        // output to be read.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    // A child may exit without reading its input; the write then fails instead of killing the test
    // process. The setting stays in force for the whole process.
    signal(SIGPIPE, SIG_IGN);
    const auto deadline = Clock::now() + run_limit;
    while (fds[0] >= 0 || fds[1] >= 0) {
        struct pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        int n = poll(p, 3, remaining_ms(deadline)); // negative fds are skipped
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // out of time: reap() ends the child
        if (in_fd >= 0 && p[2].revents) {
            // Continues where the last write ended: if 65536 of 100000 bytes were taken, 34464
            // remain for the next round. Closing the pipe afterwards tells the child that the
            // input is complete.
            ssize_t w = write(in_fd, input.data() + written, input.size() - written);
            if (w > 0)
                written += w;
            if (w < 0 || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i] < 0 || !p[i].revents)
                continue;
            char buf[4096];
            ssize_t r = read(fds[i], buf, sizeof buf);
            // A hangup also wakes poll(); remaining data is read first, and only the 0 at the end
            // closes the pipe.
            if (r > 0) {
                targets[i]->append(buf, r);
            } else {
                close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    for (int fd : {fds[0], fds[1], in_fd})
        if (fd >= 0)
            close(fd);
    // Uses the same deadline as the loop, so exchanging data and waiting for the exit share one
    // limit.
    return reap(pid, deadline);
}

ScopedEnv::~ScopedEnv() {
    // Newest first, so a name set twice ends at its original value: with "1" changed to "2" and
    // then "3", the saved values "2" and "1" are restored in that order.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second.first)
            setenv(it->first.c_str(), it->second.second.c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

void ScopedEnv::set(const char *name, const char *value) {
    const char *old = getenv(name);
    // The old value is copied before the change, which may invalidate the pointer from getenv. The
    // flag tells an unset variable from an empty one.
    saved_.push_back({name, {old != nullptr, old ? old : ""}});
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

bool ChildProcess::start(const std::vector<std::string> &argv, const std::string &ready_line,
                         int timeout_ms) {
    stop();
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) < 0)
        return false;
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = spawn(argv, devnull, out_pipe[1], 2);
    close(devnull);
    close(out_pipe[1]);
    out_fd_ = out_pipe[0];
    if (pid_ < 0)
        return false;
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        struct pollfd p = {out_fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0)
            break;
        // Reads byte by byte so that nothing after the ready line is consumed. A child that exits
        // early ends the wait through end of file, without using up the timeout.
        char c;
        if (read(out_fd_, &c, 1) != 1)
            break;
        if (c != '\n') {
            line += c;
            continue;
        }
        // The whole line must match; other lines are dropped. The pipe stays open on success,
        // since closing it would make the child's later prints fail.
        if (line == ready_line)
            return true;
        line.clear();
    }
    fprintf(stderr, "%s did not become ready\n", argv[0].c_str());
    stop(SIGKILL);
    return false;
}

int ChildProcess::stop(int sig) {
    if (pid_ < 0)
        return -1;
    kill(pid_, sig);
    int status = reap(pid_, Clock::now() + stop_limit);
    // Marks the child as gone, so that a repeated stop() or the destructor cannot signal a pid the
    // system may have reused.
    pid_ = -1;
    close(out_fd_);
    out_fd_ = -1;
    return status;
}

int wait_for(pid_t pid, int timeout_ms) { return reap(pid, Clock::now() + std::chrono::milliseconds(timeout_ms)); }

void open_pseudo_terminal(int *ret_terminal, int *ret_screen, bool raw) {
    *ret_terminal = -1;
    if (ret_screen)
        *ret_screen = -1;
    int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 && (errno == ENOENT || errno == ENODEV))
        GTEST_SKIP() << "this system has no pseudo-terminals: " << strerror(errno);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) {
        ADD_FAILURE() << "cannot set up a pseudo-terminal: " << strerror(errno);
        if (terminal >= 0)
            close(terminal);
        return;
    }
    if (ret_screen) {
        int screen = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios settings;
        if (screen < 0 || (raw && (tcgetattr(screen, &settings) != 0 || (cfmakeraw(&settings), false) ||
                                   tcsetattr(screen, TCSANOW, &settings) != 0))) {
            ADD_FAILURE() << "cannot set up a pseudo-terminal: " << strerror(errno);
            if (screen >= 0)
                close(screen);
            close(terminal);
            return;
        }
        *ret_screen = screen;
    }
    *ret_terminal = terminal;
}

} // namespace quendra_test
