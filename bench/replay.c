/* Calls for the replay benchmark: recv.get-status with a request of its own
 * for every call ({"id": "rx-0000000"}, {"id": "rx-0000001"}, ...), so that
 * a stand-in replaying a recording of this client finds each call under a
 * key of its own, and the model answers each (no such receiver) with a reply
 * of one size. Blocking, or with --window calls in flight.
 *
 * With $QUENDRA_BENCH_REPLAY_ADDRESS set, two cases take turns batch by
 * batch (bench_run()), so that both see the same machine: "model" against
 * --address and "replay" against that second bus, each from its first
 * request on. --peers names the two stand-ins then (model, replay): each
 * case's own stand-in is the one busy during its batches. One "result" line
 * per case, as bench/calls.c prints them. */
#include "common.h"

#include <systemd/sd-bus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void request(long n, char *buffer, size_t size) {
    snprintf(buffer, size, "{\"id\": \"rx-%07ld\"}", n);
}

static int blocking(void *p, long calls) {
    struct bench_calls *s = p;
    for (long i = 0; i < calls; i++) {
        char text[64];
        request(s->issued++, text, sizeof text);
        sd_bus_message *reply = NULL;
        const char *answer;
        int r = sd_bus_call_method(s->bus, BENCH_SERVICE, BENCH_PATH, BENCH_INTERFACE, BENCH_MEMBER, NULL,
                                   &reply, "s", text);
        if (r >= 0)
            r = sd_bus_message_read(reply, "s", &answer);
        if (r >= 0)
            s->reply_bytes = strlen(answer);
        sd_bus_message_unref(reply);
        if (r < 0)
            return r;
        s->done++;
    }
    return 0;
}

static int issue(struct bench_calls *c) {
    char text[64];
    request(c->issued, text, sizeof text);
    return sd_bus_call_method_async(c->bus, NULL, BENCH_SERVICE, BENCH_PATH, BENCH_INTERFACE, BENCH_MEMBER,
                                    bench_on_string_reply, c, "s", text);
}

static int windowed(void *p, long calls) { return bench_windowed(p, calls, issue); }

int main(int argc, char **argv) {
    struct bench_options opt;
    bench_parse(argc, argv, &opt, "blocking|windowed");
    int is_blocking = strcmp(opt.modes, "blocking") == 0;
    if (!is_blocking && (strcmp(opt.modes, "windowed") != 0 || opt.window < 1)) {
        fprintf(stderr, "quendra-bench-replay: --mode blocking, or windowed with --window 1 or more\n");
        return 64;
    }
    if (!opt.address) {
        fprintf(stderr, "quendra-bench-replay: no --address and no DBUS_SESSION_BUS_ADDRESS\n");
        return 64;
    }
    const char *addresses[2] = {opt.address, getenv("QUENDRA_BENCH_REPLAY_ADDRESS")};
    const char *names[2] = {opt.modes, NULL};
    int n = addresses[1] && *addresses[1] ? 2 : 1;
    if (n == 2)
        names[0] = "model", names[1] = "replay";
    if (is_blocking)
        opt.window = 0;
    struct bench_calls states[2] = {{NULL, 0, 0, 0, 0, 0}, {NULL, 0, 0, 0, 0, 0}};
    struct bench_case cases[2];
    int r = 0;
    for (int i = 0; i < n && r >= 0; i++) {
        states[i] = (struct bench_calls){.window = opt.window};
        if ((r = bench_connect(addresses[i], &states[i].bus)) < 0)
            fprintf(stderr, "quendra-bench-replay: cannot connect to %s: %s\n", addresses[i], strerror(-r));
        cases[i] = (struct bench_case){.mode = names[i], .run = is_blocking ? blocking : windowed,
                                       .state = &states[i], .min_batch = 8L * opt.window};
    }
    if (r >= 0 && (r = bench_run(&opt, cases, n)) < 0)
        fprintf(stderr, "quendra-bench-replay: a call failed (%d)\n", r);
    for (int i = 0; i < n && r >= 0; i++)
        if (states[i].reply_bytes != opt.size) {
            fprintf(stderr, "quendra-bench-replay: replies have %zu bytes, not --size %zu\n", states[i].reply_bytes,
                    opt.size);
            r = -1;
        }
    if (r >= 0)
        bench_report(&opt, cases, n);
    for (int i = 0; i < n; i++)
        sd_bus_flush_close_unref(states[i].bus);
    return r < 0 ? 1 : 0;
}
