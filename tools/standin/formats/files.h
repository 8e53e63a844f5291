// The stand-in's files: the recording of calls (--record), and the device's
// state read at start (--state) and written at the end (--dump-state). Each
// is created with mode 0600: requests and state may carry secrets.
#pragma once

#include "operation_rows.h"
#include "holders.h"
#include "source.h"
#include "system.h"

#include <sys/types.h>

#include <string>

namespace standin {

class device;

// The longest request a recording line holds whole: the device's own limit.
constexpr size_t max_recorded_request = 65536;

// One call and what its caller got, as a recording line holds it: the
// caller, the operation, the request, the time from its arrival to its
// answer ("ms"), and "reply", "error" or "fault" (a reply or error that a
// fault gave carries "fault" too).
json_ptr recording_line(const call &c, const outcome &o, uint64_t took_usec);

// Appends one JSON object per line to a file: a call, each written whole
// before the call's reply is sent; a call never answered; the device's owner
// leaving the bus. Each write is false with *why when the line did not reach
// the file.
class recording {
public:
    recording() = default;
    recording(const recording &) = delete;
    recording &operator=(const recording &) = delete;

    // Opens (creating) `path` for appending; false with *why when it cannot:
    // a regular file of another user, a FIFO that no process reads from
    // within a second.
    bool open(const char *path, std::string *why);
    bool active() const { return static_cast<bool>(fd_); }
    // An existing regular file that others may read (its mode is kept).
    bool readable_by_others() const { return readable_by_others_; }
    // Whether `path` names the file being recorded to.
    bool is(const char *path) const;
    // Closes it, and removes it when open() created it.
    void abandon(const char *path);

    // Writes recording_line(c, o, took_usec).
    bool write(const call &c, const outcome &o, uint64_t took_usec, std::string *why);
    // A call that got no answer because its caller left the bus
    // ("caller-gone") or the stand-in ended or left the bus ("ended") first.
    bool write_unanswered(const call &c, const char *reason, uint64_t took_usec, std::string *why);
    // {"left": NAME}: the connection NAME, which owned the device, left the
    // bus (through forwarding: a connection to the device closed).
    bool write_left(const std::string &name, std::string *why);

private:
    bool write_line(json_ptr line, std::string *why);
    tools::fd_holder fd_;
    bool created_ = false;
    bool regular_ = false;
    bool readable_by_others_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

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
