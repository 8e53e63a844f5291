// Serving: the stand-in on a bus (serve), or on a private bus of its own
// with COMMAND run against it (--run), answered from the source the settings
// choose.
#pragma once

#include "modes.h"

namespace standin {

// Serves until a signal, the end of COMMAND or a failure ends it; the exit
// status.
int serve(const settings &s);

} // namespace standin
