// The stand-in's files: those named on the command line, opened without
// waiting forever or replacing what is not the user's, and the device's
// state read at start (--state) and written at the end (--dump-state). Each
// is created with mode 0600: requests and state may carry secrets. The
// recording of calls is recording.h.
#pragma once

#include "operation_rows.h"
#include "holders.h"
#include "system.h"

#include <sys/types.h>

#include <string>

namespace standin {

class device;

// Opens a file named on the command line for appending, creating it with
// mode 0600 (*created says so), blocking: a FIFO that no process reads from
// within a second is refused rather than waited on. Null with *why.
tools::fd_holder open_to_append(const char *path, bool *created, std::string *why);

// Opens a file named on the command line for reading, blocking: a FIFO that
// no process writes to within a second is refused rather than waited on.
// Null with *why when it cannot be read.
tools::fd_holder open_named_file(const char *path, std::string *why);

// Reads the whole of a file named on the command line into *text, at most
// `limit` bytes: a FIFO that no process writes to within a second is
// refused rather than waited on, a pipe is read to its end. False with *why.
bool read_named_file(const char *path, size_t limit, std::string *text, std::string *why);

// Reads the state file `path` into `dev`; false with *why naming the member
// and the reason (the device is then unchanged).
bool load_state_file(const char *path, device &dev, std::string *why);

// Checks, before anything runs, that a state file can be written at `path`:
// nothing there, or a regular file of the user's own.
bool can_write_state_file(const char *path, std::string *why);

// Puts `text` in a new file of mode `mode` next to `path`, then in its
// place, so that a reader never sees half of it and a failed write leaves
// `path` as it was.
bool replace_file(const char *path, const std::string &text, mode_t mode, std::string *why);

// Writes the state of `dev` to `path`: a new file of mode 0600 put in place
// whole, so that a reader never sees half of it, and only in place of a
// regular file of the user's own.
bool dump_state_file(const char *path, const device &dev, std::string *why);

} // namespace standin
