// quendra-call's parts: the command line and its modes (options.cpp), the
// request's checks (request.cpp), one call and its exit status (status.cpp),
// the batch (batch.cpp) and what is printed (output.cpp); main.cpp parses,
// then dispatches. Plain C-style code without the C++ runtime: start-up cost
// is part of every call made from a shell.
#pragma once

#include "command_line.h"
#include "common.h"
#include "operations.h"

#include <quendra.h>

#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace call {

using blocking_fn = char *(*)(sd_bus *, const char *);
using async_fn = int (*)(sd_bus *, const char *, async_reply_cb, void *);

struct operation {
    const char *name;
    const char *interface;
    const char *member;
    bool changes_state; // refused to others while someone owns the device
    blocking_fn call;
    async_fn call_async; // null where the library has no non-blocking form
};

// The operations, as src/operations.h lists them.
extern const operation operations[];
extern const size_t operation_count;
const operation *find_operation(const char *name);

// GLib's strings, which the library's replies and explanations are.
using text_ptr = std::unique_ptr<char, tools::releaser<g_free>>;
struct gstring_free {
    void operator()(GString *s) const noexcept { g_string_free(s, TRUE); }
};
using gstring_ptr = std::unique_ptr<GString, gstring_free>;

// One call: a named operation, or `member` of `interface` through template().
struct step {
    const operation *op = nullptr;
    const char *interface = nullptr;
    const char *member = nullptr;
    bool async = false;
};

// What the program does, chosen from the command line.
enum class mode { call, member, batch, operation_help, list, help, version, batch_line };

// The command line, parsed and checked: everything the chosen mode needs.
struct options {
    mode what = mode::call;
    tools::connection bus;
    bool async = false;
    bool pretty = false;
    bool keep_going = false;   // mode::batch: run every line, whatever the earlier ones did
    uint64_t timeout_usec = 0; // 0: the connection's default
    step one;                  // mode::call's and mode::member's step (--async is settled in it)
    const char *request = nullptr; // their JSON argument, "-" for standard input; null: {}
    bool terminal = false;         // standard output is a terminal
};

// What one connection's calls leave for the next: the D-Bus error name of
// the library's line for the last failed call, and whether the connection
// is gone.
struct session {
    sd_bus *bus = nullptr;
    const options *o = nullptr;
    char error_name[256] = "";
    bool policy_refusal = false; // the error is the bus's security policy's refusal
    // Set when processing the connection failed, or the bus closed it. A call may still be
    // pending on it, with its callback's data gone: the connection is not processed again.
    bool connection_lost = false;
    unsigned steps_sent = 0; // calls handed to the library
};

// A batch line that is wrong (64 were it alone) in a batch that sent other
// lines: as sysexits.h's EX_DATAERR.
constexpr int exit_bad_line_after_sent = 65;

// options.cpp: reads the command line into *ret (o->terminal aside);
// returns -1 to go on, else the exit status.
int parse_command_line(int argc, char **argv, options *ret);
void print_help();
// The options a batch line takes.
enum class line_option { async, interface, member };
// Reads `name` (an option typed on a batch line, "--member" without its
// value) into *ret; returns exit_ok, or the usage error: an option of the
// command line goes before --batch, any other is unknown.
int read_line_option(const char *name, line_option *ret);
// A batch line's step checked as the command line's options are ("--interface
// needs --member"): exit_ok or the usage error.
int check_line_options(const step &st);
// The usage error for `word`, an option typed after the operation.
int option_after_operation(const char *word);

// request.cpp.
// D-Bus's maximum message size: no longer request can be sent.
constexpr size_t max_request = 128 * 1024 * 1024;
int unknown_operation(const char *word);
int check_request(const char *text, size_t length, bool in_batch);
text_ptr read_request(size_t *ret_length);
// Settles whether `s` runs non-blocking: --async on the line (or the command
// line) demands it, --async for a whole batch applies where it can.
int check_step(step &s, bool global_async, bool line_async);

// status.cpp: the library's lines go to standard error through the
// session, which keeps the error name they carry.
void catch_log_lines(session *s);
int open_bus(const options &o, tools::bus_ptr *ret_bus);
// One step: prints the reply and returns the exit status it gives.
int run_step(session &s, const step &st, const char *request);

// batch.cpp.
int run_batch(session &s);

// output.cpp.
void print_list();
void print_operation(const operation &op);
// OPERATION --help: the operation's row of --list, then its section of
// quendra-operations(7): what it does, its request members, an example.
void print_operation_help(const operation &op);
void print_reply(const char *reply, const options &o);

} // namespace call
