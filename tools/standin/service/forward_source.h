// Forwarding as an answer source: every call goes, unchanged, to the service
// on another bus (the device's), and the device's answer comes back
// unchanged. The device ties ownership to the connection that calls it, so
// each caller gets a connection of its own there, opened at its first call
// and closed when the bus says the caller left. Calls are sent without
// waiting for each other's answers: one caller's slow call holds up nobody,
// and each connection carries its caller's calls in the order they came.
#pragma once

#include "bus.h"
#include "holders.h"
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

struct forward_settings {
    tools::bus_kind kind = tools::bus_kind::session;
    const char *where = nullptr; // as tools::open_bus() takes it
    // Connections to the device's bus at once, one a caller; a caller beyond
    // them gets an error.
    unsigned long max_connections = default_forward_connections;
    // How long a call waits for the device's answer before it gets the
    // error the call ended with.
    uint64_t timeout_usec = default_forward_timeout_usec;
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
    // is there. exit_ok, or after saying why: exit_usage for the bus served,
    // exit_service_error when the bus cannot be opened or nobody owns the
    // name.
    int start(sd_bus *served);

    void answer(call c, completion done) override;
    void caller_left(const std::string &caller) override;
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

    static int on_reply(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);
    static int on_control_lost(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);
    static int on_caller_connection_lost(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);
    static int on_close_lost(sd_event_source *source, void *userdata);
    upstream *upstream_for(const std::string &caller, completion &done);
    response response_of(sd_bus_message *reply, upstream &up) const;
    void close(upstream_map::iterator at);
    void lost();

    forward_settings settings_;
    source_host &host_;
    tools::unflushed_bus_ptr control_; // the forwarder's own, kept to notice a lost bus
    tools::slot_ptr control_watch_;
    upstream_map upstreams_;           // by the caller's unique name
    std::list<forwarded> forwarded_;   // calls sent, not answered yet
    bool lost_ = false;
    bool stopped_ = false;
};

} // namespace standin
