// Forwarding as an answer source: every call goes, unchanged, to the service
// on another bus (the device's), and the device's answer comes back
// unchanged. The device ties ownership to the connection that calls it, so
// each caller gets a connection of its own there, opened at its first call
// and closed when the bus says the caller left. Calls are sent without
// waiting for each other's answers: one caller's slow call holds up nobody,
// and each connection carries its caller's calls in the order they came.
//
// A call goes to the unique name that owns the service's name there, as the
// bus driver last said, and only that name's answer (or the driver's own
// error) is taken: on a bus that lets any client send a reply nobody asked
// for, a reply with the call's serial from anyone else is dropped. sd-bus
// matches replies by serial alone, so the forwarder matches them itself.
#pragma once

#include "bus.h"
#include "holders.h"
#include "notice.h"
#include "source.h"

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <string>

namespace standin {

constexpr unsigned long default_forward_connections = 64;
constexpr unsigned long max_forward_connections = 100000;
constexpr uint64_t default_forward_timeout_usec = 25 * 1000000ULL;

// What may wait for the device at once, so that callers cannot make the
// stand-in hold what they like: calls and the bytes of their requests, for
// one caller and in all. A call past a cap gets an error; one larger than a
// byte cap goes when nothing else waits.
struct forward_caps {
    size_t caller_calls = 1024;
    size_t caller_bytes = 4 * 1024 * 1024;
    size_t calls = 4096;
    size_t bytes = 16 * 1024 * 1024;
};

struct forward_settings {
    tools::bus_kind kind = tools::bus_kind::session;
    const char *where = nullptr; // as tools::open_bus() takes it
    // Connections to the device's bus at once, one a caller; a caller beyond
    // them gets an error.
    unsigned long max_connections = default_forward_connections;
    // How long a call waits for the device's answer before it gets the
    // error the call ended with.
    uint64_t timeout_usec = default_forward_timeout_usec;
    forward_caps caps;
    bool verbose = false; // a line when a caller's connection opens or closes
};

class forward_source : public answer_source {
public:
    // `host` outlives the source.
    forward_source(const forward_settings &settings, source_host &host);
    ~forward_source() override;
    forward_source(const forward_source &) = delete;
    forward_source &operator=(const forward_source &) = delete;

    // Opens the forwarder's own connection to the device's bus, attached to
    // the host's loop so that losing it is noticed, and checks that it is not
    // the bus `served` (the stand-in would call itself) and that the service
    // is there, whose owner it then follows. exit_ok, or after saying why: exit_usage for the bus served,
    // exit_service_error when the bus cannot be opened or nobody owns the
    // name.
    int start(sd_bus *served);

    void answer(call c, completion done) override;
    void caller_left(const std::string &caller) override;
    bool answers_after_caller_left() const override { return true; }
    void drop_pending() override;
    // Closes every connection to the device's bus, the forwarder's own too:
    // under --run once COMMAND has ended, so that the processes they run
    // (ssh) can end without the stand-in counting it as losing the bus.
    // Calls after it get an error.
    void stop();

private:
    struct upstream;
    struct forwarded;
    using upstream_map = std::map<std::string, std::unique_ptr<upstream>>;
    using forwarded_list = std::list<forwarded>;

    static int on_upstream_message(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);
    static int on_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);
    static int on_control_lost(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);
    static int on_close_later(sd_event_source *source, void *userdata);
    static int on_timeout(sd_event_source *source, uint64_t usec, void *userdata);
    int follow_owner();
    bool admitted(const call &c, completion &done);
    upstream *upstream_for(const std::string &caller, completion &done);
    void send(upstream &up, call &c, completion &done);
    void take_reply(upstream &up, sd_bus_message *m);
    void finish(forwarded_list::iterator f, response o);
    bool close_later(upstream &up);
    static void learn_name(upstream &up);
    void fail_waiting(upstream &up, const char *message);
    static response never_answered(const upstream &up, const char *message);
    void forget(forwarded_list::iterator f);
    void close(upstream_map::iterator at);
    void lost();

    forward_settings settings_;
    source_host &host_;
    tools::unflushed_bus_ptr control_; // the forwarder's own, kept to notice a lost bus
    tools::slot_ptr control_watch_;
    tools::slot_ptr owner_watch_;
    std::string device_;               // the unique name owning the service's name there; "" for none
    upstream_map upstreams_;           // by the caller's unique name
    forwarded_list forwarded_;         // calls sent, not answered yet, in the order sent
    size_t forwarded_bytes_ = 0;       // of their requests
    tools::event_source_ptr timeout_;  // for the first of forwarded_, whose deadline comes first
    notice refused_callers_, refused_calls_, forged_;
    bool lost_ = false;
    bool stopped_ = false;
};

} // namespace standin
