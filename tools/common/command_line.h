// The parts of a command line both programs share: the options that choose
// the bus, getopt's table put together from parts, and the rule for the
// options that print a text and end (--help, --version).
#pragma once

#include "bus.h"

#include <getopt.h>
#include <stddef.h>

namespace tools {

// The bus a program reaches: its kind, and the address, [USER@]HOST or
// container's name where the kind takes one.
struct connection {
    bus_kind kind = bus_kind::session;
    const char *where = nullptr;
};

// One option that chooses the bus.
struct connection_option {
    const char *name; // the long name without its prefix: "address"
    char short_name;  // '\0' for none; an option with a prefix has none
    bus_kind kind;
    const char *value; // what its value is, for "--NAME needs VALUE"; null: it takes none
    // For --help: the value's name ("ADDR"), and the option's lines, '\n'
    // between them; null where a program words its own.
    const char *value_name = nullptr;
    const char *help = nullptr;
};

// --address ADDR, --user, --system, -H/--host [USER@]HOST, -M/--machine NAME.
extern const connection_option all_connection_options[5];

// Parses one set of options that choose a bus: at most one of them, each
// value not empty. A program that takes a second set (a bus to forward to)
// gives it a prefix: connection_parser("forward-", all_connection_options,
// opt_forward) takes --forward-address, --forward-user and so on.
class connection_parser {
public:
    // The options are `rows`, each named "--PREFIX" + name; getopt_long
    // returns first_code + i for rows[i] (or its short name), so the codes
    // from first_code to first_code + n - 1 must be free.
    template <size_t n>
    connection_parser(const char *prefix, const connection_option (&rows)[n], int first_code)
        : connection_parser(prefix, rows, n, first_code) {}
    connection_parser(const char *prefix, const connection_option *rows, size_t n, int first_code);
    // getopt's rows point into it.
    connection_parser(const connection_parser &) = delete;
    connection_parser &operator=(const connection_parser &) = delete;

    // When getopt_long's `code` is one of these options, takes its `value`
    // and returns true, with *ret_status exit_ok or the usage error for an
    // empty value; false for any other code.
    bool take(int code, const char *value, int *ret_status);
    // After the command line: exit_ok, or the usage error for more than one.
    int check() const;

    bool given() const { return given_ > 0; }
    const connection &chosen() const { return chosen_; }
    // The options' names for a message: "--address, --user and --system".
    const char *names() const;

    // For option_table.
    size_t count() const { return count_; }
    const struct option &long_option(size_t i) const { return long_options_[i]; }
    char short_name(size_t i) const { return prefix_ ? '\0' : rows_[i].short_name; }

private:
    static constexpr size_t max_rows = 5;
    static constexpr size_t max_name = 32;
    bool prefix_;
    const connection_option *rows_;
    size_t count_;
    int first_code_;
    int given_ = 0;
    connection chosen_;
    char long_names_[max_rows][max_name];
    struct option long_options_[max_rows];
    mutable char names_[max_rows * (max_name + 6)]; // joined when asked for
};

// getopt_long's short and long options, put together from a program's own
// and those of its connection_parsers.
class option_table {
public:
    // `short_options`: the program's own, as getopt_long takes them ("+:h").
    explicit option_table(const char *short_options);
    // `rows` ends at a row without a name, or after `n` rows.
    template <size_t n> void add(const struct option (&rows)[n]) { add(rows, n); }
    void add(const struct option *rows, size_t n);
    void add(const connection_parser &parser);

    const char *short_options() const { return short_; }
    const struct option *long_options() const { return long_; }

private:
    static constexpr size_t max_rows = 48;
    char short_[64];
    size_t short_length_;
    struct option long_[max_rows + 1] = {};
    size_t count_ = 0;
};

// The options that print a text and end the program: --help and --version
// (and quendra-call's --list). Each counts only when the whole command line
// parses, and wins over the other options on it; two of them, or one beside
// an argument, is a usage error.
struct text_option {
    const char *name; // "--help"
    bool asked;
};

// The index in `options` of the one asked for, or -1 when none was; with
// *ret_status exit_ok, or the usage error when they cannot be shown.
int choose_text_option(const text_option *options, size_t n, int arguments, int *ret_status);
template <size_t n>
int choose_text_option(const text_option (&options)[n], int arguments, int *ret_status) {
    return choose_text_option(options, n, arguments, ret_status);
}

// "A", "A and B", "A, B and C": the `n` names joined into `buffer`, cut short
// where they do not fit.
void join_names(char *buffer, size_t size, const char *const *names, size_t n);

// The usage errors for an option given without the value it takes, or with
// one it does not take; `typed` as typed_name() shows it.
int option_needs_value(const char *typed);
int option_takes_no_value(const char *typed);

// --help and --version by the rule above, for a program that has only those
// two: shows the one asked for (--help through `print_usage`) and returns
// exit_ok, returns the usage error when it cannot be shown, or -1 when
// neither was asked for.
int show_help_or_version(bool help, bool version, int arguments, void (*print_usage)());

} // namespace tools
