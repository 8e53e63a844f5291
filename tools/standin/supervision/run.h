// quendra-standin --run -- COMMAND [ARG...]: a private bus of the stand-in's
// own, the service on it, COMMAND run against it, and nothing of it left once
// COMMAND has ended.
//
// main drives it in this order: prepare() before anything else touches
// signals, start_bus() in place of choosing a bus, start_command() once the
// name is owned (in place of the ready line), the event loop, and finish()
// after the service's connection is closed. The loop exits when the run is
// done.
//
// The supervision of COMMAND is in one of four states:
//   starting          COMMAND has not started: the bus and the service are
//                     being set up; a signal ends the loop;
//   running           COMMAND runs, and the stand-in's signals go to it;
//   ending_leftovers  COMMAND has ended; what it left running has SIGTERM,
//                     then SIGKILL once the grace is over or on a signal;
//   done              nothing of COMMAND's runs any more.
// finish() takes a run that has not reached done there without the loop.
#pragma once

#include "holders.h"
#include "leftovers.h"
#include "private_bus.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace standin {

// The buses whose variables (DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS)
// name the private bus for COMMAND (--run-bus): both, or one of them, the
// other left as the machine's.
enum class run_buses { both, system, user };

// Reads --run-bus's "both", "system" or "user"; false for anything else.
bool parse_run_buses(const char *text, run_buses *ret);
// As --run-bus takes it: "both", "system", "user".
const char *run_buses_label(run_buses buses);
// For a message: "the system and the session bus", "the system bus", "the
// session bus".
const char *run_buses_named(run_buses buses);
// With the machine's system bus kept (run_buses::user), says so on standard
// error: calls of the system bus reach the machine, not the stand-in.
void say_kept_buses(run_buses buses);

class command_run {
public:
    command_run() = default;
    command_run(const command_run &) = delete;
    command_run &operator=(const command_run &) = delete;
    ~command_run();

    // Takes COMMAND (a null-terminated argv, not empty), makes this process
    // the reaper of COMMAND's orphans and blocks SIGCHLD for the loop. Call it
    // before the signal mask or SIGPIPE's disposition change: COMMAND starts
    // with them (and SIGCHLD's disposition) as they are now. False after
    // saying why.
    bool prepare(char **command, run_buses buses = run_buses::both);

    // Starts the private bus in a new folder under $TMPDIR (/tmp by
    // default); false after saying why.
    bool start_bus();
    const char *address() const { return bus_.address().c_str(); }

    // Starts COMMAND with the variables of the buses prepare() was given set
    // to the private bus (the machine's system bus kept is said once on
    // standard error) and watches it from `event`; `bus` is the service's connection, watched for
    // its loss. False (after saying why) when the loop could not watch it; a
    // COMMAND that cannot be executed ends the run with status 127 or 126.
    bool start_command(sd_event *event, sd_bus *bus);

    // SIGTERM or SIGINT to the stand-in (and every other signal that would
    // end it, which the run watches itself: SIGHUP, SIGQUIT, SIGUSR1,
    // SIGPIPE, ...): COMMAND gets the same signal, and on a second one
    // COMMAND and every leftover get SIGKILL at once; the run ends with 128 +
    // the signal's number. One the terminal sent to the whole foreground group
    // (Ctrl-C) has reached COMMAND already and is left to it.
    int on_signal(sd_event_source *source, const struct signalfd_siginfo *si);

    // Watches `bus`, the service's connection, for its loss: start_command()
    // watches the first, and a restart fault's new one is watched again.
    // False after saying why.
    bool watch_connection(sd_bus *bus);

    // The service leaves the bus at once, as a crash would (the connection is
    // closed, no reply is flushed); the bus and COMMAND go on. Safe to call
    // from one of the bus's own callbacks.
    static void leave_bus(sd_bus *bus);

    // After the loop, once the service's connection is closed: ends whatever
    // is still running, stops the daemon and removes the folder. `status` is
    // the stand-in's own (non-zero when it failed). Returns the run's exit
    // status: COMMAND's, 128 + N when COMMAND was killed by signal N or
    // on_signal() passed N on; `status` when COMMAND never started, when the
    // loop ended before COMMAND with a failure, or in place of COMMAND's 0.
    int finish(int status);

    // Called once COMMAND has ended, before what it left running gets its
    // signals: the stand-in's own processes below it (forwarding's ssh) end
    // first, and their end is no failure.
    std::function<void()> command_done;

private:
    enum class state { starting, running, ending_leftovers, done };

    // What COMMAND starts with: the stand-in's signal mask and dispositions
    // as prepare() found them.
    struct command_start {
        sigset_t mask;
        struct sigaction sigpipe, sigchld;
    };

    static int on_terminal_signal(sd_event_source *source, const struct signalfd_siginfo *si,
                                  void *userdata);
    static int on_child(sd_event_source *source, const struct signalfd_siginfo *si, void *userdata);
    static int on_grace_over(sd_event_source *source, uint64_t usec, void *userdata);
    static int on_disconnected(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);

    bool watch(sd_event *event, sd_bus *bus);
    bool reap();
    void command_ended();
    void end_leftovers(int sig);
    void leftovers_checked();
    void become_done();
    void end_leftovers_now();
    void release();

    char **command_ = nullptr;
    run_buses buses_ = run_buses::both;
    command_start start_;
    std::vector<int> watched_; // the signals prepare() blocked for the loop (those not ignored)
    private_bus bus_;

    state state_ = state::starting;
    pid_t command_pid_ = -1; // while it runs, and until reaped
    int command_status_ = 0; // its exit status, 128 + N for signal N
    int signal_ = 0;                   // the last signal passed on to COMMAND
    int leftover_signal_ = SIGTERM;    // in ending_leftovers: what the leftovers get now
    leftovers leftovers_;

    // The loop's watches, released by release() (or with the run).
    tools::event_ptr event_;
    tools::event_source_ptr child_source_;
    std::vector<tools::event_source_ptr> terminal_sources_;
    tools::event_source_ptr grace_source_;
    tools::slot_ptr disconnect_slot_;
};

} // namespace standin
