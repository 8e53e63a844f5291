// Standard output: a write that did not reach it is an error, found at the
// latest when the program ends.
#pragma once

#include <stddef.h>

namespace tools {

// Flushes standard output; false when that failed (the error is kept for
// finish_stdout()).
bool flush_stdout();
// Writes `size` bytes on standard output; false when they did not all go
// (the error is kept for finish_stdout()). A text longer than stdio's buffer
// is written inside fwrite(), where only this sees why a write failed.
bool write_stdout(const char *data, size_t size);
// Call at exit: flushes and closes standard output and returns `status`, or,
// when anything written did not reach it, says so in one diagnostic and
// returns exit_output_failed.
int finish_stdout(int status);

// Writes "PROGRAM VERSION" on standard output.
void print_version();

} // namespace tools
