/* Blocking and non-blocking calls through the library and the same sequences
 * written directly on sd-bus, and the library's reply check against a bare
 * Jansson parse. Several modes given together (--mode direct,template) take
 * turns batch by batch; each prints one "result" line. */
#include "common.h"

#include <jansson.h>
#include <quendra.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MODES "template|named|direct|async-lib|async-direct|check-lib|check-jansson"
/* The same bound as the eight rows of times that bench_run() keeps; it refuses more cases than
   that. */
#define MAX_CASES 8

struct state {
    struct bench_calls c; /* first: the non-blocking calls' handlers get it */
    const char *text;     /* the checked reply, check modes */
};

static int finish(struct state *s, char *reply) {
    if (!reply)
        return -1;
    s->c.reply_bytes = strlen(reply);
    g_free(reply);
    return 0;
}

static int call_template(void *p, long calls) {
    struct state *s = p;
    for (long i = 0; i < calls; i++)
        if (finish(s, template(s->c.bus, BENCH_REQUEST, BENCH_INTERFACE, BENCH_MEMBER)) < 0)
            return -1;
    return 0;
}

static int call_named(void *p, long calls) {
    struct state *s = p;
    for (long i = 0; i < calls; i++)
        if (finish(s, com_zelvo_Quendra_Recv_Get_Status(s->c.bus, BENCH_REQUEST)) < 0)
            return -1;
    return 0;
}

/* What a caller writes without the library: the same steps, reply copy included. */
static char *direct_call(sd_bus *bus) {
    sd_bus_message *request = NULL, *reply = NULL;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const char *text;
    char *copy = NULL;
    int r = sd_bus_message_new_method_call(bus, &request, BENCH_SERVICE, BENCH_PATH,
                                           BENCH_INTERFACE, BENCH_MEMBER);
    if (r >= 0)
        r = sd_bus_message_append(request, "s", BENCH_REQUEST);
    if (r >= 0)
        r = sd_bus_call(bus, request, 0, &error, &reply);
    if (r >= 0)
        r = sd_bus_message_read(reply, "s", &text);
    if (r >= 0)
        copy = g_strdup(text);
    sd_bus_error_free(&error);
    sd_bus_message_unref(request);
    sd_bus_message_unref(reply);
    return copy;
}

static int call_direct(void *p, long calls) {
    struct state *s = p;
    for (long i = 0; i < calls; i++)
        if (finish(s, direct_call(s->c.bus)) < 0)
            return -1;
    return 0;
}

static void on_lib_reply(const char *reply_json, void *user_data) {
    struct bench_calls *c = user_data;
    if (reply_json)
        c->reply_bytes = strlen(reply_json);
    else
        c->failed++;
    c->done++;
}

/* The same driver for the library and for sd-bus: only the issue and the
 * handler differ. */
static int issue_lib(struct bench_calls *c) {
    return template_async(c->bus, BENCH_REQUEST, BENCH_INTERFACE, BENCH_MEMBER, on_lib_reply, c);
}

static int issue_direct(struct bench_calls *c) {
    return sd_bus_call_method_async(c->bus, NULL, BENCH_SERVICE, BENCH_PATH, BENCH_INTERFACE, BENCH_MEMBER,
                                    bench_on_string_reply, c, "s", BENCH_REQUEST);
}

static int async_lib(void *p, long calls) { return bench_windowed(&((struct state *)p)->c, calls, issue_lib); }
static int async_direct(void *p, long calls) { return bench_windowed(&((struct state *)p)->c, calls, issue_direct); }

/* Uses only the text, so the check modes run with a null bus. */
static int check_lib(void *p, long calls) {
    struct state *s = p;
    for (long i = 0; i < calls; i++) {
        char *error = NULL;
        if (!quendra_dbus_check_call_successful(s->text, &error))
            return -1;
    }
    return 0;
}

/* The bare parse with the same two look-ups and the same comparison. */
static int check_jansson(void *p, long calls) {
    struct state *s = p;
    for (long i = 0; i < calls; i++) {
        json_t *doc = json_loads(s->text, 0, NULL);
        if (!doc)
            return -1;
        int ok = 0;
        /* An "error" member of whatever value makes the reply a failure, and then "status" isn't
           looked at. */
        if (!json_object_get(doc, "error")) {
            json_t *status = json_object_get(doc, "status");
            /* json_string_value() gives null when status is not a string, which g_strcmp0()
               accepts and finds unequal to "ok". */
            ok = status && g_strcmp0(json_string_value(status), "ok") == 0;
        }
        /* The looked-up members are borrowed from doc, so it is released only after the
           comparison. */
        json_decref(doc);
        if (!ok)
            return -1;
    }
    return 0;
}

/* Modes measured together must be of one kind, because the kind decides whether a bus is needed
   and what the window means. */
enum kind { BLOCKING, NON_BLOCKING, CHECK };

static const struct {
    const char *mode;
    bench_batch_fn run;
    enum kind kind;
} modes[] = {
    {"template", call_template, BLOCKING},        {"named", call_named, BLOCKING},
    {"direct", call_direct, BLOCKING},            {"async-lib", async_lib, NON_BLOCKING},
    {"async-direct", async_direct, NON_BLOCKING}, {"check-lib", check_lib, CHECK},
    {"check-jansson", check_jansson, CHECK},
};

int main(int argc, char **argv) {
    struct bench_options opt;
    bench_parse(argc, argv, &opt, MODES);

    struct bench_case cases[MAX_CASES];
    struct state states[MAX_CASES];
    char *list = strdup(opt.modes);
    int n = 0, kind = -1;
    for (char *save, *mode = strtok_r(list, ",", &save); mode; mode = strtok_r(NULL, ",", &save)) {
        size_t m = 0;
        while (m < sizeof modes / sizeof modes[0] && strcmp(modes[m].mode, mode) != 0)
            m++;
        if (m == sizeof modes / sizeof modes[0] || n == MAX_CASES ||
            (kind >= 0 && (int)modes[m].kind != kind)) {
            fprintf(stderr, "quendra-bench-calls: %s: up to %d modes of one kind among %s\n",
                    opt.modes, MAX_CASES, MODES);
            return 64;
        }
        kind = (int)modes[m].kind;
        cases[n] = (struct bench_case){.mode = modes[m].mode, .run = modes[m].run, .state = &states[n]};
        states[n] = (struct state){.c = {.window = opt.window}};
        n++;
    }
    if (n == 0) {
        fprintf(stderr, "quendra-bench-calls: no mode\n");
        return 64;
    }

    char *text = NULL;
    sd_bus *bus = NULL;
    if (kind == CHECK) {
        text = bench_reply_text(opt.size);
        opt.window = 0;
    } else {
        if (!opt.address) {
            fprintf(stderr, "quendra-bench-calls: no --address and no DBUS_SESSION_BUS_ADDRESS\n");
            return 64;
        }
        if (kind == NON_BLOCKING && opt.window < 1) {
            fprintf(stderr, "quendra-bench-calls: non-blocking modes need --window 1 or more\n");
            return 64;
        }
        if (kind == BLOCKING)
            opt.window = 0;
        int r = bench_connect(opt.address, &bus);
        if (r < 0) {
            fprintf(stderr, "quendra-bench-calls: cannot connect to %s: %s\n", opt.address, strerror(-r));
            return 1;
        }
    }
    for (int i = 0; i < n; i++) {
        states[i].c.bus = bus;
        states[i].text = text;
        /* A batch of non-blocking calls fills and drains its window: let it
         * be long enough for the steady state to dominate. */
        cases[i].min_batch = 8L * opt.window;
    }

    int r = bench_run(&opt, cases, n);
    if (r < 0)
        fprintf(stderr, "quendra-bench-calls: %s: a call failed (%d)\n", opt.modes, r);
    for (int i = 0; i < n && r >= 0; i++)
        if (kind != CHECK && states[i].c.reply_bytes != opt.size) {
            fprintf(stderr, "quendra-bench-calls: replies have %zu bytes, not --size %zu\n",
                    states[i].c.reply_bytes, opt.size);
            r = -1;
        }
    if (r >= 0)
        bench_report(&opt, cases, n);
    sd_bus_flush_close_unref(bus);
    free(text);
    free(list);
    return r < 0 ? 1 : 0;
}
