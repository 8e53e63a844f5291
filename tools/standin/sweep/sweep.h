// quendra-standin --sweep [SWEEP-OPTION...] [OPTION...] -- COMMAND [ARG...]:
// COMMAND under --run, clean and then once for every call it made and every
// fault kind, each run on a private bus and folder of its own, several at a
// time; a verdict per run, as a table and a JSON report. --sweep-merge puts
// the reports of a sweep's shards back into one table.
#pragma once

namespace standin {

// True when the command line (before "--") asks for --sweep or --sweep-merge:
// main hands such a command line to sweep_main() whole.
bool sweep_requested(int argc, char **argv);

// The option `word` names ("--jobs", "--jobs=2") when it is one that only
// --sweep takes, without its dashes; null for any other word.
const char *sweep_only_option(const char *word);

// Parses the command line and runs the sweep or the merge; the exit status.
// `print_usage` writes the program's --help text.
int sweep_main(int argc, char **argv, void (*print_usage)());

} // namespace standin
