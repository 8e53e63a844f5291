// The one way a text from another process reaches a person.
#pragma once

#include <stddef.h>

namespace tools {

// Makes `length` bytes of `text` safe to show on a terminal, in place, and
// returns the new length (never more): C0 and C1 controls (raw or UTF-8), DEL
// and the bidirectional overrides and isolates become blanks, a byte that is
// not part of valid UTF-8 becomes '?'. Every text shown to a person goes
// through it; replies written to standard output do not.
size_t make_terminal_safe(char *text, size_t length);

} // namespace tools
