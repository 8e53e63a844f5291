// The stand-in's device model and the answers to every operation. Knows
// nothing of the bus: the caller's unique name comes in, the reply text goes out.
#pragma once

#include "holders.h"
#include "operation_rows.h"

#include <jansson.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace standin {

struct link_config {
    std::string name;
    std::string address;
    int port = 5004;
    int channels = 2;
    bool enabled = false;
};

struct sender : link_config {};

struct sink_config {
    int latency_ms = 20;
    double gain_db = 0.0;
    bool muted = false;
};

struct receiver : link_config {
    sink_config sink;
};

struct clock_config {
    std::string source = "internal";
    int sample_rate = 48000;
    int ptp_domain = 0;
};

// The members of device information that callers cannot change:
// device-info.patch refuses them.
inline constexpr const char *read_only_info[] = {"model", "serial", "firmware"};

class device {
public:
    device();

    // Answers one call. `caller` is the sender's unique bus name (null when the
    // message has none); `request` is the call's string argument. *ok tells
    // whether the reply reports success.
    std::string answer(const operation &op, const char *caller, const char *request, bool *ok);

    const std::string &owner() const { return owner_; }
    // The owner's connection left the bus.
    void owner_left() { owner_.clear(); }

    // Starts watching a new owner; false when that is impossible (e.g. the
    // caller already left), which refuses the ownership.
    std::function<bool(const std::string &)> watch_owner;
    // Stops watching the owner that gave the device up.
    std::function<void()> unwatch_owner;

    // The whole device as a state file holds it (ownership is not state).
    json_ptr state() const;
    // Replaces the device by `state`, checked as the operations that set each
    // member check it; on a problem, leaves the device as it was and says
    // which member and why in *error.
    bool load_state(json_t *state, std::string *error);

    // The handlers, reached through operations[].handle.
#define STANDIN_HANDLER(id, name, interface, member, changes_state, forms, call, layer_call)       \
    json_ptr handle_##id(const char *caller, json_t *request);
    QUENDRA_OPERATIONS(STANDIN_HANDLER)
#undef STANDIN_HANDLER

private:
    json_ptr get_receivers(json_t *request);
    // Replaces the device information by `info` as a state file holds it:
    // the read-only members too, those left out keeping their values. The
    // error reply, or ok.
    json_ptr load_info(json_t *info);

    std::string owner_;
    std::map<std::string, sender> senders_;
    std::map<std::string, receiver> receivers_;
    std::vector<std::string> default_sources_;
    clock_config clock_;
    std::map<std::string, std::string> applications_; // name to version
    json_ptr info_;
};

} // namespace standin
