#include "service.h"

#include "clock.h"
#include "dbus_string.h"
#include "run.h"

#include <pwd.h>
#include <string.h>

#include <vector>

namespace standin {

namespace {

using tools::diagnostic;

constexpr const char *service_name = QUENDRA_SERVICE_NAME;
constexpr const char *object_path = QUENDRA_OBJECT_PATH;
using dbus_names::local_interface;

// Builds the message that the response sends in answer to `m`: sd-bus checks
// its text here, before anything is recorded or sent. Null, and 0, when the
// response sends nothing (or the caller asked for no reply).
int build_answer(sd_bus_message *m, const response &o, message_ptr *ret) {
    if (!sd_bus_message_get_expect_reply(m))
        return 0;
    const response_kind_row &row = kind_row(o.kind);
    if (!row.build)
        return 0;
    sd_bus_message *answer = nullptr;
    int r = row.build(m, o, &answer);
    message_ptr held(answer);
    if (r < 0)
        return r;
    *ret = std::move(held);
    return 0;
}

// What the caller gets in place of an answer that could not be built: an
// error that says why, which the recording then holds, as it was sent.
response unsendable(const response &o, int r) {
    const std::string &text = o.text;
    tools::string_fault fault = tools::find_unsendable(text.data(), text.size());
    std::string why;
    if (fault.kind != tools::string_fault::none) {
        char described[64];
        why = std::string("it holds ") + tools::describe(fault, described, sizeof described) +
              " at byte offset " + std::to_string(fault.offset);
    } else {
        why = strerror(-r);
    }
    return response::error("org.freedesktop.DBus.Error.Failed", "the stand-in could not send its answer: " + why);
}

// One vtable per interface, in the table's order, built from its rows. They
// describe the methods (introspection, the signature check); on_call, as a
// filter, has answered every call before a vtable would.
struct interface_vtable {
    const char *name;
    std::vector<sd_bus_vtable> vtable;
};

std::vector<interface_vtable> build_vtables(sd_bus_message_handler_t handler) {
    std::vector<interface_vtable> interfaces;
    for (size_t i = 0; i < operation_count; i++) {
        const operation &op = operations[i];
        interface_vtable *found = nullptr;
        for (interface_vtable &v : interfaces)
            if (strcmp(v.name, op.interface) == 0)
                found = &v;
        if (!found) {
            interfaces.push_back({op.interface, {SD_BUS_VTABLE_START(0)}});
            found = &interfaces.back();
        }
        found->vtable.push_back(SD_BUS_METHOD_WITH_NAMES(op.member, "s", SD_BUS_PARAM(request), "s",
                                                         SD_BUS_PARAM(reply), handler,
                                                         SD_BUS_VTABLE_UNPRIVILEGED));
    }
    for (interface_vtable &v : interfaces)
        v.vtable.push_back(SD_BUS_VTABLE_END);
    return interfaces;
}

// sd-bus keeps pointers into the vtables for as long as the object is
// served: they live as long as the program.
const std::vector<interface_vtable> &vtables(sd_bus_message_handler_t handler) {
    static const std::vector<interface_vtable> built = build_vtables(handler);
    return built;
}

// Errors that say the connection is lost, which the run or the loop says once.
bool is_disconnection(int r) { return r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE; }

bool fail(const char *what, int r) {
    diagnostic("%s: %s", what, strerror(-r));
    return false;
}

} // namespace

service::service(service_settings settings) : settings_(std::move(settings)) {}

service::~service() = default;

bool service::watch_signals(sd_event_signal_handler_t handler, void *userdata) {
    int r = sd_event_new(tools::out(event_));
    if (r < 0)
        return fail("cannot create the event loop", r);
    if ((r = sd_event_add_signal(event_.get(), nullptr, SIGTERM, handler, userdata)) < 0 ||
        (r = sd_event_add_signal(event_.get(), nullptr, SIGINT, handler, userdata)) < 0)
        return fail("cannot watch signals", r);
    return true;
}

bool service::connect(tools::bus_kind kind, const char *where) {
    kind_ = kind;
    has_where_ = where != nullptr;
    where_ = where ? where : "";
    int r = tools::open_bus(kind, where, tools::out(bus_));
    if (r < 0) {
        tools::connect_failure(kind, where, r);
        return false;
    }
    return true;
}

bool service::serve(answer_source &source) {
    source_ = &source;
    sd_bus *b = bus_.get();
    int r = sd_bus_add_filter(b, nullptr, on_call, this);
    for (const interface_vtable &v : vtables(on_call)) {
        if (r < 0)
            break;
        r = sd_bus_add_object_vtable(b, nullptr, object_path, v.name, v.vtable.data(), this);
    }
    if (r < 0)
        return fail("cannot serve the object", r);
    r = sd_bus_request_name(b, service_name, 0);
    if (r == -EEXIST) {
        diagnostic("the name %s is already owned on this bus", service_name);
        return false;
    }
    if (r == -EACCES) { // the bus's AccessDenied
        char user[160];
        tools::connection_user(b, true, user, sizeof user);
        diagnostic("the bus's security policy forbids %s to own the name %s", user, service_name);
        const struct passwd *entry = getpwuid(getuid());
        diagnostic("a policy must allow it: <policy user=\"%s\"><allow own=\"%s\"/></policy> "
                   "(a system bus's policy lives in /etc/dbus-1/system.d/)",
                   entry ? entry->pw_name : "USER", service_name);
        return false;
    }
    if (r < 0) {
        diagnostic("cannot own the name %s: %s", service_name, strerror(-r));
        return false;
    }
    // A lost connection ends the loop with EXIT_FAILURE; under --run, COMMAND goes on.
    if ((r = sd_bus_set_exit_on_disconnect(b, !settings_.under_run)) < 0 ||
        (r = sd_bus_attach_event(b, event_.get(), 0)) < 0)
        return fail("cannot attach the bus to the event loop", r);
    return true;
}

int service::loop() {
    int r = sd_event_loop(event_.get());
    drop_pending();
    if (ending_ >= 0)
        return ending_;
    if (r == 0)
        return source_failed_ || dropped_ ? tools::exit_service_error : tools::exit_ok;
    if (r > 0)
        diagnostic("lost the connection to the bus");
    else
        fail("event loop failed", r);
    return tools::exit_service_error;
}

// The one dispatch: every call of one of the operations comes here and goes
// on to the answer source. It runs as a filter of the connection, ahead of
// the vtables: sd-bus holds a reply to a vtable method to the signature the
// vtable declares, which the not-string fault must break. Everything else
// (introspection, a wrong signature, an unknown member, a call without an
// interface) falls through to the vtables and is answered as they alone
// answer it; an object callback would turn "unknown object" into "unknown
// method" for a call without an interface.
int service::on_call(sd_bus_message *m, void *userdata, sd_bus_error *) {
    // Under --run the loop goes on when the bus drops the service (the run
    // says so); the run has failed all the same. sd-bus alone sends this.
    const char *sender = sd_bus_message_get_sender(m);
    if (sender && strcmp(sender, local_interface) == 0 && sd_bus_message_is_signal(m, local_interface, "Disconnected")) {
        static_cast<service *>(userdata)->dropped_ = true;
        return 0;
    }
    const char *path = sd_bus_message_get_path(m);
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr) || !path || strcmp(path, object_path) != 0)
        return 0;
    return static_cast<service *>(userdata)->take_call(m);
}

// A method handler returns 1 for a call it leaves unanswered: 0 would make
// sd-bus answer "unknown method", and an error would make it close the
// connection without a word.
int service::take_call(sd_bus_message *m) {
    const operation *op = find_operation(sd_bus_message_get_interface(m), sd_bus_message_get_member(m));
    if (!op || sd_bus_message_has_signature(m, "s") <= 0)
        return 0;
    if (ending_ >= 0 || left_) // ended by a fault: as if it were gone already
        return 1;
    const char *request = nullptr;
    if (sd_bus_message_read(m, "s", &request) < 0)
        return 0;
    const char *sender = sd_bus_message_get_sender(m);
    // The clock itself, not the loop's time of this iteration: "ms" is the
    // time the answer took.
    call c{op, sender ? sender : "", request, tools::monotonic_usec()};
    const uint64_t id = ++last_id_;
    c.id = id;
    pending_.emplace(id, pending{message_ptr(sd_bus_message_ref(m)), c});
    answering_ = id;
    const std::string caller = c.caller;
    source_->answer(std::move(c), [this, id](response o) { complete(id, std::move(o)); });
    answering_ = 0;
    // A call left for later is forgotten when its caller leaves first,
    // and at once when it has left already.
    auto waiting = pending_.find(id);
    if (waiting != pending_.end() && !caller.empty() &&
        !(waiting->second.watched = watch_caller(caller)) && tools::name_has_owner(bus_.get(), caller.c_str()) == 0)
        caller_gone(caller);
    return 1;
}

void service::complete(uint64_t id, response o) {
    auto found = pending_.find(id);
    if (found == pending_.end())
        return;
    pending p = std::move(found->second);
    pending_.erase(found);
    if (p.watched)
        unwatch_caller(p.c.caller);
    // No answer for a call of a caller that left: the device never answered
    // it, or a delay dropped it.
    if (p.caller_gone && o.kind == response_kind::no_reply) {
        record_unanswered(p, "caller-gone");
        return;
    }
    // The recording says what is sent: an answer sd-bus refuses to build is
    // replaced by the error the caller gets instead. One whose caller has
    // left is recorded as the source gave it, and sent to nobody.
    message_ptr answer;
    int r = 0;
    o.caller_gone = p.caller_gone;
    if (!p.caller_gone && (r = build_answer(p.message.get(), o, &answer)) < 0) {
        o = unsendable(o, r);
        r = build_answer(p.message.get(), o, &answer);
    }
    if (!p.from_recording && !record(p.c, o))
        return;
    log(p.c, o);
    if (r >= 0 && answer)
        r = sd_bus_send(nullptr, answer.get(), nullptr);
    if (r < 0 && !is_disconnection(r))
        diagnostic("cannot send %s reply: %s", id == answering_ ? "a" : "a delayed", strerror(-r));
    if (o.kind == response_kind::exit)
        exit_fault_happened();
    else if (o.kind == response_kind::restart)
        leave_for(o.pause_usec);
}

// Writes the call's line when there is a recording; a recording that lost a
// line ends the service, since a test would believe the call never came.
bool service::record(const call &c, const response &o) {
    if (!settings_.record)
        return true;
    std::string why;
    if (!record_lost_ && settings_.record->write(c, o, tools::monotonic_usec() - c.arrived_usec, &why))
        return true;
    if (!record_lost_)
        diagnostic("cannot write the recording %s: %s", settings_.record_path, why.c_str());
    record_lost_ = true;
    end(tools::exit_service_error);
    return false;
}

// The line of a call that will never be answered, so that the recording
// misses no call.
void service::record_unanswered(const pending &p, const char *reason) {
    if (!settings_.record || record_lost_ || p.from_recording)
        return;
    std::string why;
    if (settings_.record->write_unanswered(p.c, reason, tools::monotonic_usec() - p.c.arrived_usec, &why))
        return;
    diagnostic("cannot write the recording %s: %s", settings_.record_path, why.c_str());
    record_lost_ = true;
    end(tools::exit_service_error);
}

// The calls still waiting when the service ends or leaves the bus.
void service::end_unanswered() {
    for (const auto &p : pending_)
        record_unanswered(p.second, "ended");
}

void service::owner_left(const std::string &name) {
    if (!settings_.record || record_lost_)
        return;
    std::string why;
    if (settings_.record->write_left(name, &why))
        return;
    diagnostic("cannot write the recording %s: %s", settings_.record_path, why.c_str());
    record_lost_ = true;
    end(tools::exit_service_error);
}

void service::log(const call &c, const response &o) const {
    if (!settings_.verbose)
        return;
    // A D-Bus error carries its name; the device's own refusal ("error") never
    // its text, which may repeat the request.
    std::string what;
    if (o.fault)
        what = std::string("fault ") + o.fault;
    else if (o.kind == response_kind::reply)
        what = o.ok ? "ok" : "error";
    else if (o.kind == response_kind::error)
        what = "D-Bus error";
    else if (o.kind == response_kind::message)
        what = "reply of signature \"" + o.signature + "\"";
    else
        what = kind_row(o.kind).label;
    if (o.kind == response_kind::error)
        what += " " + o.name;
    if (o.delayed_ms >= 0)
        what += " (delayed " + std::to_string(o.delayed_ms) + " ms by a fault)";
    if (o.caller_gone)
        what += ", after its caller had left";
    diagnostic("%s from %s: %s", c.op->name, c.caller.empty() ? "?" : c.caller.c_str(), what.c_str());
}

void service::exit_fault_happened() {
    if (!settings_.under_run) {
        end(exit_fault);
        return;
    }
    // Under --run the service leaves as a crash would; COMMAND and the bus go on.
    left_ = true;
    drop_pending();
    if (settings_.left_bus)
        settings_.left_bus();
    command_run::leave_bus(bus_.get());
}

// A restart fault: the service leaves the bus as a crash would, and comes
// back after the pause as its service manager would start it again, on the
// same bus, with the device as it starts. Calls in the pause find nobody
// owning the name.
void service::leave_for(uint64_t pause_usec) {
    left_ = true;
    drop_pending();
    watches_.clear(); // their match rules were the old connection's
    // The device is as it starts from now on: a stand-in ended in the pause
    // dumps that.
    if (source_)
        source_->restarted();
    // Its close is no lost connection; and the connection is released only
    // after the pause, out of its own callbacks.
    sd_bus_set_exit_on_disconnect(bus_.get(), 0);
    sd_bus_detach_event(bus_.get());
    command_run::leave_bus(bus_.get());
    left_bus_ = std::move(bus_);
    int r = sd_event_add_time_relative(event_.get(), tools::out(pause_timer_), CLOCK_MONOTONIC, pause_usec, 1000,
                                       on_pause_over, this);
    if (r < 0) {
        diagnostic("cannot time the restart's pause: %s", strerror(-r));
        end(tools::exit_service_error);
    }
}

int service::on_pause_over(sd_event_source *, uint64_t, void *userdata) {
    auto *s = static_cast<service *>(userdata);
    s->pause_timer_.reset();
    s->left_bus_.reset();
    // Back as the device starts; a service that cannot come back fails as
    // one that lost its bus does.
    if (!s->connect(s->kind_, s->has_where_ ? s->where_.c_str() : nullptr) || !s->serve(*s->source_)) {
        diagnostic("the service could not come back on the bus after a restart fault");
        s->bus_.reset();
        s->source_failed();
        return 0;
    }
    s->left_ = false;
    if (s->settings_.back_on_bus)
        s->settings_.back_on_bus(s->bus_.get());
    if (s->settings_.verbose)
        diagnostic("back on the bus after a restart fault, as the device starts");
    return 0;
}

// Ends the event loop with `status`; no further call is answered.
void service::end(int status) {
    if (ending_ < 0)
        ending_ = status;
    sd_event_exit(event_.get(), status);
}

// Forgets the calls not answered yet, as a crash would.
void service::drop_pending() {
    end_unanswered();
    if (source_)
        source_->drop_pending();
    pending_.clear();
}

void service::from_recording(uint64_t id) {
    auto found = pending_.find(id);
    if (found != pending_.end())
        found->second.from_recording = true;
}

void service::source_failed() {
    source_failed_ = true;
    if (!settings_.under_run)
        end(tools::exit_service_error);
}

} // namespace standin
