/* The blocking call on GDBus: g_dbus_connection_call_sync on a connection of
 * its own to the same bus, the reply text copied out as the library does. */
#include "common.h"

#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

/* Hands batch_gdbus() to bench_run() as the single case; a batch makes its calls strictly one
   after another and stops at the first failure. The state carries the connection in and the length
   of the latest reply out. main() compares that length with --size before reporting, so replies of
   another size give exit status 1 and no report. */
struct state {
    GDBusConnection *bus;
    size_t reply_bytes;
};

static int call_gdbus(struct state *s) {
    GError *error = NULL;
    /* The call takes over the floating request variant, so nothing here releases it. A reply of a
       type other than (s) comes back as an error, which the unpacking below relies on. */
    GVariant *ret = g_dbus_connection_call_sync(
        s->bus, BENCH_SERVICE, BENCH_PATH, BENCH_INTERFACE, BENCH_MEMBER,
        g_variant_new("(s)", BENCH_REQUEST), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, NULL,
        &error);
    if (!ret) {
        fprintf(stderr, "quendra-bench-gdbus: %s\n", error->message);
        g_error_free(error);
        return -1;
    }
    char *copy = NULL;
    /* "s" yields a newly allocated string, so it outlives the variant and needs its own g_free(). */
    g_variant_get(ret, "(s)", &copy);
    g_variant_unref(ret);
    s->reply_bytes = strlen(copy);
    g_free(copy);
    return 0;
}

static int batch_gdbus(void *p, long calls) {
    for (long i = 0; i < calls; i++)
        if (call_gdbus(p) < 0)
            return -1;
    return 0;
}

int main(int argc, char **argv) {
    struct bench_options opt;
    bench_parse(argc, argv, &opt, "gdbus");
    if (!opt.address) {
        fprintf(stderr, "quendra-bench-gdbus: no --address and no DBUS_SESSION_BUS_ADDRESS\n");
        return 64;
    }
    GError *error = NULL;
    struct state s = {
        .bus = g_dbus_connection_new_for_address_sync(
            opt.address,
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
            NULL, NULL, &error),
    };
    if (!s.bus) {
        fprintf(stderr, "quendra-bench-gdbus: cannot connect: %s\n", error->message);
        return 1;
    }
    /* Each call blocks until its reply, so a --window given is overridden. */
    opt.window = 0;
    struct bench_case c = {.mode = "gdbus", .run = batch_gdbus, .state = &s};
    int r = bench_run(&opt, &c, 1);
    if (r >= 0 && s.reply_bytes != opt.size) {
        fprintf(stderr, "quendra-bench-gdbus: replies have %zu bytes, not --size %zu\n", s.reply_bytes,
                opt.size);
        r = -1;
    }
    if (r >= 0)
        bench_report(&opt, &c, 1);
    g_dbus_connection_close_sync(s.bus, NULL, NULL);
    g_object_unref(s.bus);
    return r < 0 ? 1 : 0;
}
