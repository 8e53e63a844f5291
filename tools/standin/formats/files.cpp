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

tools::fd_holder open_to_append(const char *path, bool *created, std::string *why) {
    struct stat st;
    *created = stat(path, &st) != 0 && errno == ENOENT;
    // Not blocking: a FIFO without a reader fails with ENXIO instead of
    // waiting, and is tried again for a while.
    tools::fd_holder fd;
    for (int waited = 0;; waited += fifo_step_ms) {
        fd.reset(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
        if (fd || errno != ENXIO || waited >= fifo_wait_ms)
            break;
        sleep_ms(fifo_step_ms);
    }
    if (!fd) {
        *why = errno == ENXIO ? "no process reads from it (a FIFO without a reader)" : reason(errno);
        return fd;
    }
    if (!blocking(fd.get())) {
        *why = reason(errno);
        fd.reset();
    }
    return fd;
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
