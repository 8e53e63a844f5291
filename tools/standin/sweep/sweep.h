// quendra-standin --sweep [SWEEP-OPTION...] [OPTION...] -- COMMAND [ARG...]:
// COMMAND under --run, clean and then once for every call it made and every
// fault kind, each run on a private bus and folder of its own, several at a
// time; a verdict per run, as a table and a JSON report. --sweep-merge puts
// the reports of a sweep's shards back into one table.
//
// In parts: the plan (sweep_plan), the options (sweep_options), the runs
// (sweep_runs), the verdict (sweep_verdict), the progress and summary lines
// (sweep_progress), and the table, the report and the merge (sweep_report).
#pragma once

#include "sweep_options.h"

namespace standin {

// Runs the sweep or the merge that `o` describes; the exit status.
int sweep_main(sweep_options &o);

} // namespace standin
