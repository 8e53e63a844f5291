// What a sweep says while and after it runs: the progress line on a
// terminal, and the summary line of the verdicts.
#pragma once

#include "holders.h"
#include "sweep_report.h"

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace standin {

// "N of M runs done, K bad, about S s left", redrawn on standard error while
// it is a terminal.
class progress_line {
public:
    // Starts redrawing it on `event` when standard error is a terminal.
    void start(sd_event *event, size_t total, const std::vector<variant_result> *results, const size_t *bad);
    // Clears it, for the lines after it.
    void end();

private:
    void show();
    static int on_tick(sd_event_source *source, uint64_t, void *userdata);

    tools::event_source_ptr tick_;
    size_t total_ = 0;
    const std::vector<variant_result> *results_ = nullptr;
    const size_t *bad_ = nullptr;
    uint64_t began_ = 0;
    bool shown_ = false;
};

// The sweep's summary of its results, and its shard.
struct sweep_summary {
    size_t calls = 0;       // in the clean run
    size_t plan_size = 0;   // variants in the whole plan
    size_t mine = 0;        // variants in this shard
    unsigned shard = 1, shards = 1;
    uint64_t took_usec = 0;
};

// "N variants of C calls in T s: B bad, ..." and, when some variants have
// no verdict, why: `sig` stopped the sweep, or (0) a run could not start.
void summarize(const sweep_summary &s, const std::vector<variant_result> &results, size_t bad, int sig);

} // namespace standin
