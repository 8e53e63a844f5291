// quendra-standin: serves the device's configuration methods from an
// in-memory model, for trying the library and its users without a device.
#include "common.h"
#include "device.h"
#include "run.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <ctype.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr const char *service_name = "com.zelvo.Quendra";
constexpr const char *object_path = "/com/zelvo/Quendra";
constexpr int exit_usage = 64;

const char usage[] =
    "Usage: quendra-standin [--address ADDR | --user | --system] [--verbose]\n"
    "       quendra-standin --run [--verbose] -- COMMAND [ARG...]\n"
    "\n"
    "Stand-in for the device's audio configuration service: owns \"com.zelvo.Quendra\"\n"
    "on a bus and answers its methods at \"/com/zelvo/Quendra\" from an in-memory\n"
    "device. Prints \"ready\" on standard output once the name is owned; ends on\n"
    "SIGTERM or SIGINT.\n"
    "\n"
    "  --address ADDR  connect to the bus at the D-Bus address ADDR\n"
    "  --user          the session bus (the default)\n"
    "  --system        the system bus\n"
    "  --run           start a private bus, serve it, and run COMMAND with\n"
    "                  DBUS_SESSION_BUS_ADDRESS naming that bus; when COMMAND ends,\n"
    "                  end what it left running, the service and the bus, and\n"
    "                  exit with COMMAND's status; no ready line\n"
    "  --verbose       log each call (method, caller, outcome) on standard error\n"
    "  --help          show this text\n"
    "\n"
    "Exit status: 0 when ended by a signal, 1 when the bus cannot be used or the\n"
    "name is taken, 64 for a usage error. With --run: COMMAND's status (128 + N\n"
    "when signal N killed it, or when the stand-in got SIGTERM or SIGINT and passed\n"
    "it on), 127 when COMMAND is not found, 126 when it cannot be executed.\n";

struct Service {
    standin::Device device;
    sd_bus *bus = nullptr;
    sd_bus_track *owner_track = nullptr;
    bool verbose = false;
};

int on_owner_gone(sd_bus_track *track, void *userdata) {
    auto *s = static_cast<Service *>(userdata);
    if (track != s->owner_track)
        return 0;
    if (s->verbose)
        fprintf(stderr, "quendra-standin: owner %s left the bus\n", s->device.owner().c_str());
    s->device.owner_left();
    s->owner_track = sd_bus_track_unref(s->owner_track);
    return 0;
}

int on_call(sd_bus_message *m, void *userdata, sd_bus_error *ret_error) {
    auto *s = static_cast<Service *>(userdata);
    const standin::Method *method = standin::find_method(sd_bus_message_get_interface(m),
                                                         sd_bus_message_get_member(m));
    if (!method)
        return sd_bus_error_set(ret_error, SD_BUS_ERROR_UNKNOWN_METHOD, "no such method");
    const char *request = nullptr;
    int r = sd_bus_message_read(m, "s", &request);
    if (r < 0)
        return r;
    const char *caller = sd_bus_message_get_sender(m);
    bool ok = false;
    std::string reply = s->device.answer(*method, caller, request, &ok);
    if (s->verbose)
        fprintf(stderr, "quendra-standin: %s.%s from %s: %s\n", method->interface, method->member,
                caller ? caller : "?", ok ? "ok" : "error");
    return sd_bus_reply_method_return(m, "s", reply.c_str());
}

#define STANDIN_METHOD(member)                                                                     \
    SD_BUS_METHOD_WITH_NAMES(member, "s", SD_BUS_PARAM(request), "s", SD_BUS_PARAM(reply), on_call, \
                             SD_BUS_VTABLE_UNPRIVILEGED)

const sd_bus_vtable root_vtable[] = {
    SD_BUS_VTABLE_START(0),
    STANDIN_METHOD("TakeOwnership"),
    STANDIN_METHOD("RemoveOwnership"),
    STANDIN_METHOD("GetDeviceInfo"),
    STANDIN_METHOD("PatchDeviceInfo"),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable clock_vtable[] = {
    SD_BUS_VTABLE_START(0),
    STANDIN_METHOD("Set"),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable netsend_vtable[] = {
    SD_BUS_VTABLE_START(0),
    STANDIN_METHOD("Set"),
    STANDIN_METHOD("Get"),
    STANDIN_METHOD("Remove"),
    STANDIN_METHOD("GetStatus"),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable netrecv_vtable[] = {
    SD_BUS_VTABLE_START(0),
    STANDIN_METHOD("Set"),
    STANDIN_METHOD("SetDefaultSourcesPrio"),
    STANDIN_METHOD("Get"),
    STANDIN_METHOD("GetStatus"),
    STANDIN_METHOD("GetSinkProperties"),
    STANDIN_METHOD("Remove"),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable application_vtable[] = {
    SD_BUS_VTABLE_START(0),
    STANDIN_METHOD("Register"),
    SD_BUS_VTABLE_END,
};

struct Interface {
    const char *name;
    const sd_bus_vtable *vtable;
};

const Interface interfaces[] = {
    {"com.zelvo.Quendra", root_vtable},
    {"com.zelvo.Quendra.Clock", clock_vtable},
    {"com.zelvo.Quendra.Netsend", netsend_vtable},
    {"com.zelvo.Quendra.Netrecv", netrecv_vtable},
    {"com.zelvo.Quendra.Application", application_vtable},
};

int on_signal(sd_event_source *source, const struct signalfd_siginfo *si, void *userdata) {
    if (userdata) // --run: the signal is for COMMAND first
        return static_cast<standin::Run *>(userdata)->on_signal(source, si);
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

enum class BusKind { User, System, Address };

int open_bus(BusKind kind, const char *address, sd_bus **ret) {
    if (kind == BusKind::User)
        return sd_bus_open_user(ret);
    if (kind == BusKind::System)
        return sd_bus_open_system(ret);
    sd_bus *bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address);
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0) {
        sd_bus_unref(bus);
        return r;
    }
    *ret = bus;
    return 0;
}

int fail(const char *what, int r) {
    fprintf(stderr, "quendra-standin: %s: %s\n", what, strerror(-r));
    return 1;
}

int usage_error(const char *text, const char *what = nullptr) {
    fprintf(stderr, "quendra-standin: %s%s%s\nTry 'quendra-standin --help'.\n", text, what ? ": " : "",
            what ? what : "");
    return exit_usage;
}

} // namespace

int main(int argc, char **argv) {
    static const struct option options[] = {
        {"address", required_argument, nullptr, 'a'}, {"user", no_argument, nullptr, 'u'},
        {"system", no_argument, nullptr, 's'},        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},          {"run", no_argument, nullptr, 'r'},
        {nullptr, 0, nullptr, 0},
    };
    BusKind kind = BusKind::User;
    const char *address = nullptr;
    int chosen = 0;
    bool run_command = false;
    Service service;
    standin::Run run;
    tools::init("quendra-standin");

    opterr = 0; // our own one-line messages
    int c;
    while ((c = getopt_long(argc, argv, "+", options, nullptr)) != -1) {
        switch (c) {
        case 'a':
            kind = BusKind::Address;
            address = optarg;
            chosen++;
            break;
        case 'u':
            kind = BusKind::User;
            chosen++;
            break;
        case 's':
            kind = BusKind::System;
            chosen++;
            break;
        case 'v':
            service.verbose = true;
            break;
        case 'h':
            fputs(usage, stdout);
            return 0;
        case 'r':
            run_command = true;
            break;
        default:
            if (optopt == 'a')
                return usage_error("--address needs a bus address");
            if (optopt > 0 && optopt < 128) { // a short one, perhaps within a group
                const char name[] = {'-', isalnum(optopt) ? static_cast<char>(optopt) : '?', '\0'};
                return usage_error("unknown option", name);
            }
            return usage_error("unknown option", argv[optind - 1]);
        }
    }
    if (run_command && optind == argc)
        return usage_error("--run needs a command to run");
    if (run_command && chosen)
        return usage_error("--run starts a bus of its own: drop --address, --user and --system");
    if (!run_command && optind < argc)
        return usage_error("unexpected argument", argv[optind]);
    if (chosen > 1)
        return usage_error("choose one of --address, --user and --system");
    if (kind == BusKind::Address && !*address)
        return usage_error("--address needs a bus address");

    if (run_command && !run.prepare(argv + optind))
        return 1;
    // The signals arrive through the event loop; blocked first so none is lost.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sd_event *event = nullptr;
    int r = sd_event_new(&event);
    if (r < 0)
        return fail("cannot create the event loop", r);
    int status = 1;
    sd_bus *bus = nullptr;
    if ((r = sd_event_add_signal(event, nullptr, SIGTERM, on_signal, run_command ? &run : nullptr)) < 0 ||
        (r = sd_event_add_signal(event, nullptr, SIGINT, on_signal, run_command ? &run : nullptr)) < 0) {
        fail("cannot watch signals", r);
        goto out;
    }

    if (run_command) {
        if (!run.start_bus())
            goto out;
        kind = BusKind::Address;
        address = run.address();
    }
    r = open_bus(kind, address, &bus);
    if (r < 0) {
        fail("cannot connect to the bus", r);
        goto out;
    }
    service.bus = bus;
    service.device.watch_owner = [&service](const std::string &name) {
        sd_bus_track *track = nullptr;
        if (sd_bus_track_new(service.bus, &track, on_owner_gone, &service) < 0)
            return false;
        // Subscribes, then checks the name still exists, so an owner that
        // left before this point is not missed.
        if (sd_bus_track_add_name(track, name.c_str()) < 0) {
            sd_bus_track_unref(track);
            return false;
        }
        service.owner_track = track;
        if (service.verbose)
            fprintf(stderr, "quendra-standin: owned by %s\n", name.c_str());
        return true;
    };
    service.device.unwatch_owner = [&service] {
        if (service.verbose)
            fprintf(stderr, "quendra-standin: %s gave the ownership up\n",
                    service.device.owner().c_str());
        service.owner_track = sd_bus_track_unref(service.owner_track);
    };

    for (const Interface &i : interfaces) {
        r = sd_bus_add_object_vtable(bus, nullptr, object_path, i.name, i.vtable, &service);
        if (r < 0) {
            fail("cannot serve the object", r);
            goto out;
        }
    }
    r = sd_bus_request_name(bus, service_name, 0);
    if (r == -EEXIST) {
        fprintf(stderr, "quendra-standin: the name %s is already owned on this bus\n", service_name);
        goto out;
    }
    if (r < 0) {
        fail("cannot own the name com.zelvo.Quendra", r);
        goto out;
    }
    // A lost connection ends the loop with EXIT_FAILURE; under --run, COMMAND goes on.
    if ((r = sd_bus_set_exit_on_disconnect(bus, !run_command)) < 0 ||
        (r = sd_bus_attach_event(bus, event, 0)) < 0) {
        fail("cannot attach the bus to the event loop", r);
        goto out;
    }

    if (run_command) { // standard output is COMMAND's
        if (!run.start_command(event, bus))
            goto out;
    } else {
        puts("ready");
        fflush(stdout);
    }

    r = sd_event_loop(event);
    if (r == 0) {
        status = 0;
    } else if (r > 0) {
        fprintf(stderr, "quendra-standin: lost the connection to the bus\n");
    } else {
        fail("event loop failed", r);
    }

out:
    service.owner_track = sd_bus_track_unref(service.owner_track);
    sd_bus_flush_close_unref(bus);
    sd_event_unref(event);
    return run.finish(status);
}
