// The stand-in's files: the recording of calls (--record), and the device's
// state read at start (--state) and written at the end (--dump-state). Each
// is created with mode 0600: requests and state may carry secrets.
#pragma once

#include "device.h"
#include "source.h"
#include "system.h"

#include <string>

namespace standin {

// One call and what its caller got, as a recording line holds it: the
// caller, the operation, the request, and "reply", "error" or "fault".
json_ptr recording_line(const call &c, const outcome &o);

// Appends one JSON object per call to a file, each line written whole before
// the call's reply is sent.
class recording {
public:
    recording() = default;
    recording(const recording &) = delete;
    recording &operator=(const recording &) = delete;
    ~recording();

    // Opens (creating) `path` for appending; false with *why when it cannot.
    bool open(const char *path, std::string *why);
    bool active() const { return fd_ >= 0; }

    // Writes recording_line(c, o); false with *why when the line did not
    // reach the file.
    bool write(const call &c, const outcome &o, std::string *why);

private:
    int fd_ = -1;
};

// Reads the state file `path` into `dev`; false with *why naming the member
// and the reason (the device is then unchanged).
bool load_state_file(const char *path, device &dev, std::string *why);

// Checks, before anything runs, that a state file can be written at `path`.
bool can_write_state_file(const char *path, std::string *why);

// Writes the state of `dev` to `path`: a new file of mode 0600 put in place
// whole, so that a reader never sees half of it.
bool dump_state_file(const char *path, const device &dev, std::string *why);

} // namespace standin
