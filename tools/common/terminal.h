// The one way a text from another process reaches a person.
#pragma once

#include <stddef.h>

namespace tools {

// Makes `length` bytes of `text` safe to show on a terminal, in place, and
// returns the new length (never more): C0 and C1 controls (raw or UTF-8), DEL,
// the bidirectional marks (U+061C, U+200E, U+200F), overrides and isolates
// and the line and paragraph separators (U+2028, U+2029) become blanks, a
// byte that is not part of valid UTF-8 becomes '?'. Every text shown to a
// person goes through it; replies written to standard output do not.
size_t make_terminal_safe(char *text, size_t length);

// The most of one diagnostic that is written to a terminal: past it the
// text is cut, and the line says how many bytes were left out.
constexpr size_t terminal_line_limit = 64 * 1024;

} // namespace tools
