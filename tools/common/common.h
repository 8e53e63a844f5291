// What quendra-call and quendra-standin share, each part in its own header,
// and D-Bus's naming rules. Plain C-style code without the C++ runtime; call
// init() first.
#pragma once

#include "bus.h"
#include "diagnostics.h"
#include "holders.h"
#include "output.h"
#include "terminal.h"

namespace tools {

// D-Bus's naming rules: elements of [A-Za-z0-9_], none starting with a digit,
// at most 255 bytes in all; an interface (and an error name, which has its
// form) joins two or more elements with dots, a member is one element.
bool is_interface_name(const char *name);
bool is_member_name(const char *name);

} // namespace tools
