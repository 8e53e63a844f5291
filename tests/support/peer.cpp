#include "peer.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quendra_test {

namespace {
const char *or_empty(const char *s) { return s ? s : ""; }
} // namespace

bool TestPeer::start(const std::string &address) {
    stop();
    int r = open_connection(address, &bus_);
    // A fallback at "/" catches calls on every object path. From here on the first negative result
    // skips the remaining steps.
    if (r >= 0)
        r = sd_bus_add_fallback(bus_, nullptr, "/", on_call, this);
    // Without the queue flag this fails when another connection owns the name, instead of waiting
    // in line for it.
    if (r >= 0)
        r = sd_bus_request_name(bus_, service_name, 0);
    if (r < 0) {
        fprintf(stderr, "test peer: %s\n", strerror(-r));
        // Leaves bus_ null, so a later stop() has nothing to release.
        bus_ = sd_bus_flush_close_unref(bus_);
        return false;
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread(&TestPeer::run, this);
    return true;
}

void TestPeer::stop() {
    if (thread_.joinable()) {
        // An eventfd takes exactly eight bytes per write; the nonzero count makes it readable and
        // wakes poll() in run().
        uint64_t one = 1;
        (void)!write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) {
        close(stop_fd_);
        stop_fd_ = -1;
    }
    // Released by a call, the name is free once stop() returns: a caller that
    // calls next finds no owner, and a new service can own it at once.
    if (bus_)
        sd_bus_release_name(bus_, service_name);
    bus_ = sd_bus_flush_close_unref(bus_);
}

void TestPeer::run() {
    for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0)
            return;
        // More messages may already be read and queued inside sd-bus, where poll() on the socket
        // would not show them.
        if (r > 0)
            continue;
        struct pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                                {stop_fd_, POLLIN, 0}};
        // UINT64_MAX means sd-bus has no timeout pending, so poll() may sleep until there is
        // traffic; otherwise it wakes after 100 ms to let sd-bus check its timeouts.
        uint64_t usec = UINT64_MAX;
        sd_bus_get_timeout(bus_, &usec);
        if (poll(fds, 2, usec == UINT64_MAX ? -1 : 100) < 0)
            continue;
        if (fds[1].revents)
            return;
    }
}

void TestPeer::answer(const std::string &member, Answer a) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_[member] = std::move(a);
}

void TestPeer::reset() {
    std::lock_guard<std::mutex> guard(lock_);
    answers_.clear();
    received_.clear();
}

std::vector<Received> TestPeer::received() {
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

// Counts calls since the last reset(). A call is counted before its reply is sent, so true does
// not mean that the caller has its answer.
bool TestPeer::wait_for_calls(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                             [&] { return received_.size() >= n; });
}

int TestPeer::on_call(sd_bus_message *m, void *userdata, sd_bus_error *ret_error) {
    auto *self = static_cast<TestPeer *>(userdata);

    Received got;
    const char *interface = sd_bus_message_get_interface(m);
    got.has_interface = interface != nullptr;
    got.interface = or_empty(interface);
    got.member = or_empty(sd_bus_message_get_member(m));
    got.path = or_empty(sd_bus_message_get_path(m));
    got.destination = or_empty(sd_bus_message_get_destination(m));
    got.sender = or_empty(sd_bus_message_get_sender(m));
    got.signature = or_empty(sd_bus_message_get_signature(m, 1));
    const char *argument = nullptr;
    if (got.signature.rfind("s", 0) == 0 && sd_bus_message_read(m, "s", &argument) >= 0)
        got.argument = argument;

    Answer a;
    const std::string request = got.argument;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        auto it = self->answers_.find(got.member);
        if (it != self->answers_.end())
            a = it->second;
        self->received_.push_back(std::move(got));
    }
    self->changed_.notify_all();

    switch (a.kind) {
    case Answer::Text:
        return sd_bus_reply_method_return(m, "s", a.text.c_str());
    case Answer::Echo:
        return sd_bus_reply_method_return(m, "s", request.c_str());
    case Answer::NotAString:
        return sd_bus_reply_method_return(m, "u", 42u);
    case Answer::Empty:
        return sd_bus_reply_method_return(m, "");
    case Answer::TextThenMore:
        return sd_bus_reply_method_return(m, "sus", a.text.c_str(), 7u, "more");
    case Answer::Error:
        return sd_bus_reply_method_errorf(m, a.text.c_str(), "%s", a.message.c_str());
    case Answer::ErrorNameOnly: {
        sd_bus_error e = {a.text.c_str(), nullptr, 0};
        return sd_bus_reply_method_error(m, &e);
    }
    case Answer::Silent:
        return 1;
    }
    return sd_bus_error_set(ret_error, SD_BUS_ERROR_FAILED, "unknown answer");
}

} // namespace quendra_test
