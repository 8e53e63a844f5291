#include "private_bus.h"

#include "clock.h"
#include "holders.h"
#include "private_bus_config.h"
#include "system.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace standin {

namespace {

constexpr const char *socket_file = "bus";
// dbus-daemon's own limit on a socket's path (_DBUS_MAX_SUN_PATH_LENGTH),
// below the kernel's 107: checked here, before the daemon starts and fails.
constexpr size_t max_socket_path = 99;
constexpr const char *config_file = "bus.conf";
constexpr const char *log_file = "dbus-daemon.log";
constexpr const char *socket_mark = "@SOCKET@";

constexpr int address_timeout_ms = 10000;

// The path as a value in a D-Bus address: every byte but those the address
// syntax takes as they are becomes %XX, so that a folder holding a blank, a
// comma or a percent sign still gives a socket; no XML markup is left either.
std::string address_escaped(const std::string &path) {
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string config_for(const std::string &socket, const std::string &policy_rules) {
    std::string text = bus_config_template;
    const size_t policy_end = text.find("</policy>");
    if (!policy_rules.empty() && policy_end != std::string::npos)
        text.insert(policy_end, policy_rules + "\n  ");
    const std::string value = address_escaped(socket);
    for (size_t at = text.find(socket_mark); at != std::string::npos;
         at = text.find(socket_mark, at + value.size()))
        text.replace(at, strlen(socket_mark), value);
    return text;
}

bool write_new_file(const std::string &path, const std::string &text) {
    tools::fd_holder fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    if (!write_all(fd.get(), text.data(), text.size())) {
        int saved = errno;
        fd.reset();
        errno = saved;
        return false;
    }
    return fd.close() == 0;
}

// The first line of a file, at most `limit` bytes of it ("" when none).
std::string first_line(const std::string &path, size_t limit = 300) {
    std::string text;
    tools::fd_holder fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return text;
    char buf[512];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0)
        text.assign(buf, n);
    text = text.substr(0, text.find('\n'));
    return text.substr(0, limit);
}

std::string why_errno(const std::string &what, int error) { return what + ": " + strerror(error); }

// The daemon's first line on `fd`, waited for at most address_timeout_ms ("" when none came).
std::string read_address(int fd) {
    std::string line;
    const uint64_t start = tools::monotonic_usec();
    for (;;) {
        long left = address_timeout_ms - static_cast<long>((tools::monotonic_usec() - start) / 1000);
        struct pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, n);
        if (line.find('\n') != std::string::npos || line.size() > 4096)
            break;
    }
    auto newline = line.find('\n');
    return newline == std::string::npos ? "" : line.substr(0, newline);
}

} // namespace

bool private_bus::make_folder(const char *base, const char *prefix, const std::string &policy_rules,
                              std::string *why) {
    tools::malloc_ptr real(realpath(base, nullptr));
    if (!real) {
        *why = why_errno(std::string("cannot use the folder ") + base, errno);
        return false;
    }
    std::string templ = std::string(real.get()) + "/" + prefix + "-XXXXXX";
    if (!mkdtemp(&templ[0])) {
        *why = why_errno(std::string("cannot create a folder in ") + base, errno);
        return false;
    }
    folder_ = templ;
    const std::string socket = folder_ + "/" + socket_file;
    if (socket.size() > max_socket_path) {
        *why = "the bus socket's path " + socket + " is longer than " + std::to_string(max_socket_path) +
               " bytes, the most dbus-daemon takes; set TMPDIR to a shorter folder";
        return false;
    }
    const std::string config = folder_ + "/" + config_file;
    if (!stock_ && !write_new_file(config, config_for(socket, policy_rules))) {
        *why = why_errno("cannot write " + config, errno);
        return false;
    }
    return true;
}

bool private_bus::start(const char *base, const char *prefix, std::string *why,
                        const std::string &policy_rules) {
    if (folder_.empty())
        return make_folder(base, prefix, policy_rules, why) && launch(why);
    // Again after kill_now(): what the killed daemon left goes first.
    for (const char *name : {socket_file, log_file})
        unlink((folder_ + "/" + name).c_str());
    return launch(why);
}

bool private_bus::launch(std::string *why) {
    const std::string log = folder_ + "/" + log_file;
    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) < 0) {
        *why = why_errno("cannot make a pipe", errno);
        return false;
    }
    tools::fd_holder reader(moved_high(address_pipe[0]));
    tools::fd_holder writer(moved_high(address_pipe[1]));
    tools::fd_holder null_fd(moved_high(open("/dev/null", O_RDWR | O_CLOEXEC)));
    tools::fd_holder log_fd(moved_high(open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)));
    if (!reader || !writer || !null_fd || !log_fd) {
        *why = why_errno("cannot prepare the bus daemon's files", errno);
        return false;
    }

    const std::string config_arg = stock_ ? std::string("--") + stock_ : "--config-file=" + folder_ + "/" + config_file;
    const std::string listen_arg = "--address=unix:path=" + address_escaped(folder_ + "/" + socket_file);
    const char *argv[] = {"dbus-daemon", "--nofork", "--nosyslog", "--print-address=3",
                          config_arg.c_str(), stock_ ? listen_arg.c_str() : nullptr, nullptr};
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    const child_setup setup = {&none, &dfl, &dfl, SIGKILL, true,
                               {null_fd.get(), null_fd.get(), log_fd.get(), writer.get()}};
    pid_ = spawn(const_cast<char *const *>(argv), environ, setup);
    int spawn_errno = errno;
    // The daemon's ends: the address is read until it closes its own.
    writer.reset();
    null_fd.reset();
    log_fd.reset();
    if (pid_ < 0) {
        *why = why_errno("cannot run dbus-daemon", spawn_errno);
        if (spawn_errno == ENOENT)
            *why += " (is the dbus-daemon package installed?)";
        return false;
    }
    address_ = read_address(reader.get());
    if (address_.empty()) {
        std::string said = first_line(log);
        *why = "dbus-daemon did not start" + (said.empty() ? "" : ": " + said);
        return false;
    }
    return true;
}

void private_bus::kill_now() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    address_.clear();
}

bool private_bus::stop(std::string *why) {
    kill_now();
    if (folder_.empty())
        return true;
    for (const char *name : {socket_file, config_file, log_file})
        unlink((folder_ + "/" + name).c_str());
    bool removed = rmdir(folder_.c_str()) == 0 || errno == ENOENT;
    if (!removed && why)
        *why = why_errno("cannot remove the folder " + folder_, errno);
    folder_.clear();
    return removed;
}

} // namespace standin
