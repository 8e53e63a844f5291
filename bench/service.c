/* The benchmarks' service: owns com.zelvo.Quendra and answers every method
 * call on /com/zelvo/Quendra with one prebuilt reply text of the size given,
 * doing as little as it can so that the clients are what is measured: the text
 * is copied into the reply's string space, which sd-bus does not validate
 * again. Prints "ready" once it owns the name; ends on SIGTERM or SIGINT. */
#include "common.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

static const char *reply_text;
static size_t reply_size;

static int on_call(sd_bus_message *call, void *userdata, sd_bus_error *ret_error) {
    (void)userdata;
    (void)ret_error;
    if (!sd_bus_message_is_method_call(call, NULL, NULL))
        return 0;
    sd_bus_message *reply = NULL;
    char *space;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0)
        r = sd_bus_message_append_string_space(reply, reply_size, &space);
    if (r >= 0) {
        memcpy(space, reply_text, reply_size);
        r = sd_bus_send(NULL, reply, NULL);
    }
    sd_bus_message_unref(reply);
    if (r < 0)
        fprintf(stderr, "quendra-bench-service: reply: %s\n", strerror(-r));
    return 1;
}

/* The name may still be queued behind a service that is just leaving: ready
 * means the bus says we own it. */
static int on_name_acquired(sd_bus_message *m, void *userdata, sd_bus_error *ret_error) {
    (void)userdata;
    (void)ret_error;
    const char *name;
    if (sd_bus_message_read(m, "s", &name) >= 0 && strcmp(name, BENCH_SERVICE) == 0) {
        printf("ready\n");
        fflush(stdout);
    }
    return 0;
}

int main(int argc, char **argv) {
    struct bench_options opt;
    bench_parse(argc, argv, &opt, "serve");
    if (!opt.address) {
        fprintf(stderr, "quendra-bench-service: no --address and no DBUS_SESSION_BUS_ADDRESS\n");
        return 64;
    }
    char *text = bench_reply_text(opt.size);
    if (!text)
        return 1;
    reply_text = text;
    reply_size = strlen(text);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, NULL);

    sd_event *event = NULL;
    sd_bus *bus = NULL;
    int r = sd_event_default(&event);
    if (r >= 0)
        r = sd_event_add_signal(event, NULL, SIGTERM, NULL, NULL);
    if (r >= 0)
        r = sd_event_add_signal(event, NULL, SIGINT, NULL, NULL);
    if (r >= 0)
        r = bench_connect(opt.address, &bus);
    if (r >= 0)
        r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0)
        r = sd_bus_add_object(bus, NULL, BENCH_PATH, on_call, NULL);
    if (r >= 0)
        r = sd_bus_match_signal(bus, NULL, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameAcquired", on_name_acquired, NULL);
    if (r >= 0)
        r = sd_bus_request_name(bus, BENCH_SERVICE, SD_BUS_NAME_QUEUE);
    if (r >= 0)
        r = sd_event_loop(event);
    if (r < 0)
        fprintf(stderr, "quendra-bench-service: %s\n", strerror(-r));
    sd_bus_flush_close_unref(bus);
    sd_event_unref(event);
    free(text);
    return r < 0 ? 1 : 0;
}
