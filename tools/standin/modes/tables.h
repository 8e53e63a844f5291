// The rows behind modes.h: one per option, one per mode, and the getopt
// table put together from them. Read by the command line's parser and by
// --help.
#pragma once

#include "command_line.h"
#include "modes.h"

#include <getopt.h>

#include <string>

namespace standin {

struct option_row {
    opt id;
    // The long name without its dashes; null for the options that choose a
    // bus, which tools::connection_parser names (and whose values it reads).
    const char *name;
    char short_name;   // '\0' for none
    const char *value; // what --help shows for its value ("FILE"); null: it takes none
    // --help's text; null: shown with the next row's (its names listed
    // first). The texts of --fault and --sweep-faults are made from the
    // tables of fault actions and of sweep kinds.
    const char *help;
    bool paragraph; // --help puts a blank line before it
};
extern const option_row option_rows[option_count];

// What follows the options.
enum class arguments { none, command, reports };

// Why a mode does not take some options, for the refusal.
struct refusal {
    option_set options;
    const char *why;
};

struct mode_row {
    mode id;
    bool source;          // a source mode, which goes with serve or run
    option_set chosen_by; // the option(s) that choose it; none for serve, the default
    // An action mode: the options it takes. A source mode: those it brings,
    // which need it chosen.
    option_set takes;
    refusal refusals[2]; // the options it refuses, first match wins; an empty set ends them
    arguments args;
    const char *needs; // what "needs" the arguments: "a command to run"
    const char *usage; // --help's usage line after the program's name; null: none
};
extern const mode_row mode_rows[mode_count];

const option_row &row_of(opt o);
const mode_row &row_of(mode m);

// The stand-in's getopt table: its own rows, and the options that choose the
// bus served and the bus forwarded to, through tools::connection_parser.
class option_parsers {
public:
    option_parsers();
    tools::connection_parser served;
    tools::connection_parser forwarded;
    tools::option_table table;

    // getopt_long's value for option `o`, and back (-1 for none of them).
    static int code(opt o) { return first_code + static_cast<int>(o); }
    static int option_of(int code);
    // "--address", from whichever table names it.
    const char *name(opt o) const;
    // The options of `set` as a message names them: "--replay", or "one of
    // --forward-address, ... and --forward-machine".
    std::string names(option_set set) const;

private:
    static constexpr int first_code = 1000;
    struct option own_[option_count];
};

} // namespace standin
