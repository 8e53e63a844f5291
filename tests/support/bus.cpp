#include "bus.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace quendra_test {

int open_connection(const std::string &address, sd_bus **ret, bool monitor) {
    sd_bus *bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0 && monitor)
        r = sd_bus_set_monitor(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0) {
        sd_bus_unref(bus);
        return r;
    }
    *ret = bus;
    return 0;
}

BusPtr connect_to(const std::string &address) {
    sd_bus *bus = nullptr;
    int r = open_connection(address, &bus);
    // Waits until the bus has greeted the connection, so that calls are sent
    // at once instead of being queued until the first processing.
    const char *unique = nullptr;
    if (r >= 0)
        r = sd_bus_get_unique_name(bus, &unique);
    if (r < 0) {
        ADD_FAILURE() << "cannot connect to " << address << ": " << strerror(-r);
        sd_bus_unref(bus);
        return nullptr;
    }
    return BusPtr(bus);
}

namespace {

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
    if (dir_.empty()) {
        char templ[] = "/tmp/quendra-test-XXXXXX";
        if (!mkdtemp(templ)) {
            perror("mkdtemp");
            return false;
        }
        dir_ = templ;
    }
    const std::string config = dir_ + "/bus.conf";
    std::ofstream(config) << config_for(dir_ + "/bus");
    unlink((dir_ + "/bus").c_str());

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        perror("pipe2");
        return false;
    }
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
        if (getppid() != parent)
            _exit(127);
        // dup2 clears FD_CLOEXEC on a copy, but does nothing when the pipe
        // already is fd 3 (as when this process runs with stdin closed).
        if (fds[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(fds[1], 3);
        // Its complaints about fd limits in a sandbox are noise.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        if (devnull > 2)
            close(devnull);
        execvp(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    close(fds[1]);

    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(fds[0]);
    if (line.empty()) {
        fprintf(stderr, "dbus-daemon did not start (is it installed?)\n");
        stop();
        return false;
    }
    address_ = line;
    return true;
}

void PrivateBus::kill_daemon() {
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
        unlink((dir_ + "/bus").c_str());
        unlink((dir_ + "/bus.conf").c_str());
        rmdir(dir_.c_str());
        dir_.clear();
    }
    address_.clear();
}

std::string unique_name(sd_bus *bus) {
    const char *name = nullptr;
    sd_bus_get_unique_name(bus, &name);
    return name ? name : "";
}

bool process_until(sd_bus *bus, const std::function<bool()> &done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return done();
        if (r > 0)
            continue;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        sd_bus_wait(bus, 50 * 1000);
    }
    return true;
}

bool wait_until_unowned(sd_bus *bus, const std::string &name, int timeout_ms) {
    struct Watch {
        std::string name;
        bool gone = false;
    } watch{name};
    auto on_change = [](sd_bus_message *m, void *userdata, sd_bus_error *) {
        auto *w = static_cast<Watch *>(userdata);
        const char *changed = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &changed, &old_owner, &new_owner) >= 0 && w->name == changed &&
            !*new_owner)
            w->gone = true;
        return 0;
    };
    sd_bus_slot *slot = nullptr;
    const std::string rule = "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                             name + "'";
    // The match is in place before the question, so the answer cannot be stale.
    if (sd_bus_add_match(bus, &slot, rule.c_str(), on_change, &watch) < 0)
        return false;
    sd_bus_message *reply = nullptr;
    int has_owner = 1;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name.c_str()) >= 0)
        sd_bus_message_read(reply, "b", &has_owner);
    sd_bus_message_unref(reply);
    bool gone = !has_owner || process_until(bus, [&] { return watch.gone; }, timeout_ms);
    sd_bus_slot_unref(slot);
    return gone;
}

} // namespace quendra_test
