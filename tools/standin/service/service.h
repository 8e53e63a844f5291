// The stand-in on the bus: owns the service's name, turns every call of an
// operation into a `call` for the answer source it serves, and sends each
// response back, recorded and logged first, whichever source gave it. It is
// the sources' host: their event loop, and the bus's word on callers leaving.
//
// main drives it in this order: watch_signals(), connect(), serve() once the
// sources are built on it, the ready line or COMMAND, then loop(). The
// sources are destroyed before the service (they answer nothing after).
#pragma once

#include "common.h"
#include "recording.h"
#include "holders.h"
#include "source.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace standin {

using tools::bus_ptr;
using tools::event_ptr;
using tools::message_ptr;
using tools::slot_ptr;

constexpr int exit_fault = 3; // the exit fault ended the service

struct service_settings {
    bool verbose = false;               // a line per call on standard error
    recording *record = nullptr;        // when recording: open
    const char *record_path = nullptr;  // for the diagnostic when a line is lost
    // Under --run, an exit fault takes the service off the bus (as a crash
    // would) and COMMAND goes on; without, it ends the stand-in with
    // exit_fault. Called once the service has left, before the bus notices.
    bool under_run = false;
    std::function<void()> left_bus;
    // Called with the new connection once a restart fault's service is back.
    std::function<void(sd_bus *)> back_on_bus;
};

class service : public source_host {
public:
    explicit service(service_settings settings);
    ~service() override;
    service(const service &) = delete;
    service &operator=(const service &) = delete;

    // Creates the event loop, with SIGTERM and SIGINT (blocked by the
    // caller) handled by `handler`; false after saying why.
    bool watch_signals(sd_event_signal_handler_t handler, void *userdata);
    // Opens the connection (tools::open_bus); false after the two lines of
    // tools::connect_failure. A restart fault connects again the same way.
    bool connect(tools::bus_kind kind, const char *where);
    // Serves the object from `source`, owns the name and attaches the bus to
    // the loop; false after saying why. `source` stays until the service
    // ends.
    bool serve(answer_source &source);
    // Runs the loop; returns the stand-in's status: 0 when a signal ended it,
    // exit_fault after an exit fault, 1 when a recording line was lost, the
    // connection was lost, the source failed or the loop failed.
    int loop();

    sd_bus *bus() { return bus_.get(); }

    // source_host
    sd_event *event() override { return event_.get(); }
    bool watch_caller(const std::string &caller) override;
    void unwatch_caller(const std::string &caller) override;
    void owner_left(const std::string &name) override;
    void source_failed() override;
    void from_recording(uint64_t id) override;

private:
    struct pending {
        message_ptr message;
        call c;
        bool watched = false;        // its caller's leaving is watched for it
        bool from_recording = false; // source_host::from_recording(): not recorded
        bool caller_gone = false;    // its caller left, and the source answers it all the same
    };
    struct watch {
        slot_ptr slot;
        unsigned count = 0;
    };

    static int on_call(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);
    static int on_name_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *ret_error);
    int take_call(sd_bus_message *m);
    void complete(uint64_t id, response o);
    bool record(const call &c, const response &o);
    void record_unanswered(const pending &p, const char *reason);
    void caller_gone(const std::string &caller);
    void end_unanswered();
    void log(const call &c, const response &o) const;
    void exit_fault_happened();
    void leave_for(uint64_t pause_usec);
    static int on_pause_over(sd_event_source *, uint64_t, void *userdata);
    void end(int status);
    void drop_pending();

    service_settings settings_;
    event_ptr event_;
    bus_ptr bus_;
    tools::bus_kind kind_ = tools::bus_kind::session; // where connect() went, for a restart
    std::string where_;
    bool has_where_ = false;
    bus_ptr left_bus_;                     // the connection a restart closed, released after the pause
    tools::event_source_ptr pause_timer_; // a restart's pause
    answer_source *source_ = nullptr;
    std::map<std::string, watch> watches_;    // callers whose leaving a source or a pending call awaits
    std::map<uint64_t, pending> pending_;     // calls not answered yet, by number
    uint64_t last_id_ = 0;
    uint64_t answering_ = 0; // the call a source is being asked now
    int ending_ = -1;        // the exit status a fault or a lost recording line ended the service with
    bool record_lost_ = false; // a recording line could not be written: write no more
    bool left_ = false;      // an exit fault under --run, or a restart's pause, took the service off the bus
    bool source_failed_ = false;
    bool dropped_ = false;   // the bus dropped the service's connection
};

} // namespace standin
