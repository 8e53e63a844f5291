#include "run.h"

#include "common.h"
#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <vector>

extern char **environ;

namespace standin {
namespace {

// A session bus's rules and limits (those of the system's session.conf), on a
// path socket, without service activation or the machine's own additions.
const char config_head[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:path=";
const char config_tail[] =
    "</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
    "  <limit name=\"max_incoming_unix_fds\">250000000</limit>\n"
    "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
    "  <limit name=\"max_outgoing_unix_fds\">250000000</limit>\n"
    "  <limit name=\"max_message_size\">1000000000</limit>\n"
    "  <limit name=\"service_start_timeout\">120000</limit>\n"
    "  <limit name=\"auth_timeout\">240000</limit>\n"
    "  <limit name=\"pending_fd_timeout\">150000</limit>\n"
    "  <limit name=\"max_completed_connections\">100000</limit>\n"
    "  <limit name=\"max_incomplete_connections\">10000</limit>\n"
    "  <limit name=\"max_connections_per_user\">100000</limit>\n"
    "  <limit name=\"max_pending_service_starts\">10000</limit>\n"
    "  <limit name=\"max_names_per_connection\">50000</limit>\n"
    "  <limit name=\"max_match_rules_per_connection\">50000</limit>\n"
    "  <limit name=\"max_replies_per_connection\">50000</limit>\n"
    "</busconfig>\n";

constexpr const char *socket_file = "bus";
constexpr const char *config_file = "bus.conf";
constexpr const char *log_file = "dbus-daemon.log";

constexpr int terminal_signals[] = {SIGHUP, SIGQUIT}; // one source each in command_run

constexpr int address_timeout_ms = 10000;
constexpr uint64_t grace_usec = 2 * 1000 * 1000;         // SIGTERM, then SIGKILL
constexpr uint64_t kill_timeout_usec = 5 * 1000 * 1000;  // after SIGKILL, give up
constexpr int daemon_stop_timeout_ms = 2000;

// The path as a value in a D-Bus address: every byte but those the address
// syntax takes as they are becomes %XX, so that a TMPDIR holding a blank, a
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

// fd moved above the standard ones and fd 3, so that a child's dup2() onto
// 0..3 cannot overwrite it (as when this process was started with some of
// them closed).
int moved_high(int fd) {
    if (fd < 0 || fd >= 10)
        return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    int saved = errno;
    close(fd);
    errno = saved;
    return high;
}

bool write_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (!write_all(fd, text.data(), text.size())) {
        int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    return close(fd) == 0;
}

// The first line of a file, at most `limit` bytes of it ("" when none).
std::string first_line(const std::string &path, size_t limit = 300) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n > 0)
        text.assign(buf, n);
    text = text.substr(0, text.find('\n'));
    return text.substr(0, limit);
}

int exit_status_of(int wait_status) {
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

// What a child does between fork and exec.
struct child_setup {
    const sigset_t *mask;
    const struct sigaction *sigpipe, *sigchld;
    int pdeathsig;
    bool new_session;
    int fds[4]; // each becomes fd 0..3 of the child; -1 keeps that fd as it is
};

// Forks and executes argv (found on PATH) with envp. Returns the child's pid,
// or -1 with errno set: the fork's error, or exec's when the program could not
// be executed (that child is reaped then).
pid_t spawn(char *const *argv, char *const *envp, const child_setup &setup) {
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) < 0)
        return -1;
    err_pipe[0] = moved_high(err_pipe[0]);
    err_pipe[1] = moved_high(err_pipe[1]);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        int saved = errno;
        close(err_pipe[0]);
        close(err_pipe[1]);
        errno = saved;
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        int e = 0;
        if (prctl(PR_SET_PDEATHSIG, setup.pdeathsig) < 0)
            e = errno;
        if (getppid() != parent)
            _exit(127);
        if (setup.new_session)
            setsid();
        for (int fd = 0; fd < 4 && !e; fd++)
            if (setup.fds[fd] >= 0 && dup2(setup.fds[fd], fd) < 0)
                e = errno;
        if (!e && (sigaction(SIGPIPE, setup.sigpipe, nullptr) < 0 ||
                   sigaction(SIGCHLD, setup.sigchld, nullptr) < 0))
            e = errno;
        if (!e && sigprocmask(SIG_SETMASK, setup.mask, nullptr) < 0)
            e = errno;
        if (!e) {
            execvpe(argv[0], argv, envp);
            e = errno;
        }
        ssize_t ignored = write(err_pipe[1], &e, sizeof e);
        (void)ignored;
        _exit(e == ENOENT ? 127 : 126);
    }
    close(err_pipe[1]);
    int e = 0;
    ssize_t n;
    do
        n = read(err_pipe[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    close(err_pipe[0]);
    if (n == sizeof e) {
        waitpid(pid, nullptr, 0);
        errno = e;
        return -1;
    }
    return pid;
}

struct process_info {
    pid_t ppid;
    char state;
};

// Every process below `root`, each with its parent, leaving out `skip` and
// what is below it, and zombies (their parent reaps them).
std::vector<pid_t> descendants(pid_t root, pid_t skip) {
    std::map<pid_t, process_info> all;
    if (DIR *proc = opendir("/proc")) {
        while (struct dirent *entry = readdir(proc)) {
            char *end = nullptr;
            long pid = strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end)
                continue;
            char path[64];
            snprintf(path, sizeof path, "/proc/%ld/stat", pid);
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            char buf[512];
            ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            if (n <= 0)
                continue;
            buf[n] = '\0';
            // "pid (comm) state ppid ...", where comm may hold anything.
            const char *after = strrchr(buf, ')');
            char state = 0;
            int ppid = 0;
            if (after && sscanf(after + 1, " %c %d", &state, &ppid) == 2)
                all[static_cast<pid_t>(pid)] = {static_cast<pid_t>(ppid), state};
        }
        closedir(proc);
    }
    std::multimap<pid_t, pid_t> children;
    for (const auto &p : all)
        children.emplace(p.second.ppid, p.first);
    std::vector<pid_t> found, queue = {root};
    while (!queue.empty()) {
        pid_t parent = queue.back();
        queue.pop_back();
        auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            pid_t pid = it->second;
            if (pid == skip)
                continue;
            queue.push_back(pid);
            if (all[pid].state != 'Z' && all[pid].state != 'X')
                found.push_back(pid);
        }
    }
    return found;
}

uint64_t now_usec(sd_event *event) {
    uint64_t now = 0;
    sd_event_now(event, CLOCK_MONOTONIC, &now);
    return now;
}

} // namespace

command_run::~command_run() { finish(0); }

bool command_run::prepare(char **command) {
    command_ = command;
    // COMMAND starts with the mask and the dispositions this process had.
    sigprocmask(SIG_SETMASK, nullptr, &command_mask_);
    sigaction(SIGPIPE, nullptr, &command_sigpipe_);
    // An ignored SIGCHLD (inherited through exec) would have the kernel reap
    // COMMAND unseen.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &command_sigchld_);
    // Orphans of COMMAND's (double-forked ones too) become our children, so
    // that they can be ended with it.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) {
        tools::diagnostic("cannot become the reaper of COMMAND's processes: %s", strerror(errno));
        return false;
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    // A closed terminal (SIGHUP) or Ctrl-\ (SIGQUIT) would kill this process
    // by default and leave the folder behind; unless ignored, they come
    // through the loop like SIGTERM and SIGINT.
    for (int sig : terminal_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaddset(&mask, sig);
    }
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    blocked_ = mask;
    return true;
}

bool command_run::start_bus() {
    const char *tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    // An absolute address, so that it holds wherever COMMAND changes to.
    char *real = realpath(base.c_str(), nullptr);
    if (!real) {
        tools::diagnostic("cannot use the folder %s: %s", base.c_str(), strerror(errno));
        return false;
    }
    std::string templ = std::string(real) + "/quendra-standin-XXXXXX";
    free(real);
    if (!mkdtemp(&templ[0])) {
        tools::diagnostic("cannot create a folder in %s: %s", base.c_str(), strerror(errno));
        return false;
    }
    dir_ = templ;
    const std::string socket = dir_ + "/" + socket_file;
    if (socket.size() >= sizeof(sockaddr_un::sun_path)) {
        tools::diagnostic("the bus socket's path %s is longer than %zu bytes; set TMPDIR to a "
                          "shorter folder",
                          socket.c_str(), sizeof(sockaddr_un::sun_path) - 1);
        return false;
    }
    const std::string config = dir_ + "/" + config_file;
    if (!write_file(config, config_head + address_escaped(socket) + config_tail)) {
        tools::diagnostic("cannot write %s: %s", config.c_str(), strerror(errno));
        return false;
    }

    const std::string log = dir_ + "/" + log_file;
    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) < 0) {
        tools::diagnostic("cannot make a pipe: %s", strerror(errno));
        return false;
    }
    int reader = moved_high(address_pipe[0]);
    int writer = moved_high(address_pipe[1]);
    int null_fd = moved_high(open("/dev/null", O_RDWR | O_CLOEXEC));
    int log_fd = moved_high(open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (reader < 0 || writer < 0 || null_fd < 0 || log_fd < 0) {
        tools::diagnostic("cannot prepare the bus daemon's files: %s", strerror(errno));
        for (int fd : {reader, writer, null_fd, log_fd})
            if (fd >= 0)
                close(fd);
        return false;
    }

    const std::string config_arg = "--config-file=" + config;
    const char *argv[] = {"dbus-daemon", "--nofork", "--nosyslog", "--print-address=3",
                          config_arg.c_str(), nullptr};
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    // Its own session: a Ctrl-C on the terminal is for COMMAND, not for the
    // bus it still needs while it ends. It dies with this process.
    const child_setup setup = {&none, &dfl, &dfl, SIGKILL, true, {null_fd, null_fd, log_fd, writer}};
    daemon_ = spawn(const_cast<char *const *>(argv), environ, setup);
    int spawn_errno = errno;
    close(writer);
    close(null_fd);
    close(log_fd);
    if (daemon_ < 0) {
        close(reader);
        tools::diagnostic("cannot run dbus-daemon: %s%s", strerror(spawn_errno),
                          spawn_errno == ENOENT ? " (is the dbus-daemon package installed?)" : "");
        return false;
    }

    std::string line;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = address_timeout_ms - ((now.tv_sec - start.tv_sec) * 1000 +
                                          (now.tv_nsec - start.tv_nsec) / 1000000);
        struct pollfd p = {reader, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[256];
        ssize_t n = read(reader, buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, n);
        if (line.find('\n') != std::string::npos || line.size() > 4096)
            break;
    }
    close(reader);
    auto newline = line.find('\n');
    if (newline == std::string::npos || newline == 0) {
        std::string why = first_line(log);
        tools::diagnostic("dbus-daemon did not start%s%s", why.empty() ? "" : ": ", why.c_str());
        return false;
    }
    address_ = line.substr(0, newline);
    return true;
}

bool command_run::start_command(sd_event *event, sd_bus *bus) {
    event_ = sd_event_ref(event);
    int r = sd_event_add_signal(event, &child_source_, SIGCHLD, on_child, this);
    if (r < 0) {
        tools::diagnostic("cannot watch COMMAND: %s", strerror(-r));
        return false;
    }
    static_assert(sizeof terminal_signals / sizeof *terminal_signals ==
                      sizeof terminal_sources_ / sizeof *terminal_sources_,
                  "a source for each signal");
    for (size_t i = 0; i < sizeof terminal_signals / sizeof *terminal_signals; i++) {
        if (!sigismember(&blocked_, terminal_signals[i]))
            continue;
        r = sd_event_add_signal(event, &terminal_sources_[i], terminal_signals[i], on_terminal_signal,
                                this);
        if (r < 0) {
            tools::diagnostic("cannot watch %s: %s", strsignal(terminal_signals[i]), strerror(-r));
            return false;
        }
    }
    r = sd_bus_add_filter(bus, &disconnect_slot_, on_disconnected, this);
    if (r < 0) {
        tools::diagnostic("cannot watch the bus connection: %s", strerror(-r));
        return false;
    }

    std::vector<char *> envp;
    static const char variable[] = "DBUS_SESSION_BUS_ADDRESS=";
    for (char **e = environ; *e; e++)
        if (strncmp(*e, variable, sizeof variable - 1) != 0)
            envp.push_back(*e);
    std::string ours = variable + address_;
    envp.push_back(&ours[0]);
    envp.push_back(nullptr);

    // If this process is killed, COMMAND is asked to end: its bus is gone.
    const child_setup setup = {&command_mask_, &command_sigpipe_, &command_sigchld_, SIGTERM, false,
                              {-1, -1, -1, -1}};
    started_ = true;
    command_pid_ = spawn(command_, envp.data(), setup);
    if (command_pid_ < 0) {
        int e = errno;
        tools::diagnostic("cannot run '%s': %s", command_[0], strerror(e));
        command_ended((e == ENOENT ? 127 : 126) << 8); // as the child's _exit() reported it
    }
    return true;
}

int command_run::on_signal(sd_event_source *source, const struct signalfd_siginfo *si) {
    const int sig = static_cast<int>(si->ssi_signo);
    if (command_pid_ > 0) {
        // A key on the terminal (Ctrl-C, Ctrl-\) has sent it to COMMAND's
        // process group already: COMMAND decides what it means, as an
        // interactive shell does by going on. (A hangup reaches only the
        // session's leader, which may be this process.)
        bool keyboard = sig == SIGINT || sig == SIGQUIT;
        if (keyboard && si->ssi_code == SI_KERNEL && getpgid(command_pid_) == getpgrp())
            return 0;
        // Asked again while COMMAND still runs (it ignores or outlasts the
        // first): no more grace.
        kill(command_pid_, signal_ ? SIGKILL : sig);
        signal_ = sig;
        return 0;
    }
    signal_ = sig;
    if (ending_ == ending::terminating) // asked again: no more grace
        return on_grace_over(grace_source_, 0, this);
    if (ending_ == ending::no)
        return sd_event_exit(sd_event_source_get_event(source), 0);
    return 0;
}

int command_run::on_terminal_signal(sd_event_source *source, const struct signalfd_siginfo *si,
                                    void *userdata) {
    return static_cast<command_run *>(userdata)->on_signal(source, si);
}

void command_run::leave_bus(sd_bus *bus) { sd_bus_close(bus); }

int command_run::on_disconnected(sd_bus_message *m, void *, sd_bus_error *) {
    if (sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected"))
        tools::diagnostic("lost the connection to the bus; COMMAND goes on without the service");
    return 0;
}

int command_run::on_child(sd_event_source *, const struct signalfd_siginfo *, void *userdata) {
    auto *run = static_cast<command_run *>(userdata);
    run->reap();
    if (run->ending_ == ending::terminating || run->ending_ == ending::killing) {
        if (run->signal_leftovers(run->ending_ == ending::terminating ? SIGTERM : SIGKILL)) {
            run->ending_ = ending::done;
            sd_event_exit(run->event_, 0);
        }
    }
    return 0;
}

void command_run::reap() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == command_pid_) {
            command_pid_ = -1;
            command_ended(status);
        } else if (pid == daemon_) {
            daemon_ = -1;
            if (!daemon_stopping_)
                tools::diagnostic("the private bus ended (dbus-daemon exit status %d)",
                                  exit_status_of(status));
        }
        // Anything else was one of COMMAND's orphans.
    }
}

void command_run::command_ended(int wait_status) {
    command_status_ = exit_status_of(wait_status);
    ending_ = ending::terminating;
    if (signal_leftovers(SIGTERM)) {
        ending_ = ending::done;
        sd_event_exit(event_, 0);
        return;
    }
    int r = sd_event_add_time(event_, &grace_source_, CLOCK_MONOTONIC, now_usec(event_) + grace_usec, 0,
                              on_grace_over, this);
    if (r < 0) {
        tools::diagnostic("cannot time the end of COMMAND's processes: %s", strerror(-r));
        sd_event_exit(event_, 0); // finish() ends them
    }
}

int command_run::on_grace_over(sd_event_source *, uint64_t, void *userdata) {
    auto *run = static_cast<command_run *>(userdata);
    if (run->ending_ == ending::terminating) {
        run->ending_ = ending::killing;
        if (run->signal_leftovers(SIGKILL)) {
            run->ending_ = ending::done;
            return sd_event_exit(run->event_, 0);
        }
        if (run->grace_source_) {
            sd_event_source_set_time(run->grace_source_, now_usec(run->event_) + kill_timeout_usec);
            sd_event_source_set_enabled(run->grace_source_, SD_EVENT_ONESHOT);
        }
        return 0;
    }
    if (run->ending_ == ending::killing) {
        tools::diagnostic("processes left by COMMAND did not end after SIGKILL");
        run->ending_ = ending::done;
        return sd_event_exit(run->event_, 0);
    }
    return 0;
}

bool command_run::signal_leftovers(int sig) {
    std::set<pid_t> &sent = sig == SIGKILL ? killed_ : terminated_;
    bool none = true;
    for (pid_t pid : descendants(getpid(), daemon_)) {
        none = false;
        if (!sent.insert(pid).second)
            continue;
        kill(pid, sig);
        if (sig != SIGKILL)
            kill(pid, SIGCONT); // a stopped process acts on SIGTERM only once it runs
    }
    return none;
}

// Without the event loop: SIGTERM to all that is left, SIGKILL after the grace.
// Done once COMMAND is reaped too: it may be a zombie, which no longer counts
// as left, with its status still to be read.
void command_run::end_leftovers_now() {
    const int signals[] = {SIGTERM, SIGKILL};
    const uint64_t waits[] = {grace_usec, kill_timeout_usec};
    for (int i = 0; i < 2; i++) {
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            reap();
            if (signal_leftovers(signals[i]) && command_pid_ < 0)
                return;
            clock_gettime(CLOCK_MONOTONIC, &now);
            uint64_t spent = (now.tv_sec - start.tv_sec) * 1000000ULL + (now.tv_nsec - start.tv_nsec) / 1000;
            if (spent >= waits[i])
                break;
            usleep(10 * 1000);
        }
    }
    tools::diagnostic("processes left by COMMAND did not end after SIGKILL");
}

void command_run::stop_daemon() {
    if (daemon_ < 0)
        return;
    daemon_stopping_ = true;
    kill(daemon_, SIGTERM);
    for (int waited = 0;; waited += 10) {
        int status;
        pid_t r = waitpid(daemon_, &status, WNOHANG);
        if (r == daemon_ || (r < 0 && errno != EINTR))
            break;
        if (waited >= daemon_stop_timeout_ms) {
            kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
            break;
        }
        usleep(10 * 1000);
    }
    daemon_ = -1;
}

void command_run::remove_folder() {
    if (dir_.empty())
        return;
    for (const char *name : {socket_file, config_file, log_file})
        unlink((dir_ + "/" + name).c_str());
    if (rmdir(dir_.c_str()) < 0 && errno != ENOENT)
        tools::diagnostic("cannot remove the folder %s: %s", dir_.c_str(), strerror(errno));
    dir_.clear();
}

int command_run::finish(int status) {
    disconnect_slot_ = sd_bus_slot_unref(disconnect_slot_);
    const bool cut_short = started_ && ending_ != ending::done;
    if (cut_short) {
        if (command_pid_ > 0)
            kill(command_pid_, SIGTERM);
        end_leftovers_now();
        ending_ = ending::done;
    }
    child_source_ = sd_event_source_unref(child_source_);
    for (sd_event_source *&source : terminal_sources_)
        source = sd_event_source_unref(source);
    grace_source_ = sd_event_source_unref(grace_source_);
    event_ = sd_event_unref(event_);
    stop_daemon();
    remove_folder();
    // The stand-in's own failure ended the run, or COMMAND succeeded where
    // the stand-in did not (its state not written): that is the run's status.
    if (!started_ || (cut_short && status != 0))
        return status;
    const int command = signal_ ? 128 + signal_ : command_status_;
    return command != 0 ? command : status;
}

} // namespace standin
