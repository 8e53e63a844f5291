// "Did you mean": the name a user probably meant, for an option or an
// operation typed wrong.
#pragma once

#include <getopt.h>

namespace tools {

// The long option of `options` (ended by a null name) within two edits of
// the one typed as `word` ("--adress", "--adress=x"), written "--address";
// null when there is none. The first nearest wins.
const char *nearest_option(const char *word, const struct option *options);

// The usage error for the unknown long option typed as `word`, naming the
// option of `options` it probably means: "unknown option '--adress' (see
// --help); did you mean '--address'?". Returns exit_usage.
int unknown_option(const char *word, const struct option *options);

// The operation, as --list names it, that `word` probably means: the name in
// another case or without its hyphens (Recv.Get-Status, recv.getstatus), the
// operation's D-Bus form (Netrecv.GetStatus, com.zelvo.Quendra.Netrecv/GetStatus,
// TakeOwnership), or a name within two edits; null when there is none. Not
// for a word that is an operation's name.
const char *nearest_operation(const char *word);

} // namespace tools
