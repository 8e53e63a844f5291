#include "sweep.h"

#include "clock.h"
#include "common.h"
#include "holders.h"
#include "sweep_junit.h"
#include "sweep_plan.h"
#include "sweep_progress.h"
#include "sweep_report.h"
#include "sweep_runs.h"
#include "sweep_verdict.h"

#include <systemd/sd-event.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace standin {

namespace {

using tools::diagnostic;

constexpr uint64_t usec_per_sec = 1000000;
// A run that cannot start for want of processes is tried again, every
// retry_usec while no other run is there to end, for at most retry_bound_usec.
constexpr uint64_t retry_usec = 100 * 1000;
constexpr uint64_t retry_bound_usec = 10 * usec_per_sec;

// A sweep that tried nothing has not passed: says what COMMAND was given,
// and what it does not reach.
void say_no_call(run_buses buses) {
    diagnostic("COMMAND made no call of the service: nothing was swept, and that is no pass");
    diagnostic("its runs found the stand-in on %s; a program that connects to an address of its own "
               "(an --address option, a socket named in its code) does not reach it",
               run_buses_named(buses));
}

class sweep final : public sweep_events {
public:
    sweep(const sweep_options &o, report_file *report, report_file *junit)
        : o_(o), report_(report), junit_(junit), reproducer_(reproducer_of(o.run)), runs_(*this) {}
    int go();

private:
    void run_ended(sweep_run &r) override;
    void runs_reaped() override;
    void stop_asked(int sig) override;
    std::vector<std::string> run_settings(bool waits) const;
    void clean_runs_ended();
    void launch();
    bool retry_later(int error);
    void cannot_start(const std::string &why);
    void variant_ended(sweep_run &r);
    int conclude(int loop);
    bool write_reports();
    static int on_retry(sd_event_source *, uint64_t, void *userdata);

    const sweep_options &o_;
    report_file *report_; // null without --sweep-report
    report_file *junit_;  // null without --sweep-junit
    const reproducer reproducer_;
    sweep_runs runs_;
    sweep_run *clean_[2] = {nullptr, nullptr};
    size_t clean_ended_ = 0;
    bool clean_failed_ = false;
    clean_baseline clean_result_;
    uint64_t bound_usec_ = 0;

    sweep_plan plan_;
    std::vector<const variant *> mine_; // this shard's part of the plan
    size_t next_ = 0;                   // in mine_
    bool planned_ = false;
    uint64_t began_ = 0;
    std::vector<variant_result> results_;
    size_t bad_ = 0;
    progress_line progress_;
    int signal_ = 0;
    bool start_failed_ = false; // a run could not start: the sweep's own failure
    uint64_t retrying_since_ = 0;
    tools::event_source_ptr retry_;
};

std::vector<std::string> sweep::run_settings(bool waits) const {
    // A waiting fault shortens the bus timeout, unless the user set one.
    if (waits && !o_.run.bus_timeout_set)
        return {std::string(bus_timeout_variable) + "=" + default_bus_timeout};
    return {};
}

void sweep::run_ended(sweep_run &r) {
    if (!r.v) {
        if (++clean_ended_ == 2 && !signal_)
            clean_runs_ended();
        return;
    }
    variant_ended(r);
    runs_.forget(r);
}

void sweep::runs_reaped() {
    if (planned_ && !signal_ && !start_failed_)
        launch();
    const bool done = signal_ || clean_failed_ || start_failed_ || (planned_ && next_ == mine_.size());
    if (runs_.running() == 0 && done)
        runs_.finish();
}

void sweep::stop_asked(int sig) {
    const bool again = signal_ != 0;
    signal_ = sig;
    runs_.reap(); // a run that ended before the signal keeps its verdict
    runs_.stop_all(again);
    if (runs_.running() == 0)
        runs_.finish();
}

void sweep::clean_runs_ended() {
    if (!check_clean_runs(*clean_[0], *clean_[1], &clean_result_)) {
        clean_failed_ = true;
        return;
    }
    const uint64_t clean_usec =
        std::max(clean_[0]->ended - clean_[0]->started, clean_[1]->ended - clean_[1]->started);
    for (sweep_run *&r : clean_) {
        runs_.forget(*r);
        r = nullptr;
    }
    const uint64_t wait_usec = bus_timeout_usec(o_.run.waiting_timeout());
    bound_usec_ = o_.timeout_usec ? o_.timeout_usec : 5 * usec_per_sec + 5 * clean_usec + 3 * wait_usec;
    std::vector<std::string> operations;
    for (const swept_call &call : clean_result_.calls)
        operations.push_back(call.operation);
    plan_ = make_plan(operations, o_.kinds, o_.rules, o_.run);
    for (const variant &v : plan_.variants)
        if (in_shard(v.index, o_.shard, o_.shards))
            mine_.push_back(&v);
    planned_ = true;
    progress_.start(runs_.event(), mine_.size(), &results_, &bad_);
    launch();
}

void sweep::launch() {
    while (!signal_ && !start_failed_ && !retry_ && runs_.running() < o_.jobs && next_ < mine_.size()) {
        const variant &v = *mine_[next_];
        std::vector<std::string> words = {"--run"};
        words.insert(words.end(), o_.run.run_options.begin(), o_.run.run_options.end());
        words.insert(words.end(), {"--fault", rule_for(v.operation, v.call, *v.kind, reproducer_)});
        std::string why;
        if (!runs_.start(words, o_.run.command, run_settings(v.kind->waits), bound_usec_, &v, &why)) {
            if (!retry_later(errno))
                cannot_start(why);
            return;
        }
        retrying_since_ = 0;
        next_++;
    }
}

// After a fork that failed for want of processes: true when the run is
// tried again later, when another ends or after a pause.
bool sweep::retry_later(int error) {
    if (error != EAGAIN && error != ENOMEM)
        return false;
    const uint64_t now = tools::monotonic_usec();
    if (!retrying_since_)
        retrying_since_ = now;
    if (now - retrying_since_ >= retry_bound_usec)
        return false;
    if (runs_.running() > 0)
        return true; // the next run's end launches again
    return sd_event_add_time_relative(runs_.event(), tools::out(retry_), CLOCK_MONOTONIC, retry_usec, 1000,
                                      on_retry, this) >= 0;
}

int sweep::on_retry(sd_event_source *, uint64_t, void *userdata) {
    auto *s = static_cast<sweep *>(userdata);
    s->retry_.reset();
    s->runs_reaped();
    return 0;
}

// A run that could not start ends the sweep: no verdict for it or for the
// runs still going, which are ended.
void sweep::cannot_start(const std::string &why) {
    diagnostic("%s", why.c_str());
    start_failed_ = true;
    runs_.stop_all(false);
    if (runs_.running() == 0)
        runs_.finish();
}

void sweep::variant_ended(sweep_run &r) {
    if (r.stopped && !r.hung)
        return; // ended by the sweep's stop: no verdict
    variant_result result;
    result.index = r.v->index;
    result.operation = r.v->operation;
    result.call = r.v->call;
    result.fault = r.v->kind->name;
    result.judged = judge(r, clean_result_.state.get(), &result);
    result.status = r.hung ? -1 : r.status;
    result.reproduce = reproduce(reproducer_, r.v->operation, r.v->call, *r.v->kind);
    result.seconds = static_cast<double>(r.ended - r.started) / static_cast<double>(usec_per_sec);
    if (is_bad(result.judged))
        bad_++;
    results_.push_back(std::move(result));
}

// The JSON report and the JUnit one, each that was asked for; false after
// saying which could not be written.
bool sweep::write_reports() {
    sweep_report report;
    report.plan = plan_.name;
    report.plan_size = plan_.variants.size();
    report.shard = o_.shard;
    report.shards = o_.shards;
    report.complete = results_.size() == mine_.size();
    for (size_t k = 0; k < sweep_kind_count; k++)
        if (o_.kinds[k])
            report.faults.push_back(sweep_kinds[k].name);
    report.run = reproducer_;
    report.seconds = static_cast<double>(tools::monotonic_usec() - began_) / static_cast<double>(usec_per_sec);
    report.results = results_;
    std::sort(report.results.begin(), report.results.end(),
              [](const variant_result &a, const variant_result &b) { return a.index < b.index; });
    std::string why;
    bool written = true;
    if (report_ && !report_->write(report_text(report), &why)) {
        diagnostic("cannot write the report %s: %s", o_.report_path, why.c_str());
        written = false;
    }
    if (junit_ && !junit_->write(junit_xml(reproducer_.command, report.seconds, report.results), &why)) {
        diagnostic("cannot write the JUnit report %s: %s", o_.junit_path, why.c_str());
        written = false;
    }
    return written;
}

// What the sweep found, once its loop has ended: the exit status.
int sweep::conclude(int loop) {
    progress_.end();
    if (loop < 0)
        diagnostic("the event loop failed: %s", strerror(-loop));
    runs_.kill_all(); // whatever still runs (after a failed loop) ends before its folder goes
    if (!planned_) {
        if (signal_ && !clean_failed_)
            diagnostic("stopped by %s before the clean runs ended", strsignal(signal_));
        return signal_ ? 128 + signal_ : tools::exit_service_error;
    }
    const bool tried_nothing = clean_result_.calls.empty();
    if (tried_nothing)
        say_no_call(o_.buses);
    else if (mine_.empty())
        diagnostic("shard %u/%u holds none of the plan's %zu variants: nothing to run here", o_.shard, o_.shards,
                   plan_.variants.size());
    else
        print_table(results_); // a failure is finish_stdout()'s to report
    sweep_summary summary;
    summary.calls = clean_result_.calls.size();
    summary.plan_size = plan_.variants.size();
    summary.mine = mine_.size();
    summary.shard = o_.shard;
    summary.shards = o_.shards;
    summary.took_usec = tools::monotonic_usec() - began_;
    summarize(summary, results_, bad_, signal_);
    const bool written = write_reports();
    if (signal_)
        return 128 + signal_;
    const bool failed = bad_ || loop < 0 || !written || start_failed_ || tried_nothing;
    return failed ? tools::exit_service_error : tools::exit_ok;
}

int sweep::go() {
    if (!runs_.setup())
        return tools::exit_service_error;
    began_ = tools::monotonic_usec();
    std::vector<std::string> words = {"--run"};
    words.insert(words.end(), o_.run.run_options.begin(), o_.run.run_options.end());
    for (sweep_run *&r : clean_) {
        std::string why;
        if (!(r = runs_.start(words, o_.run.command, run_settings(false), o_.timeout_usec, nullptr, &why))) {
            diagnostic("%s", why.c_str());
            return tools::exit_service_error;
        }
    }
    return conclude(runs_.loop());
}

} // namespace

int sweep_main(sweep_options &o) {
    if (o.merge)
        return merge_reports(o.reports, o.report_count, o.junit_path);
    say_kept_buses(o.buses); // once for every run, whose output is its own
    if (const char *timeout = getenv(bus_timeout_variable)) {
        o.run.bus_timeout_set = true;
        o.run.bus_timeout = timeout;
    }
    report_file report, junit;
    std::string why;
    if (o.report_path && !report.open(o.report_path, &why))
        return tools::usage_error("--sweep-report %s: %s", o.report_path, why.c_str());
    if (o.junit_path && !junit.open(o.junit_path, &why))
        return tools::usage_error("--sweep-junit %s: %s", o.junit_path, why.c_str());
    sweep s(o, o.report_path ? &report : nullptr, o.junit_path ? &junit : nullptr);
    return s.go();
}

} // namespace standin
