#include "forward_source.h"

#include "common.h"

#include <jansson.h>
#include <string.h>

namespace standin {

namespace {

using tools::diagnostic;

constexpr const char *service_name = QUENDRA_SERVICE_NAME;
constexpr const char *object_path = QUENDRA_OBJECT_PATH;
constexpr const char *local_name = "org.freedesktop.DBus.Local";

const std::string too_many_callers = std::string(standin_error_namespace) + ".TooManyCallers";
const std::string upstream_lost = std::string(standin_error_namespace) + ".UpstreamLost";
const std::string cannot_forward = std::string(standin_error_namespace) + ".CannotForward";
const std::string not_a_string = std::string(standin_error_namespace) + ".NotAString";

// The bus's id, as the bus itself gives it; "" when it did not.
std::string bus_id(sd_bus *bus) {
    tools::message_ptr reply;
    const char *id = nullptr;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetId", nullptr, tools::out(reply), "");
    if (r >= 0)
        r = sd_bus_message_read(reply.get(), "s", &id);
    return r < 0 ? "" : id;
}

// The device's bus as a person named it, for diagnostics.
std::string described(const forward_settings &s) {
    switch (s.kind) {
    case tools::bus_kind::session:
        return "the session bus";
    case tools::bus_kind::system:
        return "the system bus";
    case tools::bus_kind::host:
        return std::string("the system bus of ") + s.where;
    case tools::bus_kind::machine:
        return std::string("the system bus of the container ") + s.where;
    case tools::bus_kind::address:
        break;
    }
    return std::string("the bus at ") + s.where;
}

// Whether `m` says that its connection is lost. sd-bus reports it as a
// signal from its own end of the connection, which no peer can send.
bool is_disconnected(sd_bus_message *m) {
    const char *sender = sd_bus_message_get_sender(m);
    return sender && strcmp(sender, local_name) == 0 && sd_bus_message_is_signal(m, local_name, "Disconnected");
}

} // namespace

// One caller's connection to the device's bus.
struct forward_source::upstream {
    forward_source *self;
    std::string caller;
    std::string name; // its unique name there, once the bus has given it
    tools::unflushed_bus_ptr bus;
    tools::slot_ptr watch;           // its Disconnected
    tools::event_source_ptr closing; // set once it is lost, to close it from the loop
};

// A call sent to the device, waiting for its answer.
struct forward_source::forwarded {
    forward_source *self;
    upstream *up;
    completion done;
    tools::slot_ptr slot;
    std::list<forwarded>::iterator at;
};

forward_source::forward_source(const forward_settings &settings, source_host &host)
    : settings_(settings), host_(host) {}

forward_source::~forward_source() { drop_pending(); }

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
    r = tools::name_has_owner(b, service_name);
    if (r <= 0) {
        if (r < 0)
            diagnostic("cannot ask %s who owns %s: %s", described(settings_).c_str(), service_name,
                       strerror(-r));
        else
            diagnostic("cannot forward to %s: nobody owns the name %s there", described(settings_).c_str(),
                       service_name);
        diagnostic("is the service, or quendra-standin, running there?");
        return tools::exit_service_error;
    }
    if ((r = sd_bus_attach_event(b, host_.event(), 0)) < 0 ||
        (r = sd_bus_add_filter(b, tools::out(control_watch_), on_control_lost, this)) < 0) {
        diagnostic("cannot watch the connection to %s: %s", described(settings_).c_str(), strerror(-r));
        return tools::exit_service_error;
    }
    return tools::exit_ok;
}

void forward_source::answer(call c, completion done) {
    if (lost_ || stopped_) {
        done(response::error(upstream_lost, lost_ ? "the stand-in lost its connection to the device's bus"
                                                 : "the stand-in forwards no more: its run has ended"));
        return;
    }
    upstream *up = upstream_for(c.caller, done);
    if (!up)
        return;
    tools::message_ptr m;
    int r = sd_bus_message_new_method_call(up->bus.get(), tools::out(m), service_name, object_path,
                                           c.op->interface, c.op->member);
    if (r >= 0)
        r = sd_bus_message_append(m.get(), "s", c.request.c_str());
    if (r >= 0) {
        forwarded_.push_back({this, up, std::move(done), nullptr, {}});
        forwarded &f = forwarded_.back();
        f.at = std::prev(forwarded_.end());
        r = sd_bus_call_async(up->bus.get(), tools::out(f.slot), m.get(), on_reply, &f, settings_.timeout_usec);
        if (r >= 0)
            return;
        done = std::move(f.done);
        forwarded_.pop_back();
    }
    diagnostic("cannot forward a call of %s: %s", c.caller.c_str(), strerror(-r));
    done(response::error(cannot_forward, std::string("the stand-in cannot forward the call: ") + strerror(-r)));
}

// The caller's connection to the device's bus, opened at its first call;
// null when there is none, after answering through `done`.
forward_source::upstream *forward_source::upstream_for(const std::string &caller, completion &done) {
    auto found = upstreams_.find(caller);
    if (found != upstreams_.end())
        return found->second.get();
    if (upstreams_.size() >= settings_.max_connections) {
        diagnostic("refused a call of %s: every connection to the device is taken (--forward-connections %lu)",
                   caller.c_str(), settings_.max_connections);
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
        r = sd_bus_add_filter(b, tools::out(up->watch), on_caller_connection_lost, up.get());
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

int forward_source::on_reply(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *f = static_cast<forwarded *>(userdata);
    forward_source *self = f->self;
    upstream &up = *f->up;
    completion done = std::move(f->done);
    response o = self->response_of(m, up);
    self->forwarded_.erase(f->at); // sd-bus holds the slot until this returns
    done(std::move(o));
    return 0;
}

// The device's answer as the caller gets it: the reply string or the D-Bus
// error as they came, or an error of the stand-in's for a reply that is not
// one string.
response forward_source::response_of(sd_bus_message *reply, upstream &up) const {
    // Asked only once the bus has answered Hello: before, sd-bus would wait.
    const char *unique = nullptr;
    if (up.name.empty() && sd_bus_is_ready(up.bus.get()) > 0 &&
        sd_bus_get_unique_name(up.bus.get(), &unique) >= 0)
        up.name = unique;
    response o;
    const char *text = nullptr;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error *e = sd_bus_message_get_error(reply);
        o = response::error(e->name, e->message ? e->message : "");
    } else if (sd_bus_message_has_signature(reply, "s") > 0 && sd_bus_message_read(reply, "s", &text) >= 0) {
        o = response::reply(text, !settings_.verbose || reports_success(text));
    } else {
        o = response::error(not_a_string, "the device's reply is not one string");
    }
    o.upstream_sender = up.name;
    return o;
}

void forward_source::caller_left(const std::string &caller) {
    auto found = upstreams_.find(caller);
    if (found == upstreams_.end())
        return;
    if (settings_.verbose)
        diagnostic("%s left: its connection to the device closes", caller.c_str());
    close(found);
}

// Closes a caller's connection, forgetting its calls not answered yet; the
// device sees the connection go, which ends its ownership if it had it. Which
// connection owns the device only the device knows: the host hears of every
// one that goes, by the name the device knew.
void forward_source::close(upstream_map::iterator at) {
    upstream *up = at->second.get();
    for (auto i = forwarded_.begin(); i != forwarded_.end();)
        i = i->up == up ? forwarded_.erase(i) : std::next(i);
    const std::string name = up->name;
    upstreams_.erase(at);
    if (!name.empty())
        host_.owner_left(name);
}

void forward_source::stop() {
    drop_pending();
    control_watch_.reset();
    control_.reset();
    stopped_ = true;
}

void forward_source::drop_pending() {
    forwarded_.clear();
    for (auto &up : upstreams_)
        host_.unwatch_caller(up.first);
    upstreams_.clear();
}

// The forwarder's own connection lost: the device's bus is gone. The calls
// waiting on it have had their error (sd-bus answers them before it reports
// the loss).
int forward_source::on_control_lost(sd_bus_message *m, void *userdata, sd_bus_error *) {
    if (is_disconnected(m))
        static_cast<forward_source *>(userdata)->lost();
    return 0;
}

// A caller's connection lost (its ssh ended, the bus dropped it): closed from
// the loop, outside its own processing.
int forward_source::on_caller_connection_lost(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *up = static_cast<upstream *>(userdata);
    if (is_disconnected(m) && !up->closing &&
        sd_event_add_defer(up->self->host_.event(), tools::out(up->closing), on_close_lost, up) < 0)
        up->self->lost(); // cannot tell it apart: as if the bus were gone
    return 0;
}

int forward_source::on_close_lost(sd_event_source *, void *userdata) {
    auto *up = static_cast<upstream *>(userdata);
    forward_source *self = up->self;
    auto found = self->upstreams_.find(up->caller);
    if (found == self->upstreams_.end() || found->second.get() != up || self->lost_)
        return 0;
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
