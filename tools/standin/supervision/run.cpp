#include "run.h"

#include "clock.h"
#include "common.h"
#include "system.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace standin {
namespace {

// Every signal whose default action ends a process, but SIGTERM and SIGINT
// (the service's loop has them), SIGKILL and SIGSTOP (which cannot be
// caught) and those a fault of the process itself raises (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS): each would kill the stand-in
// and leave the folder behind. The real-time ones are added in prepare().
constexpr int ending_signals[] = {SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM,  SIGPIPE, SIGXCPU,
                                  SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR, SIGSTKFLT};

constexpr uint64_t grace_usec = 2 * 1000 * 1000;        // SIGTERM, then SIGKILL
constexpr uint64_t kill_timeout_usec = 5 * 1000 * 1000; // after SIGKILL, give up

int exit_status_of(int wait_status) {
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

uint64_t now_usec(sd_event *event) {
    uint64_t now = 0;
    sd_event_now(event, CLOCK_MONOTONIC, &now);
    return now;
}

constexpr const char *system_variable = "DBUS_SYSTEM_BUS_ADDRESS=";
constexpr const char *session_variable = "DBUS_SESSION_BUS_ADDRESS=";

// The environment with the variables of `buses` naming `address` alone;
// `storage` holds the new variables.
std::vector<char *> command_environment(run_buses buses, const std::string &address,
                                        std::vector<std::string> *storage) {
    std::vector<const char *> variables;
    if (buses != run_buses::user)
        variables.push_back(system_variable);
    if (buses != run_buses::system)
        variables.push_back(session_variable);
    std::vector<char *> envp;
    for (char **e = environ; *e; e++) {
        bool replaced = false;
        for (const char *variable : variables)
            replaced = replaced || strncmp(*e, variable, strlen(variable)) == 0;
        if (!replaced)
            envp.push_back(*e);
    }
    storage->clear();
    for (const char *variable : variables)
        storage->push_back(variable + address);
    for (std::string &assignment : *storage)
        envp.push_back(&assignment[0]);
    envp.push_back(nullptr);
    return envp;
}

const struct {
    run_buses buses;
    const char *label;
    const char *named;
} run_bus_rows[] = {
    {run_buses::both, "both", "the system and the session bus"},
    {run_buses::system, "system", "the system bus"},
    {run_buses::user, "user", "the session bus"},
};

} // namespace

bool parse_run_buses(const char *text, run_buses *ret) {
    for (const auto &row : run_bus_rows)
        if (strcmp(text, row.label) == 0) {
            *ret = row.buses;
            return true;
        }
    return false;
}

const char *run_buses_label(run_buses buses) { return run_bus_rows[static_cast<size_t>(buses)].label; }
const char *run_buses_named(run_buses buses) { return run_bus_rows[static_cast<size_t>(buses)].named; }

void say_kept_buses(run_buses buses) {
    if (buses == run_buses::user)
        tools::diagnostic("--run-bus user: COMMAND's calls of the system bus go to this machine's system bus, "
                          "not to the stand-in");
}

command_run::~command_run() { finish(0); }

bool command_run::prepare(char **command, run_buses buses) {
    command_ = command;
    buses_ = buses;
    // COMMAND starts with the mask and the dispositions this process had.
    sigprocmask(SIG_SETMASK, nullptr, &start_.mask);
    sigaction(SIGPIPE, nullptr, &start_.sigpipe);
    // An ignored SIGCHLD (inherited through exec) would have the kernel reap
    // COMMAND unseen.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &start_.sigchld);
    // Orphans of COMMAND's (double-forked ones too) become our children, so
    // that they can be ended with it.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) {
        tools::diagnostic("cannot become the reaper of COMMAND's processes: %s", strerror(errno));
        return false;
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    // A closed terminal (SIGHUP), Ctrl-\ (SIGQUIT), a kill -USR1, ... would
    // kill this process by default and leave the folder behind; unless
    // ignored, they come through the loop like SIGTERM and SIGINT.
    std::vector<int> ending(ending_signals, ending_signals + sizeof ending_signals / sizeof *ending_signals);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        ending.push_back(sig);
    for (int sig : ending) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            sigaddset(&mask, sig);
            watched_.push_back(sig);
        }
    }
    sigprocmask(SIG_BLOCK, &mask, nullptr);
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

// Watches COMMAND's end, the terminal's signals and the service's
// connection from the loop; false after saying why.
bool command_run::watch(sd_event *event, sd_bus *bus) {
    event_.reset(sd_event_ref(event));
    int r = sd_event_add_signal(event, tools::out(child_source_), SIGCHLD, on_child, this);
    if (r < 0) {
        tools::diagnostic("cannot watch COMMAND: %s", strerror(-r));
        return false;
    }
    for (int sig : watched_) {
        terminal_sources_.emplace_back();
        r = sd_event_add_signal(event, tools::out(terminal_sources_.back()), sig, on_terminal_signal, this);
        if (r < 0) {
            tools::diagnostic("cannot watch %s: %s", strsignal(sig), strerror(-r));
            return false;
        }
    }
    return watch_connection(bus);
}

bool command_run::watch_connection(sd_bus *bus) {
    const int r = sd_bus_add_filter(bus, tools::out(disconnect_slot_), on_disconnected, this);
    if (r < 0) {
        tools::diagnostic("cannot watch the bus connection: %s", strerror(-r));
        return false;
    }
    return true;
}

// starting -> running, or straight to ending_leftovers when COMMAND cannot
// be executed.
bool command_run::start_command(sd_event *event, sd_bus *bus) {
    if (!watch(event, bus))
        return false;
    std::vector<std::string> variables;
    std::vector<char *> envp = command_environment(buses_, bus_.address(), &variables);
    say_kept_buses(buses_);
    // If this process is killed, COMMAND is asked to end: its bus is gone.
    const child_setup setup = {&start_.mask, &start_.sigpipe, &start_.sigchld, SIGTERM, false,
                               {-1, -1, -1, -1}};
    command_pid_ = spawn(command_, envp.data(), setup);
    if (command_pid_ < 0) {
        int e = errno;
        tools::diagnostic("cannot run '%s': %s", command_[0], strerror(e));
        command_status_ = e == ENOENT ? 127 : 126; // as the child's _exit() reports it
        command_ended();
        return true;
    }
    state_ = state::running;
    return true;
}

int command_run::on_signal(sd_event_source *source, const struct signalfd_siginfo *si) {
    const int sig = static_cast<int>(si->ssi_signo);
    // A write of the stand-in's own to a pipe without a reader, or past a
    // file-size limit, raises these at itself: the write fails, and that is
    // reported where it happened.
    if ((sig == SIGPIPE || sig == SIGXFSZ) && static_cast<pid_t>(si->ssi_pid) == getpid())
        return 0;
    switch (state_) {
    case state::running: {
        // A key on the terminal (Ctrl-C, Ctrl-\) has sent it to COMMAND's
        // process group already: COMMAND decides what it means, as an
        // interactive shell does by going on. (A hangup reaches only the
        // session's leader, which may be this process.)
        bool keyboard = sig == SIGINT || sig == SIGQUIT;
        if (keyboard && si->ssi_code == SI_KERNEL && getpgid(command_pid_) == getpgrp())
            return 0;
        if (!signal_) {
            kill(command_pid_, sig);
        } else {
            // Asked again while COMMAND still runs (it ignores or outlasts
            // the first): no more grace, for COMMAND or what it started.
            kill(command_pid_, SIGKILL);
            leftovers_.signal(SIGKILL, bus_.pid());
            leftover_signal_ = SIGKILL;
        }
        signal_ = sig;
        return 0;
    }
    case state::starting:
        signal_ = sig;
        return sd_event_exit(sd_event_source_get_event(source), 0);
    case state::ending_leftovers:
        signal_ = sig;
        if (leftover_signal_ == SIGTERM) // asked again: no more grace
            end_leftovers(SIGKILL);
        return 0;
    case state::done:
        signal_ = sig;
        return 0;
    }
    return 0;
}

int command_run::on_terminal_signal(sd_event_source *source, const struct signalfd_siginfo *si,
                                    void *userdata) {
    return static_cast<command_run *>(userdata)->on_signal(source, si);
}

void command_run::leave_bus(sd_bus *bus) { sd_bus_close(bus); }

int command_run::on_disconnected(sd_bus_message *m, void *, sd_bus_error *) {
    if (sd_bus_message_is_signal(m, dbus_names::local_interface, "Disconnected"))
        tools::diagnostic("lost the connection to the bus; COMMAND goes on without the service");
    return 0;
}

int command_run::on_child(sd_event_source *, const struct signalfd_siginfo *, void *userdata) {
    auto *run = static_cast<command_run *>(userdata);
    const bool command_gone = run->reap();
    if (command_gone && run->state_ == state::running)
        run->command_ended();
    else if (run->state_ == state::ending_leftovers)
        run->leftovers_checked();
    return 0;
}

// Reaps every child that has ended; true when COMMAND was one (its exit
// status is in command_status_ then).
bool command_run::reap() {
    bool command_gone = false;
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == command_pid_) {
            command_pid_ = -1;
            command_status_ = exit_status_of(status);
            command_gone = true;
        } else if (pid == bus_.pid()) {
            bus_.reaped();
            tools::diagnostic("the private bus ended (dbus-daemon exit status %d)", exit_status_of(status));
        }
        // Anything else was one of COMMAND's orphans.
    }
    return command_gone;
}

// -> ending_leftovers, once command_status_ holds COMMAND's exit status.
void command_run::command_ended() {
    if (command_done)
        command_done();
    state_ = state::ending_leftovers;
    end_leftovers(leftover_signal_); // SIGKILL after a second signal
    if (state_ == state::done)
        return;
    int r = sd_event_add_time(event_.get(), tools::out(grace_source_), CLOCK_MONOTONIC,
                              now_usec(event_.get()) + grace_usec, 0, on_grace_over, this);
    if (r < 0) {
        tools::diagnostic("cannot time the end of COMMAND's processes: %s", strerror(-r));
        sd_event_exit(event_.get(), 0); // finish() ends them
    }
}

// In ending_leftovers: from now on the leftovers get `sig`.
void command_run::end_leftovers(int sig) {
    leftover_signal_ = sig;
    leftovers_checked();
    if (state_ == state::done || sig != SIGKILL || !grace_source_)
        return;
    sd_event_source_set_time(grace_source_.get(), now_usec(event_.get()) + kill_timeout_usec);
    sd_event_source_set_enabled(grace_source_.get(), SD_EVENT_ONESHOT);
}

// In ending_leftovers: the due signal to what is left; done when none is.
void command_run::leftovers_checked() {
    if (leftovers_.signal(leftover_signal_, bus_.pid()))
        become_done();
}

void command_run::become_done() {
    state_ = state::done;
    sd_event_exit(event_.get(), 0);
}

int command_run::on_grace_over(sd_event_source *, uint64_t, void *userdata) {
    auto *run = static_cast<command_run *>(userdata);
    if (run->state_ != state::ending_leftovers)
        return 0;
    if (run->leftover_signal_ == SIGTERM) {
        run->end_leftovers(SIGKILL);
        return 0;
    }
    tools::diagnostic("processes left by COMMAND did not end after SIGKILL");
    run->become_done();
    return 0;
}

// Without the event loop: SIGTERM to all that is left, SIGKILL after the grace.
// Done once COMMAND is reaped too: it may be a zombie, which no longer counts
// as left, with its status still to be read.
void command_run::end_leftovers_now() {
    const int signals[] = {SIGTERM, SIGKILL};
    const uint64_t waits[] = {grace_usec, kill_timeout_usec};
    for (int i = 0; i < 2; i++) {
        const uint64_t start = tools::monotonic_usec();
        for (;;) {
            reap();
            if (leftovers_.signal(signals[i], bus_.pid()) && command_pid_ < 0)
                return;
            if (tools::monotonic_usec() - start >= waits[i])
                break;
            usleep(10 * 1000);
        }
    }
    tools::diagnostic("processes left by COMMAND did not end after SIGKILL");
}

// The loop's watches go; the daemon stops and the folder goes.
void command_run::release() {
    disconnect_slot_.reset();
    child_source_.reset();
    for (tools::event_source_ptr &source : terminal_sources_)
        source.reset();
    grace_source_.reset();
    event_.reset();
    std::string why;
    if (!bus_.stop(&why))
        tools::diagnostic("%s", why.c_str());
}

int command_run::finish(int status) {
    disconnect_slot_.reset();
    const bool started = state_ != state::starting;
    const bool cut_short = started && state_ != state::done;
    if (cut_short) {
        if (state_ == state::running)
            kill(command_pid_, SIGTERM);
        end_leftovers_now();
        state_ = state::done;
    }
    release();
    // The stand-in's own failure ended the run, or COMMAND succeeded where
    // the stand-in did not (its state not written): that is the run's status.
    if (!started || (cut_short && status != 0))
        return status;
    const int command = signal_ ? 128 + signal_ : command_status_;
    return command != 0 ? command : status;
}

} // namespace standin
