/*
 * Starts a dbus-daemon on a socket in a temporary folder, opens client connections to it, and runs
 * commands with their output captured. PrivateBus::start() writes the configuration, forks the
 * daemon and takes the address from the first line it prints on a pipe. stop() ends the daemon and
 * removes the folder, whereas kill_daemon() leaves the folder for the next start() to reuse.
 */
#include "private_bus.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace quendra_test {

BusPtr connect_to(const std::string &address) {
    sd_bus *bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address.c_str());
    // Makes sd-bus register with the daemon and get a unique name; like the address, it must be
    // set before the connection starts.
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0) {
        ADD_FAILURE() << "cannot connect to " << address << ": " << strerror(-r);
        // Also reached with a null bus when sd_bus_new itself failed; unref accepts that.
        sd_bus_unref(bus);
        return nullptr;
    }
    return BusPtr(bus);
}

namespace {

// Only the first mark is replaced; a template that cannot be read gives an empty configuration.
std::string config_for(const std::string &socket) {
    std::ifstream in(QUENDRA_BUS_CONFIG_TEMPLATE);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string mark = "@SOCKET@";
    auto at = text.find(mark);
    if (at != std::string::npos)
        text.replace(at, mark.size(), socket);
    return text;
}

} // namespace

bool PrivateBus::start() {
    // The folder is still set after kill_daemon(), so a restart uses the same socket path.
    if (dir_.empty()) {
        char templ[] = "/tmp/quendra-test-XXXXXX";
        if (!mkdtemp(templ)) {
            perror("mkdtemp");
            return false;
        }
        dir_ = templ;
    }
    const std::string config = dir_ + "/bus.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(config) << config_for(dir_ + "/bus");
    // A killed daemon leaves its socket file behind, and binding to an existing path fails.
    unlink((dir_ + "/bus").c_str());

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        perror("pipe2");
        return false;
    }
    // Built before the fork, since allocating memory in the child is not async-signal-safe.
    const std::string config_arg = "--config-file=" + config;
    const char *argv[] = {"dbus-daemon", "--nofork", "--print-address=3", config_arg.c_str(), nullptr};
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) {
        perror("fork");
        return false;
    }
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come; the changed
        // parent id reveals it.
        if (getppid() != parent)
            _exit(127);
        dup2(fds[1], 3); // dup2 clears FD_CLOEXEC on the copy
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    // With this end left open, the read below would never see end of file when the daemon exits
    // without printing an address.
    close(fds[1]);

    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(fds[0]);
    if (line.empty()) {
        fprintf(stderr, "dbus-daemon did not start (is it installed?)\n");
        // Reaps the child and removes the folder, so a failed start leaves neither behind.
        stop();
        return false;
    }
    address_ = line;
    return true;
}

void PrivateBus::kill_daemon() {
    // The guard matters: kill() with a pid of -1 would signal every process this one may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void PrivateBus::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (!dir_.empty()) {
        // Both files go first because rmdir removes only an empty folder.
        unlink((dir_ + "/bus").c_str());
        unlink((dir_ + "/bus.conf").c_str());
        rmdir(dir_.c_str());
        dir_.clear();
    }
    address_.clear();
}

int run_command(const char *const argv[], std::string *out, std::string *err) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) < 0 || pipe2(err_pipe, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return -1;
    }
    // Drain both pipes without blocking on either.
    std::string sink_out, sink_err;
    // Output the caller does not want is still read, or the child would block once that pipe
    // filled up.
    std::string *targets[2] = {out ? out : &sink_out, err ? err : &sink_err};
    int fds[2] = {out_pipe[0], err_pipe[0]};
    int open_fds = 2;
    while (open_fds > 0) {
        fd_set set;
        FD_ZERO(&set);
        for (int fd : fds)
            if (fd >= 0)
                FD_SET(fd, &set);
        // Waits on both pipes at once: reading one to its end first could deadlock with a child
        // blocked on the other.
        if (select(FD_SETSIZE, &set, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i] < 0 || !FD_ISSET(fds[i], &set))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i], buf, sizeof buf);
            if (n > 0) {
                targets[i]->append(buf, n);
            } else {
                close(fds[i]);
                fds[i] = -1;
                open_fds--;
            }
        }
    }
    int status = 0;
    // Death by a signal gives -1 here; a failed exec shows as status 127.
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace quendra_test
