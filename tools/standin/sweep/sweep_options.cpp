#include "sweep_options.h"

#include "common.h"
#include "duration.h"
#include "numbers.h"

#include <sched.h>
#include <stdlib.h>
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

int take_junit(const char *value, sweep_options *o) {
    if (!*value)
        return usage_error("--sweep-junit needs a file name");
    o->junit_path = value;
    return -1;
}

namespace {

constexpr const char *node_index = "CI_NODE_INDEX", *node_total = "CI_NODE_TOTAL";

// Whether K and N are a shard: 1 <= K <= N <= max_shards.
bool take_k_n(const char *k_text, size_t k_length, const char *n_text, sweep_options *o) {
    unsigned long k = 0, n = 0;
    if (!tools::parse_number(k_text, k_length, 1, max_shards, &k) || !tools::parse_number(n_text, 1, max_shards, &n) ||
        k > n)
        return false;
    o->shard = static_cast<unsigned>(k);
    o->shards = static_cast<unsigned>(n);
    return true;
}

// --sweep-shard auto: K and N as a CI job run in parallel is given them.
int take_ci_shard(sweep_options *o) {
    const char *k = getenv(node_index), *n = getenv(node_total);
    if (!k || !n)
        return usage_error("--sweep-shard auto takes the shard from %s and %s, which a CI job run in parallel "
                           "is given (GitLab's parallel:); %s is not set",
                           node_index, node_total, !k ? node_index : node_total);
    if (take_k_n(k, strlen(k), n, o))
        return -1;
    char shown_k[65], shown_n[65];
    return usage_error("--sweep-shard auto: %s=%s and %s=%s are not two whole numbers with 1 <= %s <= %s <= %lu",
                       node_index, tools::typed_name(k, shown_k, sizeof shown_k), node_total,
                       tools::typed_name(n, shown_n, sizeof shown_n), node_index, node_total, max_shards);
}

} // namespace

// --sweep-shard K/N, or auto.
int take_shard(const char *value, sweep_options *o) {
    if (strcmp(value, "auto") == 0)
        return take_ci_shard(o);
    const char *slash = strchr(value, '/');
    if (!slash || !take_k_n(value, static_cast<size_t>(slash - value), slash + 1, o))
        return usage_error("--sweep-shard needs K/N, two whole numbers with 1 <= K <= N <= %lu, or auto",
                           max_shards);
    return -1;
}

} // namespace standin
