// Whole numbers as the programs read them from a command line or a file.
#pragma once

#include <stddef.h>

namespace tools {

// Reads the `length` bytes at `text` as a plain decimal number from `lo` to
// `hi`: digits only, at least one (no sign, blank or base prefix). False,
// with *ret untouched, for anything else or a number out of range.
bool parse_number(const char *text, size_t length, unsigned long lo, unsigned long hi, unsigned long *ret);
// The same for a whole string.
bool parse_number(const char *text, unsigned long lo, unsigned long hi, unsigned long *ret);

} // namespace tools
