// quendra-standin: serves the device's configuration methods from an
// in-memory model, for trying the library and its users without a device,
// and for testing them: faults on demand, a recording of the calls, a known
// state in and out.
#include "common.h"
#include "device.h"
#include "faults.h"
#include "files.h"
#include "run.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <ctype.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <list>
#include <string>
#include <vector>

namespace {

using tools::diagnostic;
using tools::usage_error;

constexpr const char *program = "quendra-standin";
constexpr const char *service_name = QUENDRA_SERVICE_NAME;
constexpr const char *object_path = QUENDRA_OBJECT_PATH;
constexpr const char *bus_name = "org.freedesktop.DBus";
constexpr const char *bus_path = "/org/freedesktop/DBus";
constexpr int exit_fault = 3; // the exit fault ended the service

const char usage[] =
    "Usage: quendra-standin [--address ADDR | --user | --system] [OPTION...]\n"
    "       quendra-standin --run [OPTION...] -- COMMAND [ARG...]\n"
    "       quendra-standin --help | --version\n"
    "\n"
    "Stand-in for the device's audio configuration service: owns \"com.zelvo.Quendra\"\n"
    "on a bus and answers its methods at \"/com/zelvo/Quendra\" from an in-memory\n"
    "device. Prints \"ready\" on standard output once the name is owned; ends on\n"
    "SIGTERM or SIGINT.\n"
    "\n"
    "  --address ADDR      connect to the bus at the D-Bus address ADDR\n"
    "  --user              the session bus (the default)\n"
    "  --system            the system bus\n"
    "  --run               start a private bus, serve it, and run COMMAND with\n"
    "                      DBUS_SESSION_BUS_ADDRESS naming that bus; when COMMAND\n"
    "                      ends, end what it left running, the service and the bus,\n"
    "                      and exit with COMMAND's status; no ready line\n"
    "  --verbose           log each call (method, caller, outcome) on standard error\n"
    "  --fault OP[@N]=ACTION\n"
    "                      from the Nth call of the operation OP on (as quendra-call\n"
    "                      names it; * for every one), answer with ACTION instead:\n"
    "                      delay:MS, error:NAME[:MESSAGE], no-reply, reply:TEXT,\n"
    "                      not-string or exit; repeatable, the last rule that\n"
    "                      applies wins, a rule naming OP over one for *\n"
    "  --record FILE       append each call and its answer to FILE, one JSON object\n"
    "                      per line (mode 0600: requests may carry secrets)\n"
    "  --state FILE        start from the device described in the JSON file FILE\n"
    "  --dump-state FILE   write the device's state to FILE when the stand-in ends\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "Exit status: 0 when ended by a signal, 1 when the bus cannot be used, the name\n"
    "is taken, the connection was lost or a file could not be written, 3 after an\n"
    "exit fault, 64 for a usage error, 74 when standard output failed. With --run:\n"
    "COMMAND's status (128 + N when signal N killed it, or when the stand-in got\n"
    "signal N and passed it on), 127 when COMMAND is not found, 126 when it cannot\n"
    "be executed, 1 when the stand-in failed and COMMAND did not.\n";

struct options {
    tools::bus_kind bus = tools::bus_kind::session;
    const char *address = nullptr;
    bool verbose = false;
    standin::fault_plan faults;
    const char *record_path = nullptr;
    const char *state_path = nullptr;
    const char *dump_path = nullptr;
    char **command = nullptr; // --run's COMMAND
};

struct service;

// A call answered later (a delay fault): the message is kept until then.
struct delayed_call {
    service *s;
    const standin::operation *op;
    sd_bus_message *m;
    const char *request; // inside m
    sd_event_source *timer;
};

struct service {
    const options *opts = nullptr;
    standin::device device;
    standin::recording record;
    sd_event *event = nullptr;
    sd_bus *bus = nullptr;
    sd_bus_slot *owner_watch = nullptr; // the bus's word on the owner's connection
    std::vector<unsigned long> calls = std::vector<unsigned long>(standin::operation_count);
    std::list<delayed_call> delayed;
    int ending = -1; // the exit status a fault or a failed write ended the service with
    bool left = false; // under --run, an exit fault took the service off the bus
};

// Ends the event loop with `status`; no further call is answered.
void end_service(service *s, int status) {
    if (s->ending < 0)
        s->ending = status;
    sd_event_exit(s->event, status);
}

// Writes the call's line when there is a recording; a recording that lost a
// line ends the service, since a test would believe the call never came.
// (A method handler returns 1 for a call it leaves unanswered: 0 would make
// sd-bus answer "unknown method".)
bool record(service *s, sd_bus_message *m, const standin::operation &op, const char *request,
            const char *reply, const char *error_name, const char *error_message, const char *fault) {
    if (!s->record.active())
        return true;
    std::string why;
    if (s->record.write(sd_bus_message_get_sender(m), op, request, reply, error_name, error_message, fault,
                        &why))
        return true;
    diagnostic("cannot write the recording %s: %s", s->opts->record_path, why.c_str());
    end_service(s, tools::exit_service_error);
    return false;
}

// Writes --dump-state's file; false after saying why it could not.
bool dump_state(service *s) {
    std::string why;
    if (!s->opts->dump_path || standin::dump_state_file(s->opts->dump_path, s->device, &why))
        return true;
    diagnostic("cannot write the state to %s: %s", s->opts->dump_path, why.c_str());
    return false;
}

void log_call(service *s, sd_bus_message *m, const standin::operation &op, const char *outcome) {
    if (!s->opts->verbose)
        return;
    const char *caller = sd_bus_message_get_sender(m);
    diagnostic("%s.%s from %s: %s", op.interface, op.member, caller ? caller : "?", outcome);
}

// Any client can send a NameOwnerChanged signal straight to us, whatever our
// match rules say; only the one whose sender is the bus itself is believed.
int on_name_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *s = static_cast<service *>(userdata);
    const char *sender = sd_bus_message_get_sender(m);
    const char *path = sd_bus_message_get_path(m);
    if (!sender || strcmp(sender, bus_name) != 0 || !path || strcmp(path, bus_path) != 0 ||
        !sd_bus_message_is_signal(m, bus_name, "NameOwnerChanged"))
        return 0;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
        return 0;
    // A unique name never moves: it only goes.
    if (s->device.owner().empty() || s->device.owner() != name || *new_owner)
        return 0;
    if (s->opts->verbose)
        diagnostic("owner %s left the bus", s->device.owner().c_str());
    s->device.owner_left();
    s->owner_watch = sd_bus_slot_unref(s->owner_watch);
    return 0;
}

// A unique name as the bus hands them out (":1.7"), so that it can go into a
// match rule as it is.
bool is_unique_name(const std::string &name) {
    if (name.size() < 2 || name.size() > 255 || name[0] != ':')
        return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

bool watch_owner(service *s, const std::string &name) {
    if (!is_unique_name(name))
        return false;
    const std::string rule = std::string("type='signal',sender='") + bus_name + "',path='" + bus_path +
                             "',interface='" + bus_name + "',member='NameOwnerChanged',arg0='" + name + "'";
    sd_bus_slot *slot = nullptr;
    if (sd_bus_add_match(s->bus, &slot, rule.c_str(), on_name_owner_changed, s) < 0)
        return false;
    // Asked only once the match is in place, so that an owner leaving in
    // between is not missed.
    if (tools::name_has_owner(s->bus, name.c_str()) <= 0) {
        sd_bus_slot_unref(slot);
        return false;
    }
    s->owner_watch = slot;
    if (s->opts->verbose)
        diagnostic("owned by %s", name.c_str());
    return true;
}

// The device's own answer, recorded, then sent.
int answer(service *s, const standin::operation &op, sd_bus_message *m, const char *request) {
    bool ok = false;
    std::string reply = s->device.answer(op, sd_bus_message_get_sender(m), request, &ok);
    if (!record(s, m, op, request, reply.c_str(), nullptr, nullptr, nullptr))
        return 1;
    log_call(s, m, op, ok ? "ok" : "error");
    return sd_bus_reply_method_return(m, "s", reply.c_str());
}

// Forgets the calls a delay holds, unanswered, as a crash would.
void drop_delayed(service *s) {
    for (delayed_call &call : s->delayed) {
        sd_event_source_unref(call.timer);
        sd_bus_message_unref(call.m);
    }
    s->delayed.clear();
}

int on_delay_over(sd_event_source *, uint64_t, void *userdata) {
    auto *call = static_cast<delayed_call *>(userdata);
    service *s = call->s;
    int r = answer(s, *call->op, call->m, call->request);
    if (r < 0)
        diagnostic("cannot send a delayed reply: %s", strerror(-r));
    sd_event_source_unref(call->timer);
    sd_bus_message_unref(call->m);
    for (auto i = s->delayed.begin(); i != s->delayed.end(); ++i)
        if (&*i == call) {
            s->delayed.erase(i);
            break;
        }
    return 0;
}

// Answers after `ms` milliseconds from a timer of the loop, so that other
// callers are served meanwhile.
int answer_later(service *s, const standin::operation &op, sd_bus_message *m, const char *request,
                 unsigned ms) {
    uint64_t now = 0;
    int r = sd_event_now(s->event, CLOCK_MONOTONIC, &now);
    if (r < 0)
        return r;
    s->delayed.push_back({s, &op, sd_bus_message_ref(m), request, nullptr});
    delayed_call &call = s->delayed.back();
    // An accuracy of 1 ms: the default would let the loop fire up to 250 ms late.
    r = sd_event_add_time(s->event, &call.timer, CLOCK_MONOTONIC, now + ms * UINT64_C(1000), 1000,
                          on_delay_over, &call);
    if (r < 0) {
        sd_bus_message_unref(call.m);
        s->delayed.pop_back();
        return r;
    }
    return 1;
}

int apply_fault(service *s, const standin::operation &op, sd_bus_message *m, const char *request,
                const standin::fault_action &fault) {
    using kind = standin::fault_action::kind;
    switch (fault.what) {
    case kind::delay:
        return answer_later(s, op, m, request, fault.delay_ms);
    case kind::error: {
        const char *name = fault.error_name.c_str(), *message = fault.error_message.c_str();
        if (!record(s, m, op, request, nullptr, name, message, nullptr))
            return 1;
        log_call(s, m, op, "fault error");
        return sd_bus_reply_method_errorf(m, name, "%s", message);
    }
    case kind::reply:
        if (!record(s, m, op, request, fault.reply.c_str(), nullptr, nullptr, nullptr))
            return 1;
        log_call(s, m, op, "fault reply");
        return sd_bus_reply_method_return(m, "s", fault.reply.c_str());
    case kind::not_string:
        if (!record(s, m, op, request, nullptr, nullptr, nullptr, fault.label()))
            return 1;
        log_call(s, m, op, "fault not-string");
        return sd_bus_reply_method_return(m, "i", 0);
    case kind::no_reply:
        if (record(s, m, op, request, nullptr, nullptr, nullptr, fault.label()))
            log_call(s, m, op, "fault no-reply");
        return 1;
    case kind::exit:
        if (!record(s, m, op, request, nullptr, nullptr, nullptr, fault.label()))
            return 1;
        log_call(s, m, op, "fault exit");
        if (!s->opts->command) {
            end_service(s, exit_fault);
            return 1;
        }
        // Under --run the service leaves as a crash would; COMMAND and the bus go on.
        s->left = true;
        drop_delayed(s);
        dump_state(s);
        standin::command_run::leave_bus(s->bus);
        return 1;
    }
    return 1;
}

// The one dispatch: every call of one of the sixteen operations comes here
// and goes on through the operations table. It runs as a filter of the
// connection, ahead of the vtables: sd-bus holds a reply to a vtable method to
// the signature the vtable declares, which the not-string fault must break.
// Everything else (introspection, a wrong signature, an unknown member, a call
// without an interface) falls through to the vtables and is answered as they
// alone answer it; an object callback would turn "unknown object" into
// "unknown method" for a call without an interface.
int on_call(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *s = static_cast<service *>(userdata);
    const char *path = sd_bus_message_get_path(m);
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr) || !path || strcmp(path, object_path) != 0)
        return 0;
    const standin::operation *op =
        standin::find_operation(sd_bus_message_get_interface(m), sd_bus_message_get_member(m));
    if (!op || sd_bus_message_has_signature(m, "s") <= 0)
        return 0;
    if (s->ending >= 0 || s->left) // ended by a fault: as if it were gone already
        return 1;
    const char *request = nullptr;
    int r = sd_bus_message_read(m, "s", &request);
    if (r < 0)
        return r;
    unsigned long n = ++s->calls[static_cast<size_t>(op - standin::operations)];
    if (const standin::fault_action *fault = s->opts->faults.find(*op, n))
        return apply_fault(s, *op, m, request, *fault);
    return answer(s, *op, m, request);
}

// One vtable per interface, in the table's order, built from its rows. They
// describe the methods (introspection, the signature check); on_call, as a
// filter, has answered every call before a vtable would.
struct interface_vtable {
    const char *name;
    std::vector<sd_bus_vtable> vtable;
};

std::vector<interface_vtable> build_vtables() {
    std::vector<interface_vtable> interfaces;
    for (size_t i = 0; i < standin::operation_count; i++) {
        const standin::operation &op = standin::operations[i];
        interface_vtable *found = nullptr;
        for (interface_vtable &v : interfaces)
            if (strcmp(v.name, op.interface) == 0)
                found = &v;
        if (!found) {
            interfaces.push_back({op.interface, {SD_BUS_VTABLE_START(0)}});
            found = &interfaces.back();
        }
        found->vtable.push_back(SD_BUS_METHOD_WITH_NAMES(op.member, "s", SD_BUS_PARAM(request), "s",
                                                         SD_BUS_PARAM(reply), on_call,
                                                         SD_BUS_VTABLE_UNPRIVILEGED));
    }
    for (interface_vtable &v : interfaces)
        v.vtable.push_back(SD_BUS_VTABLE_END);
    return interfaces;
}

int on_signal(sd_event_source *source, const struct signalfd_siginfo *si, void *userdata) {
    if (userdata) // --run: the signal is for COMMAND first
        return static_cast<standin::command_run *>(userdata)->on_signal(source, si);
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

int fail(const char *what, int r) {
    diagnostic("%s: %s", what, strerror(-r));
    return tools::exit_service_error;
}

// Reads the command line into *o; returns -1 to go on, else the exit status.
int parse_options(int argc, char **argv, options *o) {
    enum {
        opt_address = 1000,
        opt_user,
        opt_system,
        opt_run,
        opt_verbose,
        opt_fault,
        opt_record,
        opt_state,
        opt_dump_state,
        opt_help,
        opt_version,
    };
    static const struct option long_options[] = {
        {"address", required_argument, nullptr, opt_address},
        {"user", no_argument, nullptr, opt_user},
        {"system", no_argument, nullptr, opt_system},
        {"run", no_argument, nullptr, opt_run},
        {"verbose", no_argument, nullptr, opt_verbose},
        {"fault", required_argument, nullptr, opt_fault},
        {"record", required_argument, nullptr, opt_record},
        {"state", required_argument, nullptr, opt_state},
        {"dump-state", required_argument, nullptr, opt_dump_state},
        {"help", no_argument, nullptr, opt_help},
        {"version", no_argument, nullptr, opt_version},
        {nullptr, 0, nullptr, 0},
    };
    int buses = 0;
    bool run = false;
    char shown[65];
    std::string why;
    opterr = 0; // one message of our own instead of getopt's
    int c;
    while ((c = getopt_long(argc, argv, "+:", long_options, nullptr)) != -1) {
        switch (c) {
        case opt_address:
            o->bus = tools::bus_kind::address;
            o->address = optarg;
            buses++;
            break;
        case opt_user:
            o->bus = tools::bus_kind::session;
            buses++;
            break;
        case opt_system:
            o->bus = tools::bus_kind::system;
            buses++;
            break;
        case opt_run:
            run = true;
            break;
        case opt_verbose:
            o->verbose = true;
            break;
        case opt_fault:
            if (!o->faults.add(optarg, &why))
                return usage_error("--fault '%s': %s", optarg, why.c_str());
            break;
        case opt_record:
            o->record_path = optarg;
            break;
        case opt_state:
            o->state_path = optarg;
            break;
        case opt_dump_state:
            o->dump_path = optarg;
            break;
        case opt_help:
            fputs(usage, stdout);
            return tools::exit_ok;
        case opt_version:
            tools::print_version();
            return tools::exit_ok;
        case ':':
            return usage_error("option '%s' needs a value",
                               tools::typed_name(argv[optind - 1], shown, sizeof shown));
        default:
            if (optopt > 0 && optopt < 256) // a short one, perhaps within a group
                return usage_error("unknown option '-%c' (see --help)", isalnum(optopt) ? optopt : '?');
            return usage_error("unknown option '%s' (see --help)",
                               tools::typed_name(argv[optind - 1], shown, sizeof shown));
        }
    }
    if (run && optind == argc)
        return usage_error("--run needs a command to run");
    if (run && buses)
        return usage_error("--run starts a bus of its own: drop --address, --user and --system");
    if (run)
        o->command = argv + optind;
    else if (optind < argc)
        return usage_error("unexpected argument '%s' (see --help)",
                           tools::typed_name(argv[optind], shown, sizeof shown));
    if (buses > 1)
        return usage_error("choose one of --address, --user and --system");
    if (o->bus == tools::bus_kind::address && !*o->address)
        return usage_error("--address needs a bus address");
    for (const char *path : {o->record_path, o->state_path, o->dump_path})
        if (path && !*path)
            return usage_error("--record, --state and --dump-state need a file name");
    return -1;
}

int serve(const options &o) {
    service s;
    s.opts = &o;
    std::string why;
    // Files first: a bad one is a usage error, before any bus is touched.
    if (o.state_path && !standin::load_state_file(o.state_path, s.device, &why))
        return usage_error("--state %s: %s", o.state_path, why.c_str());
    if (o.dump_path && !standin::can_write_state_file(o.dump_path, &why))
        return usage_error("--dump-state %s: cannot write there: %s", o.dump_path, why.c_str());
    if (o.record_path && !s.record.open(o.record_path, &why))
        return usage_error("--record %s: %s", o.record_path, why.c_str());
    standin::command_run run;
    if (o.command && !run.prepare(o.command))
        return tools::exit_service_error;

    // The signals arrive through the event loop; blocked first so none is lost.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::vector<interface_vtable> vtables = build_vtables();
    bool serving = false;
    int status = tools::exit_service_error;
    int r = sd_event_new(&s.event);
    if (r < 0)
        return fail("cannot create the event loop", r);
    if ((r = sd_event_add_signal(s.event, nullptr, SIGTERM, on_signal, o.command ? &run : nullptr)) < 0 ||
        (r = sd_event_add_signal(s.event, nullptr, SIGINT, on_signal, o.command ? &run : nullptr)) < 0) {
        fail("cannot watch signals", r);
        goto out;
    }

    if (o.command && !run.start_bus())
        goto out;
    r = o.command ? tools::open_bus(tools::bus_kind::address, run.address(), &s.bus)
                  : tools::open_bus(o.bus, o.address, &s.bus);
    if (r < 0) {
        if (o.command)
            tools::connect_failure(tools::bus_kind::address, run.address(), r);
        else
            tools::connect_failure(o.bus, o.address, r);
        goto out;
    }
    s.device.watch_owner = [&s](const std::string &name) { return watch_owner(&s, name); };
    s.device.unwatch_owner = [&s] {
        if (s.opts->verbose)
            diagnostic("%s gave the ownership up", s.device.owner().c_str());
        s.owner_watch = sd_bus_slot_unref(s.owner_watch);
    };

    r = sd_bus_add_filter(s.bus, nullptr, on_call, &s);
    for (size_t i = 0; r >= 0 && i < vtables.size(); i++)
        r = sd_bus_add_object_vtable(s.bus, nullptr, object_path, vtables[i].name,
                                     vtables[i].vtable.data(), &s);
    if (r < 0) {
        fail("cannot serve the object", r);
        goto out;
    }
    r = sd_bus_request_name(s.bus, service_name, 0);
    if (r == -EEXIST) {
        diagnostic("the name %s is already owned on this bus", service_name);
        goto out;
    }
    if (r < 0) {
        diagnostic("cannot own the name %s: %s", service_name, strerror(-r));
        goto out;
    }
    // A lost connection ends the loop with EXIT_FAILURE; under --run, COMMAND goes on.
    if ((r = sd_bus_set_exit_on_disconnect(s.bus, !o.command)) < 0 ||
        (r = sd_bus_attach_event(s.bus, s.event, 0)) < 0) {
        fail("cannot attach the bus to the event loop", r);
        goto out;
    }

    serving = true;
    if (o.command) { // standard output is COMMAND's
        if (!run.start_command(s.event, s.bus))
            goto out;
    } else {
        puts("ready");
        tools::flush_stdout();
    }

    r = sd_event_loop(s.event);
    if (s.ending >= 0) {
        status = s.ending;
    } else if (r == 0) {
        status = tools::exit_ok;
    } else if (r > 0) {
        diagnostic("lost the connection to the bus");
    } else {
        fail("event loop failed", r);
    }

out:
    drop_delayed(&s);
    s.owner_watch = sd_bus_slot_unref(s.owner_watch);
    sd_bus_flush_close_unref(s.bus);
    sd_event_unref(s.event);
    if (serving && !dump_state(&s) && status == tools::exit_ok)
        status = tools::exit_service_error;
    return run.finish(status);
}

int run(int argc, char **argv) {
    options o;
    int status = parse_options(argc, argv, &o);
    return status >= 0 ? status : serve(o);
}

} // namespace

int main(int argc, char **argv) {
    tools::init(program);
    return tools::finish_stdout(run(argc, argv));
}
