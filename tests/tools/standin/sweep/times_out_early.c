/* Sets a receiver up and reads it back, checking every reply as
 * checks_every_reply does, but gives each call 250 ms, a timeout of its own
 * shorter than the bus's: an answer that comes in the bus's time but after
 * its own fails it (the sweep's "slow" kind finds it). */
#include <quendra.h>

#include <stdio.h>

static int succeeded(char *reply, const char *what) {
    int ok = quendra_dbus_check_call_successful(reply, NULL);
    if (!ok)
        fprintf(stderr, "%s failed\n", what);
    g_free(reply);
    return ok;
}

int main(void) {
    sd_bus *bus = NULL;
    if (sd_bus_open_user(&bus) < 0 || sd_bus_set_method_call_timeout(bus, 250 * 1000) < 0)
        return 2;
    int ok = succeeded(com_zelvo_Quendra_Recv_Set(bus, "{\"id\": \"rx-1\", \"enabled\": true}"), "set") &&
             succeeded(com_zelvo_Quendra_Recv_Get(bus, "{\"id\": \"rx-1\"}"), "get");
    sd_bus_flush_close_unref(bus);
    return ok ? 0 : 1;
}
