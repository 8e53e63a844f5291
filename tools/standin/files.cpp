#include "files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace standin {

namespace {

// Far more than the largest state the device can hold (64 senders, 64
// receivers, 64 applications, 16 KiB of information).
constexpr size_t max_state_file = 1024 * 1024;

std::string reason(int error) { return strerror(error); }

} // namespace

json_ptr recording_line(const call &c, const outcome &o) {
    json_ptr line(json_pack("{s:o, s:s, s:s, s:s, s:s}", "sender",
                            c.caller.empty() ? json_null() : json_string(c.caller.c_str()), "operation",
                            c.op->name, "interface", c.op->interface, "member", c.op->member, "request",
                            c.request.c_str()));
    if (!line)
        return line;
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
        json_object_set_new(line.get(), "fault", json_string(o.fault_label()));
        break;
    }
    return line;
}

recording::~recording() {
    if (fd_ >= 0)
        close(fd_);
}

bool recording::open(const char *path, std::string *why) {
    fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd_ < 0) {
        *why = reason(errno);
        return false;
    }
    return true;
}

bool recording::write(const call &c, const outcome &o, std::string *why) {
    json_ptr line = recording_line(c, o);
    char *text = line ? json_dumps(line.get(), JSON_COMPACT) : nullptr;
    if (!text) {
        *why = "out of memory";
        return false;
    }
    std::string out = text;
    free(text);
    out += '\n';
    if (!write_all(fd_, out.data(), out.size())) {
        *why = reason(errno);
        return false;
    }
    return true;
}

bool load_state_file(const char *path, device &dev, std::string *why) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = reason(errno);
        return false;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = reason(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > max_state_file) {
            *why = "larger than 1 MiB";
            close(fd);
            return false;
        }
    }
    close(fd);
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
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) { // the dump could not take its place
        *why = reason(EISDIR);
        return false;
    }
    std::string probe = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&probe[0], O_CLOEXEC);
    if (fd < 0) {
        *why = reason(errno);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

bool dump_state_file(const char *path, const device &dev, std::string *why) {
    json_ptr state = dev.state();
    char *text = state ? json_dumps(state.get(), JSON_INDENT(2) | JSON_REAL_PRECISION(15)) : nullptr;
    if (!text) {
        *why = "out of memory";
        return false;
    }
    std::string out = text;
    free(text);
    out += '\n';
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&temporary[0], O_CLOEXEC); // mode 0600
    if (fd < 0) {
        *why = reason(errno);
        return false;
    }
    bool ok = write_all(fd, out.data(), out.size());
    int saved = errno;
    if (close(fd) != 0 && ok) {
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

} // namespace standin
