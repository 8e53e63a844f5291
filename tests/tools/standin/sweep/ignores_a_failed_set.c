/* Sets a receiver up and exits 0 whatever the reply said: the device may not
 * have the receiver when it claims success (the sweep's "lost"). */
#include <quendra.h>

int main(void) {
    sd_bus *bus = NULL;
    if (sd_bus_open_user(&bus) < 0)
        return 2;
    g_free(com_zelvo_Quendra_Recv_Set(bus, "{\"id\": \"rx-1\", \"enabled\": true}"));
    sd_bus_flush_close_unref(bus);
    return 0;
}
