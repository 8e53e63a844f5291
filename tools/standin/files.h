// The stand-in's files: the recording of calls (--record), and the device's
// state read at start (--state) and written at the end (--dump-state). Each
// is created with mode 0600: requests and state may carry secrets.
#pragma once

#include "device.h"

#include <string>

namespace standin {

// Writes all `length` bytes to `fd`, across short writes and interruptions;
// false with errno set when that failed.
bool write_all(int fd, const char *data, size_t length);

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

    // One call: what came in, and the reply text, or the D-Bus error, or the
    // fault that sent neither (exactly one of the three is non-null). False
    // with *why when the line did not reach the file.
    bool write(const char *sender, const operation &op, const char *request, const char *reply,
               const char *error_name, const char *error_message, const char *fault, std::string *why);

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
