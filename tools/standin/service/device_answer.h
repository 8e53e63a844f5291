// The device's answer to a forwarded call as the caller gets it: as the
// device sent it (a reply string, a reply of any other signature, or its
// D-Bus error), or an error of the stand-in's for an answer it cannot pass
// on.
#pragma once

#include "response.h"

#include <systemd/sd-bus.h>

#include <string>

namespace standin {

// The response to pass on for the device's answer `m` to a call of
// `caller`. An answer larger than the bus served carries is an error for the
// caller, said in one line on standard error; so is one holding text sd-bus
// will not read. `verbose`: a reply string is judged for --verbose's "ok".
response device_answer(sd_bus_message *m, const std::string &caller, bool verbose);

} // namespace standin
