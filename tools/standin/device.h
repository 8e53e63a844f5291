// The stand-in's device model and the answers to its sixteen methods. Knows
// nothing of the bus: the caller's unique name comes in, the reply text goes out.
#pragma once

#include <jansson.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace standin {

enum class Op {
    TakeOwnership,
    RemoveOwnership,
    GetDeviceInfo,
    PatchDeviceInfo,
    ClockSet,
    SendSet,
    SendGet,
    SendRemove,
    SendGetStatus,
    RecvSet,
    RecvSetDefaultSourcesPrio,
    RecvGet,
    RecvGetStatus,
    RecvGetSinkProperties,
    RecvRemove,
    ApplicationRegister,
};

struct Method {
    const char *interface;
    const char *member;
    Op op;
    bool changes; // refused to everyone but the owner while the device is owned
};

extern const Method methods[16];
const Method *find_method(const char *interface, const char *member);

struct JsonDeleter {
    void operator()(json_t *j) const { json_decref(j); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

struct Link {
    std::string name;
    std::string address;
    int port = 5004;
    int channels = 2;
    bool enabled = false;
};

struct Sender : Link {};

struct Sink {
    int latency_ms = 20;
    double gain_db = 0.0;
    bool muted = false;
};

struct Receiver : Link {
    Sink sink;
};

struct Clock {
    std::string source = "internal";
    int sample_rate = 48000;
    int ptp_domain = 0;
};

class Device {
public:
    Device();

    // Answers one call. `caller` is the sender's unique bus name (null when the
    // message has none); `request` is the call's string argument. *ok tells
    // whether the reply reports success.
    std::string answer(const Method &method, const char *caller, const char *request, bool *ok);

    const std::string &owner() const { return owner_; }
    // The owner's connection left the bus.
    void owner_left() { owner_.clear(); }

    // Starts watching a new owner; false when that is impossible (e.g. the
    // caller already left), which refuses the ownership.
    std::function<bool(const std::string &)> watch_owner;
    // Stops watching the owner that gave the device up.
    std::function<void()> unwatch_owner;

private:
    Json dispatch(Op op, const char *caller, json_t *request);
    Json take_ownership(const char *caller, json_t *request);
    Json remove_ownership(const char *caller, json_t *request);
    Json get_device_info(json_t *request);
    Json patch_device_info(json_t *request);
    Json set_clock(json_t *request);
    Json set_default_sources(json_t *request);
    Json register_application(json_t *request);
    Json get_receivers(json_t *request);

    std::string owner_;
    std::map<std::string, Sender> senders_;
    std::map<std::string, Receiver> receivers_;
    std::vector<std::string> default_sources_;
    Clock clock_;
    std::map<std::string, std::string> applications_; // name to version
    Json info_;
};

} // namespace standin
