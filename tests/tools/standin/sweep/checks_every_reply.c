/* Sets a receiver up and reads it back, checking every reply: any failure
 * ends it with status 1, so that a sweep finds only reported and recovered. */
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
    if (sd_bus_open_user(&bus) < 0)
        return 2;
    int ok = succeeded(com_zelvo_Quendra_Recv_Set(bus, "{\"id\": \"rx-1\", \"enabled\": true}"), "set") &&
             succeeded(com_zelvo_Quendra_Recv_Get(bus, "{\"id\": \"rx-1\"}"), "get");
    sd_bus_flush_close_unref(bus);
    return ok ? 0 : 1;
}
