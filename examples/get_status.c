/* Asks the service for the status of the network receivers and checks the reply.
 * Connects to the session bus (DBUS_SESSION_BUS_ADDRESS). */
#include <quendra.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    sd_bus *bus = NULL;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        fprintf(stderr, "cannot connect to the session bus: %s\n", strerror(-r));
        return 2;
    }

    char *reply = com_zelvo_Quendra_Recv_Get_Status(bus, "{}");
    char *error = NULL;
    gboolean ok = quendra_dbus_check_call_successful(reply, &error);
    if (reply)
        printf("%s\n", reply);
    if (!ok)
        fprintf(stderr, "failed: %s\n", error ? error : "no explanation");

    g_free(error);
    g_free(reply);
    sd_bus_flush_close_unref(bus);
    return ok ? 0 : 1;
}
