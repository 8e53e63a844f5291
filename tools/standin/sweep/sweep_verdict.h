// What a run of a sweep did, read from its folder through the recording's
// and the state file's readers, and the verdict on it; the clean runs'
// checks.
#pragma once

#include "holders.h"
#include "sweep_report.h"
#include "sweep_runs.h"

#include <string>
#include <vector>

namespace standin {

// One call a run made, as its recording has it.
struct swept_call {
    std::string operation;
    std::string request;
    size_t request_length = 0; // the whole length of a request the recording cut, else 0
    bool operator==(const swept_call &o) const {
        return operation == o.operation && request == o.request && request_length == o.request_length;
    }
};

// The calls of the run in `dir`, in their order; false with *why when its
// recording cannot be read (*calls then holds those before the bad line).
bool read_run_calls(const std::string &dir, std::vector<swept_call> *calls, std::string *why);
// The device the run in `dir` left, as a state file holds it; null with
// *why when it cannot be read.
tools::json_ptr read_run_state(const std::string &dir, std::string *why);

// What the clean runs give the plan: their calls and the device they left.
struct clean_baseline {
    std::vector<swept_call> calls;
    tools::json_ptr state;
};

// Checks the two clean runs: both ended well, and what they recorded is
// read; says what is wrong and returns false when the sweep cannot go on.
// Runs that differ are said and the sweep goes on with the first's.
bool check_clean_runs(const sweep_run &first, const sweep_run &second, clean_baseline *out);

// The verdict on a variant's run `r`, against the clean run's device; for a
// lost one, where the devices differ goes to *result too.
verdict judge(const sweep_run &r, const json_t *clean_state, variant_result *result);

} // namespace standin
