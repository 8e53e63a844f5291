/* Sets a receiver up, trying again until the service says it succeeded: a
 * failure that persists keeps it going for ever (the sweep's "hung"). */
#include <quendra.h>

#include <unistd.h>

int main(void) {
    sd_bus *bus = NULL;
    if (sd_bus_open_user(&bus) < 0)
        return 2;
    for (;;) {
        char *reply = com_zelvo_Quendra_Recv_Set(bus, "{\"id\": \"rx-1\"}");
        int ok = quendra_dbus_check_call_successful(reply, NULL);
        g_free(reply);
        if (ok)
            break;
        usleep(20 * 1000);
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
