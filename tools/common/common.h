// What quendra-call and quendra-standin share: their exit statuses, the one
// way a text reaches a person, diagnostics and usage errors, D-Bus's naming
// rules, the one way to open a bus and to ask it about a name, the check that
// standard output got everything, the version line.
// Plain C-style code without the C++ runtime; call init() first.
#pragma once

#include <systemd/sd-bus.h>

#include <stddef.h>
#include <stdint.h>

namespace tools {

// Exit statuses (64 and 74 as sysexits.h's EX_USAGE and EX_IOERR).
constexpr int exit_ok = 0;
constexpr int exit_service_error = 1;  // the service reported an error (the stand-in: cannot serve)
constexpr int exit_call_failed = 2;    // no reply: the connection or the call failed
constexpr int exit_usage = 64;         // the command line or a request is wrong; nothing was sent
constexpr int exit_output_failed = 74; // standard output did not take everything written to it

// Names the program for every diagnostic and the version line, and puts a
// read-only /dev/null in place of a closed standard input, output or error,
// so that no connection takes its number and a write there still fails.
void init(const char *program);

// Makes `length` bytes of `text` safe to show on a terminal, in place, and
// returns the new length (never more): C0 and C1 controls (raw or UTF-8), DEL
// and the bidirectional overrides and isolates become blanks, a byte that is
// not part of valid UTF-8 becomes '?'. Every text shown to a person goes
// through it; replies written to standard output do not.
size_t make_terminal_safe(char *text, size_t length);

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

// D-Bus's naming rules: elements of [A-Za-z0-9_], none starting with a digit,
// at most 255 bytes in all; an interface (and an error name, which has its
// form) joins two or more elements with dots, a member is one element.
bool is_interface_name(const char *name);
bool is_member_name(const char *name);

enum class bus_kind { session, system, address, host, machine };

// Opens a client connection and waits until the bus has accepted it. `where`
// is the address, [USER@]HOST (over ssh, to that host's system bus) or the
// container's name; unused for session and system. A `timeout_usec` other
// than 0 becomes the connection's method call timeout; the wait for the bus
// takes no longer than that timeout either. Returns 0, or a negative errno
// with nothing left open.
int open_bus(bus_kind kind, const char *where, sd_bus **ret_bus, uint64_t timeout_usec = 0);
// Asks the bus whether anyone owns `name`: 1 or 0, or a negative errno when
// the bus did not say. Only the bus itself speaks for the bus.
int name_has_owner(sd_bus *bus, const char *name);

// Two diagnostics for open_bus()'s failure `r`: what was tried and why it
// failed, then what to do next.
void connect_failure(bus_kind kind, const char *where, int r);

// Flushes standard output; false when that failed (the error is kept for
// finish_stdout()).
bool flush_stdout();
// Call at exit: flushes and closes standard output and returns `status`, or,
// when anything written did not reach it, says so in one diagnostic and
// returns exit_output_failed.
int finish_stdout(int status);

// Writes "PROGRAM VERSION" on standard output.
void print_version();

} // namespace tools
