#include "sweep_progress.h"

#include "clock.h"
#include "common.h"

#include <systemd/sd-event.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

namespace standin {

namespace {

constexpr uint64_t usec_per_sec = 1000000;
constexpr uint64_t progress_usec = 250 * 1000;

} // namespace

void progress_line::start(sd_event *event, size_t total, const std::vector<variant_result> *results,
                          const size_t *bad) {
    total_ = total;
    results_ = results;
    bad_ = bad;
    began_ = tools::monotonic_usec();
    if (isatty(STDERR_FILENO))
        sd_event_add_time_relative(event, tools::out(tick_), CLOCK_MONOTONIC, progress_usec, 1000, on_tick, this);
}

int progress_line::on_tick(sd_event_source *source, uint64_t, void *userdata) {
    static_cast<progress_line *>(userdata)->show();
    sd_event_source_set_time_relative(source, progress_usec);
    sd_event_source_set_enabled(source, SD_EVENT_ON);
    return 0;
}

void progress_line::show() {
    const size_t done = results_->size();
    char left[64] = "time left unknown";
    if (done > 0) {
        double per_run = static_cast<double>(tools::monotonic_usec() - began_) / static_cast<double>(done);
        snprintf(left, sizeof left, "about %.0f s left",
                 per_run * static_cast<double>(total_ - done) / static_cast<double>(usec_per_sec) + 0.5);
    }
    fprintf(stderr, "\rquendra-standin: %zu of %zu runs done, %zu bad, %s\033[K", done, total_, *bad_, left);
    fflush(stderr);
    shown_ = true;
}

void progress_line::end() {
    tick_.reset();
    if (shown_)
        fputs("\r\033[K", stderr);
    shown_ = false;
}

void summarize(const sweep_summary &s, const std::vector<variant_result> &results, size_t bad, int sig) {
    std::map<verdict, size_t> by_verdict;
    for (const variant_result &r : results)
        by_verdict[r.judged]++;
    std::string counts;
    for (const auto &entry : by_verdict)
        counts += ", " + std::to_string(entry.second) + " " + verdict_name(entry.first);
    std::string shard;
    if (s.shards > 1)
        shard = " (shard " + std::to_string(s.shard) + "/" + std::to_string(s.shards) + " of " +
                std::to_string(s.plan_size) + ")";
    tools::diagnostic("%zu variants of %zu calls in %.1f s%s: %zu bad%s", results.size(), s.calls,
                      static_cast<double>(s.took_usec) / static_cast<double>(usec_per_sec), shard.c_str(), bad,
                      counts.c_str());
    if (results.size() >= s.mine)
        return;
    if (sig)
        tools::diagnostic("stopped by %s: %zu of %zu variants have no verdict", strsignal(sig),
                          s.mine - results.size(), s.mine);
    else
        tools::diagnostic("stopped because a run could not start: %zu of %zu variants have no verdict",
                          s.mine - results.size(), s.mine);
}

} // namespace standin
