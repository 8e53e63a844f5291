#include "sweep_runs.h"

#include "clock.h"
#include "common.h"
#include "system.h"

#include <systemd/sd-event.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace standin {

namespace {

using tools::diagnostic;

constexpr uint64_t usec_per_sec = 1000000;
// A run past its bound gets SIGTERM (which --run passes on to COMMAND), then
// SIGTERM again (SIGKILL to COMMAND), then SIGKILL to its process group.
constexpr uint64_t second_term_usec = 3 * usec_per_sec;
constexpr uint64_t kill_usec = 10 * usec_per_sec;

// This process's environment with `settings` in place of the variables they name.
std::vector<char *> environment(std::vector<std::string> &settings) {
    std::vector<char *> envp;
    for (char **e = environ; *e; e++) {
        bool replaced = false;
        for (const std::string &s : settings)
            replaced |= strncmp(*e, s.c_str(), s.find('=') + 1) == 0;
        if (!replaced)
            envp.push_back(*e);
    }
    for (std::string &s : settings)
        envp.push_back(&s[0]);
    envp.push_back(nullptr);
    return envp;
}

// What failed and why, errno kept for the caller.
std::string failed(const std::string &what) {
    const int error = errno;
    std::string text = what + ": " + strerror(error);
    errno = error;
    return text;
}

} // namespace

void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), 0700); // a folder COMMAND made read-only still empties
    if (DIR *d = opendir(path.c_str())) {
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
        for (const std::string &name : names)
            remove_tree(path + "/" + name);
    }
    rmdir(path.c_str());
}

sweep_runs::~sweep_runs() {
    kill_all();
    runs_.clear(); // their timers before the loop
    event_.reset();
    if (!folder_.empty())
        remove_tree(folder_);
}

bool sweep_runs::setup() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        diagnostic("cannot find this program to run it again: %s", strerror(errno));
        return false;
    }
    exe_.assign(exe, static_cast<size_t>(n));

    const char *tmp = getenv("TMPDIR");
    tools::malloc_ptr real(realpath(tmp && *tmp ? tmp : "/tmp", nullptr));
    if (!real) {
        diagnostic("cannot use the folder %s: %s", tmp && *tmp ? tmp : "/tmp", strerror(errno));
        return false;
    }
    std::string templ = std::string(real.get()) + "/quendra-sweep-XXXXXX";
    if (!mkdtemp(&templ[0])) {
        diagnostic("cannot create a folder for the runs: %s", strerror(errno));
        return false;
    }
    folder_ = templ;
    return set_signals();
}

bool sweep_runs::set_signals() {
    // The runs start with the mask and the dispositions this process had. A
    // closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) stop the sweep as SIGINT
    // and SIGTERM do, unless they were ignored, so that it still cleans up.
    stops_ = {SIGINT, SIGTERM};
    for (int sig : {SIGHUP, SIGQUIT}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            stops_.push_back(sig);
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    for (int sig : stops_)
        sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, &child_mask_);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &child_sigpipe_);
    sigaction(SIGCHLD, nullptr, &child_sigchld_);

    int r = sd_event_new(tools::out(event_));
    if (r >= 0)
        r = sd_event_add_signal(event_.get(), nullptr, SIGCHLD, on_child, this);
    for (int sig : stops_)
        if (r >= 0)
            r = sd_event_add_signal(event_.get(), nullptr, sig, on_stop, this);
    if (r < 0) {
        diagnostic("cannot set up the event loop: %s", strerror(-r));
        return false;
    }
    return true;
}

sweep_run *sweep_runs::start(const std::vector<std::string> &options, const std::vector<std::string> &command,
                             const std::vector<std::string> &settings, uint64_t bound_usec, const variant *v,
                             std::string *why) {
    const std::string dir = folder_ + "/" + std::to_string(next_id_++);
    const std::string tmp = dir + "/tmp";
    if (mkdir(dir.c_str(), 0700) < 0 || mkdir(tmp.c_str(), 0700) < 0) {
        *why = failed("cannot create the folder " + dir);
        return nullptr;
    }
    std::vector<std::string> words = {exe_};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {"--record", dir + "/calls", "--dump-state", dir + "/state.json", "--"});
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::vector<std::string> variables = {"TMPDIR=" + tmp};
    variables.insert(variables.end(), settings.begin(), settings.end());
    std::vector<char *> envp = environment(variables);

    tools::fd_holder out(open((dir + "/output").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    tools::fd_holder in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!out || !in) {
        *why = failed("cannot prepare a run's files");
        return nullptr;
    }
    // A session and so a group of its own: a Ctrl-C on the terminal is for
    // the sweep, which ends the runs itself.
    const child_setup setup = {&child_mask_, &child_sigpipe_, &child_sigchld_, SIGTERM, true,
                               {in.get(), out.get(), out.get(), -1}};
    const uint64_t started = tools::monotonic_usec();
    const pid_t pid = spawn(argv.data(), envp.data(), setup);
    if (pid < 0) {
        *why = failed("cannot start a run");
        return nullptr;
    }
    runs_.emplace_back();
    sweep_run &r = runs_.back();
    r.owner = this;
    r.v = v;
    r.dir = dir;
    r.pid = pid;
    r.started = started;
    running_++;
    if (bound_usec)
        arm(r, bound_usec);
    return &r;
}

void sweep_runs::forget(sweep_run &r) {
    remove_tree(r.dir);
    runs_.remove_if([&](const sweep_run &x) { return &x == &r; });
}

void sweep_runs::arm(sweep_run &r, uint64_t after_usec) {
    const uint64_t when = tools::monotonic_usec() + after_usec;
    if (r.timer) {
        sd_event_source_set_time(r.timer.get(), when);
        sd_event_source_set_enabled(r.timer.get(), SD_EVENT_ONESHOT);
    } else {
        // Should it fail, the run is unbounded; the sweep still ends it when stopped.
        sd_event_add_time(event_.get(), tools::out(r.timer), CLOCK_MONOTONIC, when, 1000, on_timer, &r);
    }
}

// One step further in ending a run: SIGTERM, SIGTERM again, SIGKILL.
void sweep_runs::escalate(sweep_run &r) {
    if (r.pid < 0)
        return;
    switch (r.stage++) {
    case 0:
        kill(r.pid, SIGTERM);
        arm(r, second_term_usec);
        break;
    case 1:
        kill(r.pid, SIGTERM);
        arm(r, kill_usec);
        break;
    default:
        kill(-r.pid, SIGKILL);
        kill(r.pid, SIGKILL);
        break;
    }
}

int sweep_runs::on_timer(sd_event_source *, uint64_t, void *userdata) {
    auto *r = static_cast<sweep_run *>(userdata);
    if (r->stage == 0 && !r->stopped)
        r->hung = true;
    r->owner->escalate(*r);
    return 0;
}

void sweep_runs::stop_all(bool again) {
    for (sweep_run &r : runs_) {
        if (r.pid < 0)
            continue;
        r.stopped = true;
        if (again || r.stage == 0)
            escalate(r);
    }
}

void sweep_runs::kill_all() {
    for (sweep_run &r : runs_)
        if (r.pid > 0) {
            kill(-r.pid, SIGKILL);
            kill(r.pid, SIGKILL);
            waitpid(r.pid, nullptr, 0);
            r.pid = -1;
            running_--;
        }
}

void sweep_runs::reap() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (sweep_run &r : runs_) {
            if (r.pid != pid)
                continue;
            r.pid = -1;
            r.ended = tools::monotonic_usec();
            r.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            r.timer.reset();
            running_--;
            events_.run_ended(r);
            break;
        }
    }
}

int sweep_runs::on_child(sd_event_source *, const struct signalfd_siginfo *, void *userdata) {
    auto *runs = static_cast<sweep_runs *>(userdata);
    runs->reap();
    runs->events_.runs_reaped();
    return 0;
}

int sweep_runs::on_stop(sd_event_source *, const struct signalfd_siginfo *si, void *userdata) {
    static_cast<sweep_runs *>(userdata)->events_.stop_asked(static_cast<int>(si->ssi_signo));
    return 0;
}

int sweep_runs::loop() { return sd_event_loop(event_.get()); }

void sweep_runs::finish() { sd_event_exit(event_.get(), 0); }

} // namespace standin
