#include "sweep_options.h"

#include "common.h"
#include "duration.h"
#include "numbers.h"

#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace standin {

namespace {

using tools::usage_error;

constexpr uint64_t max_timeout_usec = 86400ULL * 1000000;
constexpr unsigned long max_jobs = 1024;

} // namespace

unsigned usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

int take_jobs(const char *value, sweep_options *o) {
    unsigned long n = 0;
    if (!tools::parse_number(value, 1, max_jobs, &n))
        return usage_error("--jobs needs a whole number from 1 to %lu", max_jobs);
    o->jobs = static_cast<unsigned>(n);
    return -1;
}

int take_kinds(const char *value, sweep_options *o) {
    std::string unknown;
    char shown[65];
    if (!parse_kinds(value, &o->kinds, &unknown))
        return usage_error("--sweep-faults: unknown fault kind '%s' (%s)",
                           tools::typed_name(unknown.c_str(), shown, sizeof shown), kind_names().c_str());
    return -1;
}

int take_timeout(const char *value, sweep_options *o) {
    char unit[16];
    if (tools::parse_duration(value, 1, max_timeout_usec, &o->timeout_usec, unit, sizeof unit) !=
        tools::duration_status::ok)
        return usage_error("--sweep-timeout needs a duration, more than 0 and at most 86400 s, such as "
                           "30, 2.5 or 500ms");
    return -1;
}

int take_report(const char *value, sweep_options *o) {
    if (!*value)
        return usage_error("--sweep-report needs a file name");
    o->report_path = value;
    return -1;
}

// --sweep-shard K/N.
int take_shard(const char *value, sweep_options *o) {
    const char *slash = strchr(value, '/');
    unsigned long k = 0, n = 0;
    if (!slash || !tools::parse_number(value, static_cast<size_t>(slash - value), 1, max_shards, &k) ||
        !tools::parse_number(slash + 1, 1, max_shards, &n) || k > n)
        return usage_error("--sweep-shard needs K/N, two whole numbers with 1 <= K <= N <= %lu", max_shards);
    o->shard = static_cast<unsigned>(k);
    o->shards = static_cast<unsigned>(n);
    return -1;
}

} // namespace standin
