#include "forward_source.h"

#include "common.h"
#include "device_answer.h"
#include "device_bus.h"

#include <string.h>

namespace standin {

namespace {

using tools::diagnostic;

constexpr const char *service_name = QUENDRA_SERVICE_NAME;
constexpr const char *object_path = QUENDRA_OBJECT_PATH;
using dbus_names::driver;
using dbus_names::driver_path;
constexpr const char *no_reply = "org.freedesktop.DBus.Error.NoReply";

const std::string too_many_callers = std::string(standin_error_namespace) + ".TooManyCallers";
const std::string too_many_calls = std::string(standin_error_namespace) + ".TooManyCalls";
const std::string upstream_lost = std::string(standin_error_namespace) + ".UpstreamLost";
const std::string cannot_forward = std::string(standin_error_namespace) + ".CannotForward";

std::string described(const forward_settings &s) { return standin::described(s.kind, s.where); }

std::string mib(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

} // namespace

// One caller's connection to the device's bus.
struct forward_source::upstream {
    forward_source *self;
    std::string caller;
    std::string name; // its unique name there, once the bus has given it
    tools::unflushed_bus_ptr bus;
    tools::slot_ptr watch;           // its replies and its Disconnected
    tools::event_source_ptr closing; // set to close it from the loop: lost, or its last call answered
    bool caller_gone = false;        // its caller left; it closes once its calls are answered
    std::map<uint64_t, forwarded_list::iterator> waiting; // its calls, by the serial they went with
    size_t bytes = 0;                                      // of their requests
};

// A call sent to the device, waiting for its answer.
struct forward_source::forwarded {
    upstream *up;
    uint64_t serial;
    std::string device;     // the unique name it went to, the one that may answer; "" for none
    uint64_t deadline_usec; // CLOCK_MONOTONIC
    size_t bytes;           // of its request
    completion done;
};

forward_source::forward_source(const forward_settings &settings, source_host &host)
    : settings_(settings), host_(host),
      refused_callers_(host.event(),
                       "call refused: every connection to the device is taken (--forward-connections " +
                           std::to_string(settings.max_connections) + ")",
                       "calls refused: every connection to the device is taken (--forward-connections " +
                           std::to_string(settings.max_connections) + ")"),
      refused_calls_(host.event(), "call refused: the stand-in holds as many calls waiting for the device as it may",
                     "calls refused: the stand-in holds as many calls waiting for the device as it may"),
      forged_(host.event(), "reply dropped that did not come from the device",
              "replies dropped that did not come from the device") {}

forward_source::~forward_source() {
    drop_pending();
    refused_callers_.flush();
    refused_calls_.flush();
    forged_.flush();
}

int forward_source::start(sd_bus *served) {
    sd_bus *b = nullptr;
    int r = tools::open_bus(settings_.kind, settings_.where, &b, settings_.timeout_usec);
    if (r < 0) {
        tools::connect_failure(settings_.kind, settings_.where, r, "forward-");
        return tools::exit_service_error;
    }
    control_.reset(b);
    const std::string served_id = bus_id(served), upstream_id = bus_id(b);
    if (served_id.empty() || upstream_id.empty()) {
        diagnostic("cannot ask %s for its id", served_id.empty() ? "the bus served" : described(settings_).c_str());
        return tools::exit_service_error;
    }
    if (served_id == upstream_id)
        return tools::usage_error("%s is the bus the stand-in serves: it would forward to itself",
                                  described(settings_).c_str());
    r = follow_owner();
    if (r != tools::exit_ok)
        return r;
    if ((r = sd_bus_attach_event(b, host_.event(), 0)) < 0 ||
        (r = sd_bus_add_filter(b, tools::out(control_watch_), on_control_lost, this)) < 0 ||
        (r = sd_event_add_time(host_.event(), tools::out(timeout_), CLOCK_MONOTONIC, 0, 1000, on_timeout, this)) <
            0 ||
        (r = sd_event_source_set_enabled(timeout_.get(), SD_EVENT_OFF)) < 0) {
        diagnostic("cannot watch the connection to %s: %s", described(settings_).c_str(), strerror(-r));
        return tools::exit_service_error;
    }
    return tools::exit_ok;
}

// Learns who owns the service's name on the device's bus and follows its
// changes there, as the bus driver reports them. exit_ok, or after saying
// why, exit_service_error.
int forward_source::follow_owner() {
    sd_bus *b = control_.get();
    const std::string rule = std::string("type='signal',sender='") + driver + "',path='" + driver_path +
                             "',interface='" + driver + "',member='NameOwnerChanged',arg0='" +
                             service_name + "'";
    // Asked only once the match is in place, so that no change is missed.
    int r = sd_bus_add_match(b, tools::out(owner_watch_), rule.c_str(), on_owner_changed, this);
    if (r >= 0)
        r = name_owner(b, service_name, &device_);
    if (r > 0)
        return tools::exit_ok;
    if (r < 0)
        diagnostic("cannot ask %s who owns %s: %s", described(settings_).c_str(), service_name, strerror(-r));
    else
        diagnostic("cannot forward to %s: nobody owns the name %s there", described(settings_).c_str(),
                   service_name);
    diagnostic("is the service, or quendra-standin, running there?");
    return tools::exit_service_error;
}

void forward_source::answer(call c, completion done) {
    if (lost_ || stopped_) {
        done(response::error(upstream_lost, lost_ ? "the stand-in lost its connection to the device's bus"
                                                 : "the stand-in forwards no more: its run has ended"));
        return;
    }
    if (!admitted(c, done))
        return;
    upstream *up = upstream_for(c.caller, done);
    if (up)
        send(*up, c, done);
}

// Whether the call may wait for the device besides those waiting already;
// when not, it is answered through `done`. A call larger than a byte cap
// goes when nothing else waits.
bool forward_source::admitted(const call &c, completion &done) {
    const forward_caps &caps = settings_.caps;
    auto found = upstreams_.find(c.caller);
    const upstream *up = found == upstreams_.end() ? nullptr : found->second.get();
    const size_t caller_calls = up ? up->waiting.size() : 0, caller_bytes = up ? up->bytes : 0;
    const size_t bytes = c.request.size();
    const struct {
        bool reached;
        const char *held; // what the stand-in holds as much of as it may
        std::string cap;
    } caps_of[] = {
        {caller_calls >= caps.caller_calls, "of this caller's calls", std::to_string(caps.caller_calls)},
        {caller_calls > 0 && caller_bytes + bytes > caps.caller_bytes, "bytes of this caller's requests",
         mib(caps.caller_bytes)},
        {forwarded_.size() >= caps.calls, "calls", std::to_string(caps.calls)},
        {!forwarded_.empty() && forwarded_bytes_ + bytes > caps.bytes, "bytes of requests", mib(caps.bytes)},
    };
    for (const auto &cap : caps_of) {
        if (!cap.reached)
            continue;
        const std::string held = std::string("as many ") + cap.held + " waiting for the device as it may (" +
                                 cap.cap + ")";
        refused_calls_.happened("refused a call of " + c.caller + ": the stand-in holds " + held);
        done(response::error(too_many_calls, "the stand-in holds " + held + ": try again once some are answered"));
        return false;
    }
    return true;
}

// The caller's connection to the device's bus, opened at its first call;
// null when there is none, after answering through `done`.
forward_source::upstream *forward_source::upstream_for(const std::string &caller, completion &done) {
    auto found = upstreams_.find(caller);
    if (found != upstreams_.end())
        return found->second.get();
    if (upstreams_.size() >= settings_.max_connections) {
        refused_callers_.happened("refused a call of " + caller +
                                  ": every connection to the device is taken (--forward-connections " +
                                  std::to_string(settings_.max_connections) + ")");
        done(response::error(too_many_callers, "the stand-in has as many connections to the device as it may open (" +
                                                  std::to_string(settings_.max_connections) +
                                                  "): try again once another caller has left"));
        return nullptr;
    }
    // Its connection lives as long as the caller: the bus says when it leaves.
    if (!host_.watch_caller(caller)) {
        done(response::error(cannot_forward, "the stand-in forwards only for callers it can see on its bus"));
        return nullptr;
    }
    auto up = std::make_unique<upstream>();
    up->self = this;
    up->caller = caller;
    sd_bus *b = nullptr;
    int r = tools::start_bus(settings_.kind, settings_.where, &b);
    if (r >= 0) {
        up->bus.reset(b);
        r = sd_bus_attach_event(b, host_.event(), 0);
    }
    if (r >= 0)
        r = sd_bus_add_filter(b, tools::out(up->watch), on_upstream_message, up.get());
    if (r < 0) {
        host_.unwatch_caller(caller);
        diagnostic("cannot open a connection to %s for %s: %s", described(settings_).c_str(), caller.c_str(),
                   strerror(-r));
        done(response::error(cannot_forward,
                            std::string("the stand-in cannot connect to the device's bus: ") + strerror(-r)));
        return nullptr;
    }
    if (settings_.verbose)
        diagnostic("%s calls through a connection of its own", caller.c_str());
    return upstreams_.emplace(caller, std::move(up)).first->second.get();
}

// Sends the call to the device's owner by its unique name, so that no other
// connection gets it; with no owner known, to the service's name, where the
// bus answers that nobody has it.
void forward_source::send(upstream &up, call &c, completion &done) {
    // Nobody, as far as the signals said: the bus's word now, in case the
    // device has just come and its signal is still on the way.
    if (device_.empty())
        name_owner(control_.get(), service_name, &device_);
    tools::message_ptr m;
    const char *to = device_.empty() ? service_name : device_.c_str();
    int r = sd_bus_message_new_method_call(up.bus.get(), tools::out(m), to, object_path, c.op->interface,
                                           c.op->member);
    if (r >= 0)
        r = sd_bus_message_append(m.get(), "s", c.request.c_str());
    uint64_t serial = 0;
    if (r >= 0)
        r = sd_bus_send(up.bus.get(), m.get(), &serial);
    if (r < 0) {
        diagnostic("cannot forward a call of %s: %s", c.caller.c_str(), strerror(-r));
        done(response::error(cannot_forward, std::string("the stand-in cannot forward the call: ") + strerror(-r)));
        return;
    }
    uint64_t now = 0;
    sd_event_now(host_.event(), CLOCK_MONOTONIC, &now);
    const size_t bytes = c.request.size();
    // One time-out for every call: the first sent is the first due.
    forwarded_.push_back({&up, serial, device_, now + settings_.timeout_usec, bytes, std::move(done)});
    up.waiting.emplace(serial, std::prev(forwarded_.end()));
    up.bytes += bytes;
    forwarded_bytes_ += bytes;
    int enabled = SD_EVENT_OFF;
    if (sd_event_source_get_enabled(timeout_.get(), &enabled) >= 0 && enabled == SD_EVENT_OFF) {
        sd_event_source_set_time(timeout_.get(), forwarded_.front().deadline_usec);
        sd_event_source_set_enabled(timeout_.get(), SD_EVENT_ONESHOT);
    }
}

// Every message of a caller's connection to the device comes here first:
// the answers to its calls, and the loss of the connection.
int forward_source::on_upstream_message(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *up = static_cast<upstream *>(userdata);
    uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) >= 0 &&
        (type == SD_BUS_MESSAGE_METHOD_RETURN || type == SD_BUS_MESSAGE_METHOD_ERROR)) {
        up->self->take_reply(*up, m);
        return 1;
    }
    // A connection lost: its calls get the error sd-bus gives them, and it is
    // closed from the loop, outside its own processing.
    if (is_disconnected(m)) {
        forward_source *self = up->self;
        self->fail_waiting(*up, "Connection terminated");
        if (!self->close_later(*up))
            self->lost(); // cannot tell it apart: as if the bus were gone
    }
    return 0;
}

// A reply or an error for one of the connection's calls: taken from the
// connection the call went to and from the bus driver (which answers for a
// device that left or a call it refused), dropped from anyone else.
void forward_source::take_reply(upstream &up, sd_bus_message *m) {
    uint64_t serial = 0;
    if (sd_bus_message_get_reply_cookie(m, &serial) < 0)
        return;
    auto found = up.waiting.find(serial);
    if (found == up.waiting.end())
        return;
    const forwarded_list::iterator f = found->second;
    const char *sender = sd_bus_message_get_sender(m);
    if (!is_from_driver(m) && (f->device.empty() || !sender || f->device != sender)) {
        const std::string went =
            f->device.empty() ? std::string("nobody owned ") + service_name + " there when the call went"
                              : "the call went to " + f->device + ", the owner of " + service_name + " there";
        forged_.happened("dropped a reply to a call of " + up.caller + " from " +
                         (sender ? sender : "a connection without a name") + " on " + described(settings_) + ": " +
                         went);
        return;
    }
    learn_name(up);
    response o = device_answer(m, up.caller, settings_.verbose);
    o.upstream_sender = up.name;
    finish(f, std::move(o));
}

// The connection's unique name, asked only once the bus has answered Hello:
// before, sd-bus would wait.
void forward_source::learn_name(upstream &up) {
    const char *unique = nullptr;
    if (up.name.empty() && sd_bus_is_ready(up.bus.get()) > 0 && sd_bus_get_unique_name(up.bus.get(), &unique) >= 0)
        up.name = unique;
}

// Answers a waiting call, forgotten first: the completion may send, record
// and log.
void forward_source::finish(forwarded_list::iterator f, response o) {
    completion done = std::move(f->done);
    upstream &up = *f->up;
    forget(f);
    if (up.caller_gone && up.waiting.empty() && !close_later(up))
        diagnostic("cannot close the connection to %s of %s, who left", described(settings_).c_str(),
                   up.caller.c_str());
    done(std::move(o));
}

// Closes `up` from the loop, outside the processing of its own messages.
bool forward_source::close_later(upstream &up) {
    return up.closing || sd_event_add_defer(host_.event(), tools::out(up.closing), on_close_later, &up) >= 0;
}

void forward_source::forget(forwarded_list::iterator f) {
    f->up->waiting.erase(f->serial);
    f->up->bytes -= f->bytes;
    forwarded_bytes_ -= f->bytes;
    forwarded_.erase(f);
}

void forward_source::fail_waiting(upstream &up, const char *message) {
    while (!up.waiting.empty())
        finish(up.waiting.begin()->second, never_answered(up, message));
}

// What a call the device never answered gets: the error sd-bus ends such a
// call with (`message` its text), or nothing when its caller has left, which
// the service records as a call never answered.
response forward_source::never_answered(const upstream &up, const char *message) {
    return up.caller_gone ? response::of(response_kind::no_reply) : response::error(no_reply, message);
}

// The calls the device has not answered within the forwarding's time-out get
// the error sd-bus ends such calls with.
int forward_source::on_timeout(sd_event_source *source, uint64_t now, void *userdata) {
    auto *self = static_cast<forward_source *>(userdata);
    while (!self->forwarded_.empty() && self->forwarded_.front().deadline_usec <= now) {
        const forwarded_list::iterator f = self->forwarded_.begin();
        self->finish(f, never_answered(*f->up, "Method call timed out"));
    }
    if (!self->forwarded_.empty()) {
        sd_event_source_set_time(source, self->forwarded_.front().deadline_usec);
        sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
    }
    return 0;
}

// The driver's word on who owns the service's name; a NameOwnerChanged any
// client can send straight to the forwarder is not believed.
int forward_source::on_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *self = static_cast<forward_source *>(userdata);
    const char *path = sd_bus_message_get_path(m);
    if (!is_from_driver(m) || !path || strcmp(path, driver_path) != 0 ||
        !sd_bus_message_is_signal(m, driver, "NameOwnerChanged"))
        return 0;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && strcmp(name, service_name) == 0)
        self->device_ = new_owner;
    return 0;
}

// The device runs the calls it has of a caller that left: the forwarder
// still waits for their answers, for the record, and closes the caller's
// connection once the last has come or timed out.
void forward_source::caller_left(const std::string &caller) {
    auto found = upstreams_.find(caller);
    if (found == upstreams_.end())
        return;
    upstream &up = *found->second;
    if (settings_.verbose)
        diagnostic("%s left: its connection to the device closes%s", caller.c_str(),
                   up.waiting.empty() ? "" : " once the device has answered its calls");
    if (up.waiting.empty())
        close(found);
    else
        up.caller_gone = true;
}

// Closes a caller's connection, forgetting its calls not answered yet; the
// device sees the connection go, which ends its ownership if it had it. Which
// connection owns the device only the device knows: the host hears of every
// one that goes, by the name the device knew.
void forward_source::close(upstream_map::iterator at) {
    upstream *up = at->second.get();
    learn_name(*up);
    while (!up->waiting.empty())
        forget(up->waiting.begin()->second);
    const std::string name = up->name;
    upstreams_.erase(at);
    if (!name.empty())
        host_.owner_left(name);
}

void forward_source::stop() {
    drop_pending();
    owner_watch_.reset();
    control_watch_.reset();
    control_.reset();
    stopped_ = true;
}

void forward_source::drop_pending() {
    forwarded_.clear();
    forwarded_bytes_ = 0;
    for (auto &up : upstreams_)
        host_.unwatch_caller(up.first);
    upstreams_.clear();
}

// The forwarder's own connection lost: the device's bus is gone. The calls
// waiting on it have had their error (each connection reports its loss, and
// answers its calls, before this one is noticed).
int forward_source::on_control_lost(sd_bus_message *m, void *userdata, sd_bus_error *) {
    if (is_disconnected(m))
        static_cast<forward_source *>(userdata)->lost();
    return 0;
}

int forward_source::on_close_later(sd_event_source *, void *userdata) {
    auto *up = static_cast<upstream *>(userdata);
    forward_source *self = up->self;
    auto found = self->upstreams_.find(up->caller);
    if (found == self->upstreams_.end() || found->second.get() != up || self->lost_)
        return 0;
    // Its caller left before: the last of its calls is answered.
    if (up->caller_gone) {
        self->close(found);
        return 0;
    }
    // The whole bus, when the forwarder's own connection cannot reach it either.
    if (sd_bus_is_open(self->control_.get()) <= 0 || bus_id(self->control_.get()).empty()) {
        self->lost();
        return 0;
    }
    diagnostic("lost the connection to %s that carried the calls of %s: its next call opens another",
               described(self->settings_).c_str(), up->caller.c_str());
    self->host_.unwatch_caller(up->caller);
    self->close(found);
    return 0;
}

void forward_source::lost() {
    if (lost_)
        return;
    lost_ = true;
    diagnostic("lost the connection to %s", described(settings_).c_str());
    host_.source_failed();
}

} // namespace standin
