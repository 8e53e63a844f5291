#include "run.h"

#include "common.h"
#include "system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <vector>

extern char **environ;

namespace standin {
namespace {

constexpr int terminal_signals[] = {SIGHUP, SIGQUIT}; // one source each in command_run

constexpr uint64_t grace_usec = 2 * 1000 * 1000;         // SIGTERM, then SIGKILL
constexpr uint64_t kill_timeout_usec = 5 * 1000 * 1000;  // after SIGKILL, give up

int exit_status_of(int wait_status) {
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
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
    std::string why;
    if (bus_.start(tmp && *tmp ? tmp : "/tmp", "quendra-standin", &why))
        return true;
    tools::diagnostic("%s", why.c_str());
    return false;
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
    std::string ours = variable + bus_.address();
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
        } else if (pid == bus_.pid()) {
            bus_.reaped();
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
    for (pid_t pid : descendants(getpid(), bus_.pid())) {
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
    std::string why;
    if (!bus_.stop(&why))
        tools::diagnostic("%s", why.c_str());
    // The stand-in's own failure ended the run, or COMMAND succeeded where
    // the stand-in did not (its state not written): that is the run's status.
    if (!started_ || (cut_short && status != 0))
        return status;
    const int command = signal_ ? 128 + signal_ : command_status_;
    return command != 0 ? command : status;
}

} // namespace standin
