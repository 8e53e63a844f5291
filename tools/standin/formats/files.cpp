#include "files.h"

#include "device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace standin {

namespace {

// Far more than the largest state the device can hold (64 senders, 64
// receivers, 64 applications, 16 KiB of information).
constexpr size_t max_state_file = 1024 * 1024;

std::string reason(int error) { return strerror(error); }

// The head of a call's line: who called what with which request, and how
// long it took (to the microsecond, which "ms" keeps as a decimal fraction).
// A request past the device's limit keeps its first bytes only, up to a
// whole character, marked as cut with its length: the device refused it for
// its length alone, and one line stays within a few hundred KiB however long
// the request (128 MiB) or however many of its bytes are escaped.
json_ptr call_line(const call &c, uint64_t took_usec) {
    size_t kept = c.request.size();
    if (kept > max_recorded_request) {
        kept = max_recorded_request;
        while (kept > 0 && (static_cast<unsigned char>(c.request[kept]) & 0xC0) == 0x80)
            kept--;
    }
    json_ptr line(json_pack("{s:o, s:s, s:s, s:s, s:s%, s:f}", "sender",
                            c.caller.empty() ? json_null() : json_string(c.caller.c_str()), "operation",
                            c.op->name, "interface", c.op->interface, "member", c.op->member, "request",
                            c.request.data(), kept, "ms", static_cast<double>(took_usec) / 1000));
    if (line && kept < c.request.size()) {
        json_object_set_new(line.get(), "request_truncated", json_true());
        json_object_set_new(line.get(), "request_length", json_integer(static_cast<json_int_t>(c.request.size())));
    }
    return line;
}


// How long a FIFO named on the command line may go without a process at its
// other end: a shell's `cat FIFO &` has opened it long before.
constexpr int fifo_wait_ms = 1000;
constexpr int fifo_step_ms = 20;

void sleep_ms(int ms) {
    struct timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Waits for data (or the end) on `fd`, the read end of a FIFO or a pipe:
// false when no process wrote to it in time.
bool writer_came(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, fifo_wait_ms)) < 0 && errno == EINTR)
        ;
    return r > 0;
}

bool blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A file the stand-in may replace or append to: none there, or a regular
// file of the user's own. A device node, a FIFO, a socket or a folder is
// never replaced by the dump (as root, /dev/null would become a file).
bool replaceable(const char *path, std::string *why) {
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT)
            return true;
        *why = reason(errno);
    } else if (S_ISDIR(st.st_mode)) {
        *why = reason(EISDIR);
    } else if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
    } else if (st.st_uid != geteuid()) {
        *why = "owned by another user";
    } else {
        return true;
    }
    return false;
}

} // namespace

json_ptr recording_line(const call &c, const outcome &o, uint64_t took_usec) {
    json_ptr line = call_line(c, took_usec);
    if (!line)
        return line;
    if (!o.upstream_sender.empty())
        json_object_set_new(line.get(), "upstream_sender", json_string(o.upstream_sender.c_str()));
    switch (o.what) {
    case outcome::kind::reply:
        json_object_set_new(line.get(), "reply", json_string(o.text.c_str()));
        break;
    case outcome::kind::error:
        json_object_set_new(line.get(), "error",
                            json_pack("{s:s, s:s}", "name", o.name.c_str(), "message", o.text.c_str()));
        break;
    case outcome::kind::no_reply:
    case outcome::kind::not_string:
    case outcome::kind::exit:
        break;
    }
    // A reply or an error a fault gave is marked, so that --compare knows the
    // device never saw the call.
    if (const char *fault = o.fault ? o.fault : o.fault_label())
        json_object_set_new(line.get(), "fault", json_string(fault));
    return line;
}

bool recording::open(const char *path, std::string *why) {
    struct stat st;
    created_ = stat(path, &st) != 0 && errno == ENOENT;
    // Not blocking: a FIFO without a reader fails with ENXIO instead of
    // waiting, and is tried again for a while.
    for (int waited = 0;; waited += fifo_step_ms) {
        fd_.reset(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
        if (fd_ || errno != ENXIO || waited >= fifo_wait_ms)
            break;
        sleep_ms(fifo_step_ms);
    }
    if (!fd_) {
        *why = errno == ENXIO ? "no process reads from it (a FIFO without a reader)" : reason(errno);
        return false;
    }
    if (fstat(fd_.get(), &st) != 0 || !blocking(fd_.get())) {
        *why = reason(errno);
        return false;
    }
    // Pipes and terminals are the caller's; a regular file must be too.
    if (S_ISREG(st.st_mode) && st.st_uid != geteuid()) {
        *why = "owned by another user";
        return false;
    }
    regular_ = S_ISREG(st.st_mode);
    readable_by_others_ = regular_ && (st.st_mode & (S_IRGRP | S_IROTH));
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

bool recording::is(const char *path) const {
    struct stat st;
    return fd_ && stat(path, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void recording::abandon(const char *path) {
    if (!fd_)
        return;
    fd_.reset();
    if (created_)
        unlink(path);
}

bool recording::write(const call &c, const outcome &o, uint64_t took_usec, std::string *why) {
    return write_line(recording_line(c, o, took_usec), why);
}

bool recording::write_unanswered(const call &c, const char *reason_given, uint64_t took_usec, std::string *why) {
    json_ptr line = call_line(c, took_usec);
    if (line)
        json_object_set_new(line.get(), "unanswered", json_string(reason_given));
    return write_line(std::move(line), why);
}

bool recording::write_left(const std::string &name, std::string *why) {
    return write_line(json_ptr(json_pack("{s:s}", "left", name.c_str())), why);
}

bool recording::write_line(json_ptr line, std::string *why) {
    // 15 digits: "ms" as the decimal it was computed as (0.012, not 0.012000000000000001).
    tools::malloc_ptr text(line ? json_dumps(line.get(), JSON_COMPACT | JSON_REAL_PRECISION(15)) : nullptr);
    if (!text) {
        *why = "out of memory";
        return false;
    }
    const std::string out = std::string(text.get()) + '\n';
    // A line that is not written whole is cut off again, so that the file
    // ends with its last whole line and a later run's first line is whole.
    struct stat st;
    off_t before = regular_ && fstat(fd_.get(), &st) == 0 ? st.st_size : -1;
    if (!write_all(fd_.get(), out.data(), out.size())) {
        int saved = errno;
        if (before >= 0)
            (void)!ftruncate(fd_.get(), before);
        *why = reason(saved);
        return false;
    }
    return true;
}

tools::fd_holder open_named_file(const char *path, std::string *why) {
    tools::fd_holder fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        *why = reason(errno);
        return fd;
    }
    struct stat st;
    errno = 0;
    if (fstat(fd.get(), &st) != 0 || (S_ISFIFO(st.st_mode) && !writer_came(fd.get())) || !blocking(fd.get())) {
        *why = errno ? reason(errno) : "no process writes to it (a FIFO without a writer)";
        fd.reset();
    }
    return fd;
}

bool read_named_file(const char *path, size_t limit, std::string *text, std::string *why) {
    tools::fd_holder fd = open_named_file(path, why);
    if (!fd)
        return false;
    text->clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = reason(errno);
            return false;
        }
        if (n == 0)
            return true;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > limit) {
            *why = "larger than " + std::to_string(limit >> 20) + " MiB";
            return false;
        }
    }
}

bool load_state_file(const char *path, device &dev, std::string *why) {
    std::string text;
    if (!read_named_file(path, max_state_file, &text, why))
        return false;
    json_error_t error;
    json_ptr state(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error));
    if (!state) {
        *why = "not JSON (line " + std::to_string(error.line) + ", column " + std::to_string(error.column) +
               "): " + error.text;
        return false;
    }
    return dev.load_state(state.get(), why);
}

bool can_write_state_file(const char *path, std::string *why) {
    if (!replaceable(path, why))
        return false;
    std::string probe = std::string(path) + ".XXXXXX";
    tools::fd_holder fd(mkostemp(&probe[0], O_CLOEXEC));
    if (!fd) {
        *why = reason(errno);
        return false;
    }
    fd.reset();
    unlink(probe.c_str());
    return true;
}

bool replace_file(const char *path, const std::string &text, mode_t mode, std::string *why) {
    std::string temporary = std::string(path) + ".XXXXXX";
    tools::fd_holder fd(mkostemp(&temporary[0], O_CLOEXEC)); // mode 0600
    if (!fd) {
        *why = reason(errno);
        return false;
    }
    bool ok = (mode == 0600 || fchmod(fd.get(), mode) == 0) && write_all(fd.get(), text.data(), text.size());
    int saved = errno;
    if (fd.close() != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temporary.c_str(), path) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        *why = reason(saved);
    }
    return ok;
}

bool dump_state_file(const char *path, const device &dev, std::string *why) {
    json_ptr state = dev.state();
    const size_t flags = JSON_INDENT(2) | JSON_REAL_PRECISION(15);
    tools::malloc_ptr text(state ? json_dumps(state.get(), flags) : nullptr);
    if (!text) {
        *why = "out of memory";
        return false;
    }
    const std::string out = std::string(text.get()) + '\n';
    // Checked again: the file may have changed since the start.
    if (!replaceable(path, why))
        return false;
    return replace_file(path, out, 0600, why);
}

} // namespace standin
