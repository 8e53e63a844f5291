#include "sweep.h"

#include "command_line.h"
#include "common.h"
#include "device.h"
#include "faults.h"
#include "files.h"
#include "holders.h"
#include "sweep_report.h"

#include <jansson.h>
#include <systemd/sd-event.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

extern char **environ;

namespace standin {

namespace {

using tools::diagnostic;
using tools::usage_error;

// The fault kinds in the plan's order, each as the --fault action that gives it.
struct sweep_fault {
    const char *name;
    const char *action;
    bool persistent; // that call and every later one of its operation, not that call only
    bool waits;      // COMMAND waits for an answer that never comes: a short bus timeout
};

const sweep_fault sweep_faults[] = {
    {"error", "error:org.freedesktop.DBus.Error.Failed", false, false},
    {"error-persistent", "error:org.freedesktop.DBus.Error.Failed", true, false},
    {"refused", "reply:{\"status\": \"error\", \"error\": \"refused by the sweep\"}", false, false},
    {"no-reply", "no-reply", false, true},
    {"bad-reply", "reply:not JSON", false, false},
    {"not-string", "not-string", false, false},
    {"exit", "exit", false, false},
};
constexpr size_t kind_count = sizeof sweep_faults / sizeof *sweep_faults;

constexpr const char *bus_timeout_variable = "SYSTEMD_BUS_TIMEOUT";
constexpr const char *default_bus_timeout = "1"; // seconds

constexpr uint64_t usec_per_sec = 1000000;
// A run past its bound gets SIGTERM (which --run passes on to COMMAND), then
// SIGTERM again (SIGKILL to COMMAND), then SIGKILL to its process group.
constexpr uint64_t second_term_usec = 3 * usec_per_sec;
constexpr uint64_t kill_usec = 10 * usec_per_sec;
constexpr uint64_t progress_usec = 250 * 1000;
constexpr uint64_t max_timeout_usec = 86400 * usec_per_sec;
constexpr unsigned long max_jobs = 1024;
constexpr unsigned long max_shards = 100000;

struct sweep_options {
    bool merge = false;
    unsigned jobs = 0; // 0: the CPUs this process may use
    bool kinds[kind_count] = {true, true, true, true, true, true, true};
    uint64_t timeout_usec = 0; // 0: derived from the clean run
    const char *report_path = nullptr;
    unsigned shard = 1, shards = 1;
    std::vector<std::string> run_options; // --state FILE and --fault RULE as given, for every run
    std::vector<std::string> rules;       // the --fault rules alone, for the plan's name
    char **args = nullptr;                // COMMAND, or the reports to merge
    size_t arg_count = 0;
    const char *program = nullptr; // as typed, for the lines that reproduce a variant
};

// A plain decimal number from `lo` to `hi`, nothing else.
bool parse_count(const char *text, unsigned long lo, unsigned long hi, unsigned long *ret) {
    size_t n = strlen(text);
    if (n == 0 || n > 9 || strspn(text, "0123456789") != n)
        return false;
    unsigned long value = strtoul(text, nullptr, 10);
    if (value < lo || value > hi)
        return false;
    *ret = value;
    return true;
}

// Seconds, whole ("2") or with up to six decimals ("0.25"), more than 0.
bool parse_seconds(const char *text, uint64_t *usec) {
    const char *dot = strchr(text, '.');
    std::string whole = dot ? std::string(text, dot) : std::string(text);
    std::string fraction = dot ? std::string(dot + 1) : std::string();
    unsigned long seconds = 0;
    if (!parse_count(whole.c_str(), 0, max_timeout_usec / usec_per_sec, &seconds))
        return false;
    if (dot && (fraction.empty() || fraction.size() > 6 ||
                fraction.find_first_not_of("0123456789") != std::string::npos))
        return false;
    fraction.resize(6, '0');
    uint64_t value = seconds * usec_per_sec + strtoul(fraction.c_str(), nullptr, 10);
    if (value == 0 || value > max_timeout_usec)
        return false;
    *usec = value;
    return true;
}

// What SYSTEMD_BUS_TIMEOUT gives a call: seconds, or with a unit of
// us, ms, s or min; sd-bus keeps its 25 s for anything else.
uint64_t bus_timeout_usec(const char *value) {
    static const struct {
        const char *suffix;
        uint64_t scale;
    } units[] = {{"us", 1}, {"ms", 1000}, {"min", 60 * usec_per_sec}, {"s", usec_per_sec}, {"", usec_per_sec}};
    std::string text = value;
    for (const auto &unit : units) {
        size_t n = strlen(unit.suffix);
        if (text.size() <= n || text.compare(text.size() - n, n, unit.suffix) != 0)
            continue;
        uint64_t usec = 0;
        if (parse_seconds(text.substr(0, text.size() - n).c_str(), &usec))
            return usec / usec_per_sec * unit.scale + usec % usec_per_sec * unit.scale / usec_per_sec;
        break;
    }
    return 25 * usec_per_sec;
}

unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

// A word as the shell reads it back: as it is when nothing in it is special.
std::string quoted(const std::string &word) {
    static const char plain[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
    if (!word.empty() && word.find_first_not_of(plain) == std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

uint64_t now_usec() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * usec_per_sec + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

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

struct recorded_call {
    std::string operation, request;
};

// The calls of a recording, in its order (a line without an operation, such
// as the owner's leaving, is none); false when a line is not JSON.
bool read_calls(const std::string &path, std::vector<recorded_call> *calls) {
    tools::file_ptr f(fopen(path.c_str(), "re"));
    if (!f)
        return false;
    char *line = nullptr;
    size_t size = 0;
    bool ok = true;
    while (ok && getline(&line, &size, f.get()) >= 0) {
        json_ptr call(json_loads(line, 0, nullptr));
        const char *operation = nullptr, *request = nullptr;
        ok = json_is_object(call.get());
        if (ok && json_unpack(call.get(), "{ssss}", "operation", &operation, "request", &request) == 0)
            calls->push_back({operation, request});
    }
    tools::malloc_ptr buffer(line); // getline()'s, grown as it went
    return ok;
}

// The last lines of a run's output, at most `limit` bytes, for a diagnostic.
std::vector<std::string> output_tail(const std::string &path, size_t limit = 2000) {
    std::string text;
    if (tools::file_ptr f{fopen(path.c_str(), "re")}) {
        fseeko(f.get(), 0, SEEK_END);
        off_t size = ftello(f.get());
        fseeko(f.get(), size > static_cast<off_t>(limit) ? size - static_cast<off_t>(limit) : 0, SEEK_SET);
        char buf[4096];
        size_t n = fread(buf, 1, sizeof buf, f.get());
        text.assign(buf, std::min(n, limit));
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// FNV-1a: the same plan gives the same name on every machine.
std::string plan_name(const std::string &text) {
    uint64_t hash = 0xcbf29ce484222325;
    for (unsigned char c : text)
        hash = (hash ^ c) * 0x100000001b3;
    char out[17];
    snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

const char *ordinal_suffix(unsigned long n) {
    if (n % 100 >= 11 && n % 100 <= 13)
        return "th";
    return n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
}

struct variant {
    size_t index; // in the whole plan
    std::string operation;
    unsigned long call;
    const sweep_fault *kind;
};

class sweep;

// One run of COMMAND under --run, clean or with a variant's fault.
struct run {
    sweep *owner = nullptr;
    const variant *v = nullptr; // null: a clean run
    std::string dir;
    pid_t pid = -1;
    uint64_t started = 0, ended = 0;
    tools::event_source_ptr timer; // the bound, then the steps of ending it
    int stage = 0;                 // how far the ending has gone
    bool hung = false;             // it outlived the bound
    bool stopped = false;          // the sweep was stopped while it ran
    int status = 0;                // as --run exits: 128 + N for signal N
};

class sweep {
public:
    sweep(const sweep_options &o, report_file *report) : o_(o), report_(report) {}
    ~sweep();
    int go();

private:
    bool setup();
    bool start(run &r, const std::string &rule, bool waits);
    void launch();
    void reap();
    void reaped(run &r);
    void clean_runs_ended();
    void make_plan(const std::vector<recorded_call> &calls);
    void variant_ended(run &r);
    verdict judge(const run &r);
    void stop(int sig);
    void escalate(run &r);
    void arm(run &r, uint64_t after_usec);
    void show_progress(bool final);
    void summarize();
    void finish_loop();
    std::string rule_for(const variant &v) const;
    std::string reproduce(const variant &v) const;
    void report_clean_failure(const run &r);

    static int on_child(sd_event_source *, const struct signalfd_siginfo *, void *userdata);
    static int on_stop(sd_event_source *, const struct signalfd_siginfo *si, void *userdata);
    static int on_timer(sd_event_source *, uint64_t, void *userdata);
    static int on_progress(sd_event_source *, uint64_t, void *userdata);

    const sweep_options &o_;
    report_file *report_; // null without --sweep-report
    std::string exe_;    // this program, run for every run
    std::string folder_; // every run's folder is in it
    const char *user_bus_timeout_ = nullptr;
    sigset_t child_mask_;
    struct sigaction child_sigpipe_;
    tools::event_ptr event_;
    tools::event_source_ptr progress_;
    bool terminal_ = false;
    bool progress_shown_ = false;

    std::list<run> runs_; // running or ended, not yet judged
    size_t running_ = 0;
    unsigned next_id_ = 0;
    run *clean_[2] = {nullptr, nullptr};
    size_t clean_ended_ = 0;
    bool clean_failed_ = false;
    std::vector<recorded_call> calls_;
    json_ptr clean_state_;
    uint64_t bound_usec_ = 0;

    std::vector<variant> plan_;         // the whole plan
    std::vector<const variant *> mine_; // this shard's part of it
    size_t next_ = 0;                   // in mine_
    bool planned_ = false;
    uint64_t variants_began_ = 0;
    uint64_t began_ = 0;
    std::vector<variant_result> results_;
    size_t bad_ = 0;
    std::string plan_name_;
    int signal_ = 0;
};

sweep::~sweep() {
    runs_.clear(); // their timers before the loop
    progress_.reset();
    event_.reset();
    if (!folder_.empty())
        remove_tree(folder_);
}

std::string sweep::rule_for(const variant &v) const {
    std::string n = std::to_string(v.call);
    return v.operation + "@" + n + (v.kind->persistent ? "" : "-" + n) + "=" + v.kind->action;
}

std::string sweep::reproduce(const variant &v) const {
    std::string line;
    if (v.kind->waits)
        line = std::string(bus_timeout_variable) + "=" +
               quoted(user_bus_timeout_ ? user_bus_timeout_ : default_bus_timeout) + " ";
    line += quoted(o_.program) + " --run";
    for (const std::string &word : o_.run_options)
        line += " " + quoted(word);
    line += " --fault " + quoted(rule_for(v)) + " --";
    for (size_t i = 0; i < o_.arg_count; i++)
        line += " " + quoted(o_.args[i]);
    return line;
}

bool sweep::setup() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        diagnostic("cannot find this program to run it again: %s", strerror(errno));
        return false;
    }
    exe_.assign(exe, static_cast<size_t>(n));
    user_bus_timeout_ = getenv(bus_timeout_variable);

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

    // The runs start with the mask and SIGPIPE's disposition this process had.
    // A closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT) stop the sweep as SIGINT
    // and SIGTERM do, unless they were ignored, so that it still cleans up.
    std::vector<int> stops = {SIGINT, SIGTERM};
    for (int sig : {SIGHUP, SIGQUIT}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            stops.push_back(sig);
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    for (int sig : stops)
        sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, &child_mask_);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &child_sigpipe_);

    int r = sd_event_new(tools::out(event_));
    if (r >= 0)
        r = sd_event_add_signal(event_.get(), nullptr, SIGCHLD, on_child, this);
    for (int sig : stops)
        if (r >= 0)
            r = sd_event_add_signal(event_.get(), nullptr, sig, on_stop, this);
    if (r < 0) {
        diagnostic("cannot set up the event loop: %s", strerror(-r));
        return false;
    }
    terminal_ = isatty(STDERR_FILENO);
    return true;
}

bool sweep::start(run &r, const std::string &rule, bool waits) {
    r.dir = folder_ + "/" + std::to_string(next_id_++);
    const std::string tmp = r.dir + "/tmp";
    if (mkdir(r.dir.c_str(), 0700) < 0 || mkdir(tmp.c_str(), 0700) < 0) {
        diagnostic("cannot create the folder %s: %s", r.dir.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> words = {exe_, "--run"};
    words.insert(words.end(), o_.run_options.begin(), o_.run_options.end());
    if (!rule.empty()) {
        words.push_back("--fault");
        words.push_back(rule);
    }
    for (const std::string &word : {std::string("--record"), r.dir + "/calls", std::string("--dump-state"),
                                    r.dir + "/state.json", std::string("--")})
        words.push_back(word);
    for (size_t i = 0; i < o_.arg_count; i++)
        words.push_back(o_.args[i]);

    // Each run's TMPDIR is a folder of its own; a waiting fault shortens the bus timeout.
    std::vector<std::string> settings = {"TMPDIR=" + tmp};
    if (waits && !user_bus_timeout_)
        settings.push_back(std::string(bus_timeout_variable) + "=" + default_bus_timeout);
    std::vector<char *> argv, envp;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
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

    tools::fd_holder out(open((r.dir + "/output").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    tools::fd_holder in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!out || !in) {
        diagnostic("cannot prepare a run's files: %s", strerror(errno));
        return false;
    }
    const pid_t parent = getpid();
    r.started = now_usec();
    r.pid = fork();
    if (r.pid == 0) {
        // A group of its own: a Ctrl-C on the terminal is for the sweep, which
        // ends the runs itself. Only async-signal-safe calls until exec.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        if (dup2(in.get(), 0) < 0 || dup2(out.get(), 1) < 0 || dup2(out.get(), 2) < 0)
            _exit(127);
        sigaction(SIGPIPE, &child_sigpipe_, nullptr);
        sigprocmask(SIG_SETMASK, &child_mask_, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (r.pid < 0) {
        diagnostic("cannot start a run: %s", strerror(errno));
        return false;
    }
    setpgid(r.pid, r.pid); // as the child does, whichever comes first
    running_++;
    if (bound_usec_ || (!r.v && o_.timeout_usec))
        arm(r, r.v ? bound_usec_ : o_.timeout_usec);
    return true;
}

void sweep::arm(run &r, uint64_t after_usec) {
    uint64_t when = now_usec() + after_usec;
    if (r.timer) {
        sd_event_source_set_time(r.timer.get(), when);
        sd_event_source_set_enabled(r.timer.get(), SD_EVENT_ONESHOT);
    } else {
        // Should it fail, the run is unbounded; the sweep still ends it when stopped.
        sd_event_add_time(event_.get(), tools::out(r.timer), CLOCK_MONOTONIC, when, 1000, on_timer, &r);
    }
}

// One step further in ending a run: SIGTERM, SIGTERM again, SIGKILL.
void sweep::escalate(run &r) {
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

int sweep::on_timer(sd_event_source *, uint64_t, void *userdata) {
    auto *r = static_cast<run *>(userdata);
    if (r->stage == 0 && !r->stopped)
        r->hung = true;
    r->owner->escalate(*r);
    return 0;
}

void sweep::stop(int sig) {
    const bool again = signal_ != 0;
    signal_ = sig;
    reap(); // a run that ended before the signal keeps its verdict
    for (run &r : runs_) {
        if (r.pid < 0)
            continue;
        r.stopped = true;
        if (again || r.stage == 0)
            escalate(r);
    }
    if (running_ == 0)
        finish_loop();
}

int sweep::on_stop(sd_event_source *, const struct signalfd_siginfo *si, void *userdata) {
    static_cast<sweep *>(userdata)->stop(static_cast<int>(si->ssi_signo));
    return 0;
}

void sweep::reap() {
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (run &r : runs_) {
            if (r.pid != pid)
                continue;
            r.pid = -1;
            r.ended = now_usec();
            r.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
            r.timer.reset();
            running_--;
            reaped(r);
            break;
        }
    }
}

int sweep::on_child(sd_event_source *, const struct signalfd_siginfo *, void *userdata) {
    auto *s = static_cast<sweep *>(userdata);
    s->reap();
    if (s->planned_ && !s->signal_)
        s->launch();
    if (s->running_ == 0 && (s->signal_ || s->clean_failed_ || (s->planned_ && s->next_ == s->mine_.size())))
        s->finish_loop();
    return 0;
}

void sweep::finish_loop() { sd_event_exit(event_.get(), 0); }

void sweep::reaped(run &r) {
    if (!r.v) {
        if (++clean_ended_ == 2 && !signal_)
            clean_runs_ended();
        return;
    }
    variant_ended(r);
    remove_tree(r.dir);
    runs_.remove_if([&](const run &x) { return &x == &r; });
}

void sweep::report_clean_failure(const run &r) {
    if (r.hung)
        diagnostic("the clean run of COMMAND did not end within --sweep-timeout: fix the program's clean "
                   "run first");
    else
        diagnostic("the clean run of COMMAND exited with status %d: fix the program's clean run first%s",
                   r.status, output_tail(r.dir + "/output").empty() ? "" : "; its output ended:");
    for (const std::string &line : output_tail(r.dir + "/output"))
        diagnostic("  %s", line.c_str());
}

void sweep::clean_runs_ended() {
    for (run *r : clean_)
        if (r->hung || r->status != 0) {
            report_clean_failure(*r);
            clean_failed_ = true;
            return;
        }
    std::vector<recorded_call> second;
    json_error_t error;
    json_ptr second_state(json_load_file((clean_[1]->dir + "/state.json").c_str(), 0, &error));
    clean_state_.reset(json_load_file((clean_[0]->dir + "/state.json").c_str(), 0, &error));
    if (!read_calls(clean_[0]->dir + "/calls", &calls_) || !read_calls(clean_[1]->dir + "/calls", &second) ||
        !clean_state_ || !second_state) {
        diagnostic("cannot read what the clean run recorded");
        clean_failed_ = true;
        return;
    }
    size_t differs = 0;
    while (differs < calls_.size() && differs < second.size() &&
           calls_[differs].operation == second[differs].operation &&
           calls_[differs].request == second[differs].request)
        differs++;
    if (differs < calls_.size() || differs < second.size()) {
        const char *first_op = differs < calls_.size() ? calls_[differs].operation.c_str() : "no call";
        const char *second_op = differs < second.size() ? second[differs].operation.c_str() : "no call";
        diagnostic("COMMAND is not deterministic: its two clean runs differ from the %zu%s call on (%s in "
                   "the first, %s in the second; %zu and %zu calls in all); the sweep goes on with the "
                   "first run's calls",
                   differs + 1, ordinal_suffix(differs + 1), first_op, second_op, calls_.size(),
                   second.size());
    }
    if (!json_equal(clean_state_.get(), second_state.get()))
        diagnostic("COMMAND's two clean runs left different devices: a \"lost\" verdict may come from "
                   "that rather than from the fault");
    const uint64_t clean_usec = std::max(clean_[0]->ended - clean_[0]->started,
                                         clean_[1]->ended - clean_[1]->started);
    for (run *r : clean_) {
        remove_tree(r->dir);
        runs_.remove_if([&](const run &x) { return &x == r; });
    }
    clean_[0] = clean_[1] = nullptr;

    const uint64_t wait_usec = bus_timeout_usec(user_bus_timeout_ ? user_bus_timeout_ : default_bus_timeout);
    bound_usec_ = o_.timeout_usec ? o_.timeout_usec : 5 * usec_per_sec + 5 * clean_usec + 3 * wait_usec;
    make_plan(calls_);
    planned_ = true;
    variants_began_ = now_usec();
    if (terminal_)
        sd_event_add_time_relative(event_.get(), tools::out(progress_), CLOCK_MONOTONIC, progress_usec, 1000,
                                   on_progress, this);
    launch();
}

void sweep::make_plan(const std::vector<recorded_call> &calls) {
    std::map<std::string, unsigned long> counts;
    std::string text;
    for (const recorded_call &call : calls) {
        unsigned long n = ++counts[call.operation];
        text += call.operation + "\n";
        for (size_t k = 0; k < kind_count; k++)
            if (o_.kinds[k])
                plan_.push_back({plan_.size(), call.operation, n, &sweep_faults[k]});
    }
    text += "faults:";
    for (size_t k = 0; k < kind_count; k++)
        if (o_.kinds[k])
            text += std::string(sweep_faults[k].name) + ",";
    for (const std::string &rule : o_.rules)
        text += "\nrule:" + rule;
    plan_name_ = plan_name(text);
    for (const variant &v : plan_)
        if (v.index % o_.shards == o_.shard - 1)
            mine_.push_back(&v);
}

void sweep::launch() {
    const unsigned jobs = o_.jobs;
    while (!signal_ && running_ < jobs && next_ < mine_.size()) {
        runs_.emplace_back();
        run &r = runs_.back();
        r.owner = this;
        r.v = mine_[next_++];
        if (!start(r, rule_for(*r.v), r.v->kind->waits)) {
            // Counted as not run: the sweep stops as if asked to.
            runs_.pop_back();
            stop(SIGTERM);
            return;
        }
    }
}

verdict sweep::judge(const run &r) {
    if (r.hung)
        return verdict::hung;
    if (r.status > 128 && r.status <= 128 + 64)
        return verdict::crashed;
    std::vector<recorded_call> calls;
    read_calls(r.dir + "/calls", &calls);
    unsigned long reached = std::count_if(calls.begin(), calls.end(), [&](const recorded_call &c) {
        return c.operation == r.v->operation;
    });
    if (reached < r.v->call)
        return verdict::unreached;
    if (r.status != 0)
        return verdict::reported;
    json_ptr state(json_load_file((r.dir + "/state.json").c_str(), 0, nullptr));
    return state && json_equal(state.get(), clean_state_.get()) ? verdict::recovered : verdict::lost;
}

void sweep::variant_ended(run &r) {
    if (r.stopped && !r.hung)
        return; // ended by the sweep's stop: no verdict
    variant_result result;
    result.index = r.v->index;
    result.operation = r.v->operation;
    result.call = r.v->call;
    result.fault = r.v->kind->name;
    result.outcome = judge(r);
    result.status = r.hung ? -1 : r.status;
    result.reproduce = reproduce(*r.v);
    if (is_bad(result.outcome))
        bad_++;
    results_.push_back(std::move(result));
}

int sweep::on_progress(sd_event_source *source, uint64_t, void *userdata) {
    auto *s = static_cast<sweep *>(userdata);
    s->show_progress(false);
    sd_event_source_set_time_relative(source, progress_usec);
    sd_event_source_set_enabled(source, SD_EVENT_ON);
    return 0;
}

void sweep::show_progress(bool final) {
    if (final) {
        if (progress_shown_)
            fputs("\r\033[K", stderr);
        progress_shown_ = false;
        return;
    }
    const size_t done = results_.size(), total = mine_.size();
    char left[64] = "time left unknown";
    if (done > 0) {
        double per_run = static_cast<double>(now_usec() - variants_began_) / static_cast<double>(done);
        snprintf(left, sizeof left, "about %.0f s left",
                 per_run * static_cast<double>(total - done) / static_cast<double>(usec_per_sec) + 0.5);
    }
    fprintf(stderr, "\rquendra-standin: %zu of %zu runs done, %zu bad, %s\033[K", done, total, bad_, left);
    fflush(stderr);
    progress_shown_ = true;
}

// The summary line: how many variants got which verdict.
void sweep::summarize() {
    std::map<verdict, size_t> by_verdict;
    for (const variant_result &r : results_)
        by_verdict[r.outcome]++;
    std::string counts;
    for (const auto &entry : by_verdict)
        counts += ", " + std::to_string(entry.second) + " " + verdict_name(entry.first);
    std::string shard;
    if (o_.shards > 1)
        shard = " (shard " + std::to_string(o_.shard) + "/" + std::to_string(o_.shards) + " of " +
                std::to_string(plan_.size()) + ")";
    diagnostic("%zu variants of %zu calls in %.1f s%s: %zu bad%s", results_.size(), calls_.size(),
               static_cast<double>(now_usec() - began_) / static_cast<double>(usec_per_sec), shard.c_str(),
               bad_, counts.c_str());
    if (results_.size() < mine_.size())
        diagnostic("stopped by %s: %zu of %zu variants have no verdict", strsignal(signal_ ? signal_ : SIGTERM),
                   mine_.size() - results_.size(), mine_.size());
}

int sweep::go() {
    if (!setup())
        return tools::exit_service_error;
    began_ = now_usec();
    for (run *&r : clean_) {
        runs_.emplace_back();
        r = &runs_.back();
        r->owner = this;
        if (!start(*r, "", false))
            return tools::exit_service_error;
    }
    int loop = sd_event_loop(event_.get());
    show_progress(true);
    if (loop < 0)
        diagnostic("the event loop failed: %s", strerror(-loop));
    // Whatever still runs (after a failed loop) is ended before its folder goes.
    for (run &r : runs_)
        if (r.pid > 0) {
            kill(-r.pid, SIGKILL);
            kill(r.pid, SIGKILL);
            waitpid(r.pid, nullptr, 0);
        }
    if (!planned_) {
        if (signal_ && !clean_failed_)
            diagnostic("stopped by %s before the clean runs ended", strsignal(signal_));
        return signal_ ? 128 + signal_ : tools::exit_service_error;
    }

    bool written = true;
    if (mine_.empty())
        diagnostic("COMMAND made no call of the service: nothing to sweep");
    else
        print_table(results_); // a failure is finish_stdout()'s to report
    summarize();
    if (report_) {
        sweep_report report;
        report.plan = plan_name_;
        report.plan_size = plan_.size();
        report.shard = o_.shard;
        report.shards = o_.shards;
        report.complete = results_.size() == mine_.size();
        report.results = results_;
        std::sort(report.results.begin(), report.results.end(),
                  [](const variant_result &a, const variant_result &b) { return a.index < b.index; });
        std::string why;
        if (!report_->write(report, &why)) {
            diagnostic("cannot write the report %s: %s", o_.report_path, why.c_str());
            written = false;
        }
    }
    if (signal_)
        return 128 + signal_;
    return bad_ || loop < 0 || !written ? tools::exit_service_error : tools::exit_ok;
}

enum {
    opt_sweep = 1000,
    opt_merge,
    opt_jobs,
    opt_faults,
    opt_timeout,
    opt_report,
    opt_shard,
    opt_state,
    opt_fault,
    opt_help,
    opt_version,
    opt_own,   // options the sweep gives every run itself
    opt_model, // options for another answer source than the model
};

const struct option long_options[] = {
    {"sweep", no_argument, nullptr, opt_sweep},
    {"sweep-merge", no_argument, nullptr, opt_merge},
    {"jobs", required_argument, nullptr, opt_jobs},
    {"sweep-faults", required_argument, nullptr, opt_faults},
    {"sweep-timeout", required_argument, nullptr, opt_timeout},
    {"sweep-report", required_argument, nullptr, opt_report},
    {"sweep-shard", required_argument, nullptr, opt_shard},
    {"state", required_argument, nullptr, opt_state},
    {"fault", required_argument, nullptr, opt_fault},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {"run", no_argument, nullptr, opt_own},
    {"record", required_argument, nullptr, opt_own},
    {"dump-state", required_argument, nullptr, opt_own},
    {"address", required_argument, nullptr, opt_own},
    {"user", no_argument, nullptr, opt_own},
    {"system", no_argument, nullptr, opt_own},
    {"verbose", no_argument, nullptr, opt_own},
    {"forward-address", required_argument, nullptr, opt_model},
    {"forward-user", no_argument, nullptr, opt_model},
    {"forward-system", no_argument, nullptr, opt_model},
    {"forward-host", required_argument, nullptr, opt_model},
    {"forward-machine", required_argument, nullptr, opt_model},
    {"forward-connections", required_argument, nullptr, opt_model},
    {"forward-timeout", required_argument, nullptr, opt_model},
    {"replay", required_argument, nullptr, opt_model},
    {"replay-match", required_argument, nullptr, opt_model},
    {"replay-timing", no_argument, nullptr, opt_model},
    {"replay-strict", no_argument, nullptr, opt_model},
    {"compare", required_argument, nullptr, opt_model},
    {"ignore", required_argument, nullptr, opt_model},
    {nullptr, 0, nullptr, 0},
};

// Reads --sweep-faults' comma-separated kinds into o->kinds; -1 to go on,
// else the exit status.
int parse_fault_kinds(const char *text, sweep_options *o) {
    std::fill(std::begin(o->kinds), std::end(o->kinds), false);
    std::string list = text;
    size_t start = 0;
    do {
        size_t comma = list.find(',', start);
        std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        size_t k = 0;
        while (k < kind_count && name != sweep_faults[k].name)
            k++;
        if (k == kind_count) {
            char shown[65];
            return usage_error("--sweep-faults: unknown fault kind '%s' (error, error-persistent, "
                               "refused, no-reply, bad-reply, not-string, exit)",
                               tools::typed_name(name.c_str(), shown, sizeof shown));
        }
        o->kinds[k] = true;
    } while (start <= list.size());
    return -1;
}

// What follows the options, for the mode chosen; -1 to go on, else the exit
// status.
int take_arguments(int argc, char **argv, bool sweep, bool sweeping_options, sweep_options *o) {
    if (sweep && o->merge)
        return usage_error("choose one of --sweep and --sweep-merge");
    o->args = argv + optind;
    o->arg_count = static_cast<size_t>(argc - optind);
    o->program = argv[0];
    if (o->merge) {
        if (sweeping_options)
            return usage_error("--sweep-merge takes only the reports to merge");
        if (o->arg_count == 0)
            return usage_error("--sweep-merge needs the reports to merge");
        return -1;
    }
    if (o->arg_count == 0)
        return usage_error("--sweep needs a command to run");
    if (!o->jobs)
        o->jobs = usable_cpus();
    return -1;
}

// Reads the command line into *o; returns -1 to go on, else the exit status.
int parse_options(int argc, char **argv, void (*print_usage)(), sweep_options *o) {
    bool sweep = false, sweeping_options = false, help = false, version = false;
    char shown[65];
    std::string why;
    standin::fault_plan rules; // only to check each rule now
    opterr = 0;
    int c, index = 0, status;
    while ((c = getopt_long(argc, argv, "+:h", long_options, &index)) != -1) {
        unsigned long n = 0;
        if (c >= opt_jobs && c <= opt_fault)
            sweeping_options = true;
        switch (c) {
        case opt_sweep:
            sweep = true;
            break;
        case opt_merge:
            o->merge = true;
            break;
        case opt_jobs:
            if (!parse_count(optarg, 1, max_jobs, &n))
                return usage_error("--jobs needs a whole number from 1 to %lu", max_jobs);
            o->jobs = static_cast<unsigned>(n);
            break;
        case opt_faults:
            if ((status = parse_fault_kinds(optarg, o)) >= 0)
                return status;
            break;
        case opt_timeout:
            if (!parse_seconds(optarg, &o->timeout_usec))
                return usage_error("--sweep-timeout needs seconds, more than 0 and at most 86400, such as "
                                   "30 or 2.5");
            break;
        case opt_report:
            if (!*optarg)
                return usage_error("--sweep-report needs a file name");
            o->report_path = optarg;
            break;
        case opt_shard: {
            const char *slash = strchr(optarg, '/');
            unsigned long k = 0;
            if (!slash || !parse_count(std::string(static_cast<const char *>(optarg), slash).c_str(), 1, max_shards, &k) ||
                !parse_count(slash + 1, 1, max_shards, &n) || k > n)
                return usage_error("--sweep-shard needs K/N, two whole numbers with 1 <= K <= N <= %lu",
                                   max_shards);
            o->shard = static_cast<unsigned>(k);
            o->shards = static_cast<unsigned>(n);
            break;
        }
        case opt_state: {
            standin::device device;
            if (!*optarg)
                return usage_error("--state needs a file name");
            if (!standin::load_state_file(optarg, device, &why))
                return usage_error("--state %s: %s", optarg, why.c_str());
            o->run_options.insert(o->run_options.end(), {"--state", optarg});
            break;
        }
        case opt_fault:
            if (!rules.add(optarg, &why))
                return usage_error("--fault '%s': %s", optarg, why.c_str());
            o->run_options.insert(o->run_options.end(), {"--fault", optarg});
            o->rules.push_back(optarg);
            break;
        case 'h':
        case opt_help:
            help = true;
            break;
        case opt_version:
            version = true;
            break;
        case opt_own:
            return usage_error("--sweep runs, records and dumps every run itself: drop --%s",
                               long_options[index].name);
        case opt_model:
            return usage_error("--sweep answers every run from the stand-in's model: drop --%s",
                               long_options[index].name);
        case ':':
            return usage_error("option '%s' needs a value",
                               tools::typed_name(argv[optind - 1], shown, sizeof shown));
        default:
            if (optopt > 0 && optopt < 256)
                return usage_error("unknown option '-%c' (see --help)", isalnum(optopt) ? optopt : '?');
            if (optopt >= opt_sweep) // one of the long ones, given a value
                return usage_error("option '%s' takes no value",
                                   tools::typed_name(argv[optind - 1], shown, sizeof shown));
            return tools::unknown_option(argv[optind - 1], long_options);
        }
    }
    // As without --sweep: they win over the other options, not beside an argument.
    if ((status = tools::show_help_or_version(help, version, argc - optind, print_usage)) >= 0)
        return status;
    return take_arguments(argc, argv, sweep, sweeping_options, o);
}

} // namespace

const char *sweep_only_option(const char *word) {
    if (strncmp(word, "--", 2) != 0)
        return nullptr;
    const size_t n = strcspn(word + 2, "=");
    for (const struct option &o : long_options)
        if (o.name && o.val >= opt_jobs && o.val <= opt_shard && strlen(o.name) == n &&
            strncmp(o.name, word + 2, n) == 0)
            return o.name;
    return nullptr;
}

bool sweep_requested(int argc, char **argv) {
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; i++)
        if (strcmp(argv[i], "--sweep") == 0 || strcmp(argv[i], "--sweep-merge") == 0)
            return true;
    return false;
}

int sweep_main(int argc, char **argv, void (*print_usage)()) {
    sweep_options o;
    int status = parse_options(argc, argv, print_usage, &o);
    if (status >= 0)
        return status;
    if (o.merge)
        return merge_reports(o.args, o.arg_count);
    report_file report;
    std::string why;
    if (o.report_path && !report.open(o.report_path, &why))
        return usage_error("--sweep-report %s: %s", o.report_path, why.c_str());
    sweep s(o, o.report_path ? &report : nullptr);
    return s.go();
}

} // namespace standin
