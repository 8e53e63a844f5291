// Sets up a network sender and a network receiver without blocking, through
// the C++ layer: both calls are queued at once, and an sd-event loop runs
// until both replies have been handled. Connects to the session bus
// (DBUS_SESSION_BUS_ADDRESS).
#include <quendra.hpp>
#include <systemd/sd-event.h>

#include <stdio.h>
#include <string.h>

int main() {
    sd_bus *bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        fprintf(stderr, "cannot connect to the session bus: %s\n", strerror(-r));
        return 2;
    }
    sd_event *loop = nullptr;
    r = sd_event_default(&loop);
    if (r >= 0)
        r = sd_bus_attach_event(bus, loop, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        fprintf(stderr, "cannot run an event loop: %s\n", strerror(-r));
        sd_bus_flush_close_unref(bus);
        sd_event_unref(loop);
        return 2;
    }

    int pending = 0;
    bool failed = false;
    // The reply is lent to the callable; its captures live until it returns.
    auto handle = [&](const char *what) {
        return [&, what](quendra::reply_view reply) {
            quendra::outcome o = quendra::check(reply);
            if (o) {
                printf("%s: %s\n", what, reply.c_str());
            } else {
                const char *why = o.explanation() ? o.explanation() : "no explanation";
                fprintf(stderr, "%s failed: %s\n", what, why);
                failed = true;
            }
            if (--pending == 0)
                sd_event_exit(loop, 0);
        };
    };
    const char *sender = R"({"id": "tx-1", "address": "239.69.1.1", "enabled": true})";
    const char *receiver = R"({"id": "rx-1", "address": "239.69.1.1", "sink": {"latency_ms": 5}})";
    const char *what[] = {"Netsend.Set", "Netrecv.Set"};
    int started[] = {quendra::send::set_async(bus, sender, handle(what[0])),
                     quendra::recv::set_async(bus, receiver, handle(what[1]))};
    for (int i = 0; i < 2; i++) {
        if (started[i] >= 0) {
            pending++;
        } else {
            fprintf(stderr, "%s not sent: %s\n", what[i], strerror(-started[i]));
            failed = true;
        }
    }

    // No call waits longer than the connection's method-call timeout (25 s by
    // default), so the loop ends.
    if (pending > 0)
        sd_event_loop(loop);

    sd_bus_detach_event(bus);
    sd_bus_flush_close_unref(bus);
    sd_event_unref(loop);
    return failed ? 1 : 0;
}
