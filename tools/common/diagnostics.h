// Exit statuses and what the programs tell a person on standard error:
// diagnostics, usage errors, and what a user typed echoed only when it is
// fit to be. Call init() first.
#pragma once

#include <stddef.h>

namespace tools {

// Exit statuses (64 to 77 as sysexits.h's EX_USAGE, EX_UNAVAILABLE, EX_IOERR,
// EX_TEMPFAIL and EX_NOPERM).
constexpr int exit_ok = 0;
constexpr int exit_service_error = 1;  // the service reported an error (the stand-in: cannot serve)
constexpr int exit_call_failed = 2;    // the call was answered with a D-Bus error; no reply
constexpr int exit_usage = 64;         // the command line or a request is wrong; nothing was sent
constexpr int exit_unavailable = 69;   // no bus to reach, or nobody owns the service's name
constexpr int exit_output_failed = 74; // standard output did not take everything written to it
constexpr int exit_temporary = 75;     // no answer in time, or the connection was lost: retry
constexpr int exit_no_permission = 77; // the bus's security policy refused the call

// Names the program for every diagnostic and the version line, and puts a
// read-only /dev/null in place of a closed standard input, output or error,
// so that no connection takes its number and a write there still fails.
void init(const char *program);
// The name init() was given.
const char *program_name();

// Writes "PROGRAM: TEXT" as one line on standard error, the formatted TEXT
// made terminal-safe and without trailing blanks. Flushes standard output
// first, so that replies and diagnostics keep their order in one file.
void diagnostic(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Puts `prefix` (e.g. "line 3: ") after the program's name in every
// diagnostic until it is set again; null for none.
void set_diagnostic_prefix(const char *prefix);
// diagnostic(), then returns exit_usage.
int usage_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// What a user typed where a name belongs (an operation, an option), fit to be
// echoed: up to an '=', and only when it looks like a name, so that a request
// typed in the wrong place is never repeated; else "(not shown)".
const char *typed_name(const char *word, char *buffer, size_t size);

} // namespace tools
