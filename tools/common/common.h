// What quendra-call and quendra-standin share, each part in its own header,
// and D-Bus's naming rules (the library's, src/dbus_names.h). Plain C-style
// code without the C++ runtime; call init() first.
#pragma once

#include "dbus_names.h"

#include "bus.h"
#include "diagnostics.h"
#include "duration.h"
#include "holders.h"
#include "output.h"
#include "suggest.h"
#include "terminal.h"

namespace tools {

using dbus_names::is_interface_name;
using dbus_names::is_member_name;

} // namespace tools
