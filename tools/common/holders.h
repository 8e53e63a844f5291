// Holders for what the programs open: each releases its object when it goes
// out of scope, so that no error path frees anything by hand. Declaration
// order gives the release order (a slot before its bus, a bus before its
// event loop). Header only, and free of the C++ runtime: quendra-call links
// as C.
#pragma once

#include <jansson.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <stdio.h>
#include <unistd.h>

#include <memory>

namespace tools {

// A deleter that hands the pointer to `release` (any return value ignored).
template <auto release> struct releaser {
    template <typename T> void operator()(T *p) const noexcept { release(p); }
};

// A connection ends flushed and closed: what was queued still goes out.
using bus_ptr = std::unique_ptr<sd_bus, releaser<sd_bus_flush_close_unref>>;
// A connection dropped without a flush, which would wait without end for a
// bus that never became ready.
using unflushed_bus_ptr = std::unique_ptr<sd_bus, releaser<sd_bus_unref>>;
using message_ptr = std::unique_ptr<sd_bus_message, releaser<sd_bus_message_unref>>;
using slot_ptr = std::unique_ptr<sd_bus_slot, releaser<sd_bus_slot_unref>>;
using event_ptr = std::unique_ptr<sd_event, releaser<sd_event_unref>>;
using event_source_ptr = std::unique_ptr<sd_event_source, releaser<sd_event_source_unref>>;
// json_decref() is static inline: a deleter naming it as a template argument
// would give every class holding a json_ptr internal linkage.
struct json_releaser {
    void operator()(json_t *j) const noexcept { json_decref(j); }
};
using json_ptr = std::unique_ptr<json_t, json_releaser>;
// A FILE that is closed without a check: where a close can lose data (a
// file written), close it by hand through release() and check that.
using file_ptr = std::unique_ptr<FILE, releaser<fclose>>;
// Memory from malloc() (vasprintf(), json_dumps()).
using malloc_ptr = std::unique_ptr<char, releaser<free>>;

// The out-parameter form of a holder, for sd-bus's `sd_bus **ret`:
// `sd_bus_open(out(bus))` puts what the call returned into `bus` (null when
// it failed) once the call's statement ends.
template <typename Holder> class out_param {
public:
    explicit out_param(Holder &holder) noexcept : holder_(holder) {}
    out_param(const out_param &) = delete;
    out_param &operator=(const out_param &) = delete;
    ~out_param() { holder_.reset(raw_); }
    operator typename Holder::pointer *() noexcept { return &raw_; }

private:
    Holder &holder_;
    typename Holder::pointer raw_ = nullptr;
};

template <typename Holder> out_param<Holder> out(Holder &holder) noexcept {
    return out_param<Holder>(holder);
}

// A file descriptor, closed when the holder goes; -1 holds none.
class fd_holder {
public:
    fd_holder() noexcept = default;
    explicit fd_holder(int fd) noexcept : fd_(fd) {}
    fd_holder(fd_holder &&other) noexcept : fd_(other.release()) {}
    fd_holder &operator=(fd_holder &&other) noexcept {
        reset(other.release());
        return *this;
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    ~fd_holder() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Hands the descriptor on: the holder no longer closes it.
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now, for a caller that checks the close (a file written);
    // 0, or -1 with errno set. The holder is empty afterwards either way.
    int close() noexcept { return fd_ >= 0 ? ::close(release()) : 0; }

private:
    int fd_ = -1;
};

} // namespace tools
