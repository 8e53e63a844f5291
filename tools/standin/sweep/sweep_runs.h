// The runs of a sweep: COMMAND under --run, each in a folder of its own and
// a process group of its own, several at a time, each bounded in time; its
// end reaped, and ended step by step when it outlives its bound or the sweep
// is stopped.
#pragma once

#include "holders.h"

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <list>
#include <string>
#include <vector>

namespace standin {

struct variant;
class sweep_runs;

// One run of COMMAND under --run, clean or with a variant's fault.
struct sweep_run {
    sweep_runs *owner = nullptr;
    const variant *v = nullptr; // null: a clean run
    std::string dir;            // holds "calls", "state.json", "output" and "tmp"
    pid_t pid = -1;
    uint64_t started = 0, ended = 0;
    tools::event_source_ptr timer; // the bound, then the steps of ending it
    int stage = 0;                 // how far the ending has gone
    bool hung = false;             // it outlived the bound
    bool stopped = false;          // the sweep was stopped while it ran
    int status = 0;                // as --run exits: 128 + N for signal N
};

// What the sweep does when the runs' events come.
class sweep_events {
public:
    // `r` ended (r.status, r.hung): judge it, then forget() it.
    virtual void run_ended(sweep_run &r) = 0;
    // After the ends that one SIGCHLD brought: start more, or finish.
    virtual void runs_reaped() = 0;
    // SIGINT, SIGTERM, SIGHUP or SIGQUIT reached the sweep.
    virtual void stop_asked(int sig) = 0;

protected:
    ~sweep_events() = default;
};

class sweep_runs {
public:
    explicit sweep_runs(sweep_events &events) : events_(events) {}
    ~sweep_runs(); // ends what still runs, then removes the folder
    sweep_runs(const sweep_runs &) = delete;
    sweep_runs &operator=(const sweep_runs &) = delete;

    // Finds this program, makes the runs' folder, and blocks and watches the
    // signals; false after saying why.
    bool setup();
    sd_event *event() const { return event_.get(); }

    // Starts this program as `options` (--run and its options) --record
    // DIR/calls --dump-state DIR/state.json -- `command`, in a folder DIR of
    // its own that is also its TMPDIR; `settings` ("NAME=VALUE") go into its
    // environment, and a bound other than 0 arms its timer. Null when it
    // could not start, with errno set and *why saying what failed.
    sweep_run *start(const std::vector<std::string> &options, const std::vector<std::string> &command,
                     const std::vector<std::string> &settings, uint64_t bound_usec, const variant *v,
                     std::string *why);
    // Removes the run's folder and the run.
    void forget(sweep_run &r);
    // Marks every run as stopped and takes each one step further in ending it
    // (all of them again when `again`, else only those not yet being ended).
    void stop_all(bool again);
    // Ends what still runs at once: SIGKILL to each group, then reaped.
    void kill_all();
    // Reaps the runs that ended, telling run_ended() of each.
    void reap();

    size_t running() const { return running_; }
    // Runs the event loop until finish(); its result.
    int loop();
    void finish();

private:
    void arm(sweep_run &r, uint64_t after_usec);
    void escalate(sweep_run &r);
    bool set_signals();
    static int on_child(sd_event_source *, const struct signalfd_siginfo *, void *userdata);
    static int on_stop(sd_event_source *, const struct signalfd_siginfo *si, void *userdata);
    static int on_timer(sd_event_source *, uint64_t, void *userdata);

    sweep_events &events_;
    std::string exe_;    // this program, run for every run
    std::string folder_; // every run's folder is in it
    sigset_t child_mask_;
    struct sigaction child_sigpipe_, child_sigchld_;
    std::vector<int> stops_;
    tools::event_ptr event_;
    std::list<sweep_run> runs_; // running or ended, not yet forgotten
    size_t running_ = 0;
    unsigned next_id_ = 0;
};

// Removes `path` and all it holds, even folders COMMAND made read-only.
void remove_tree(const std::string &path);

} // namespace standin
