/* The program the sweep benchmark sweeps: 20 calls that set up and read
 * back five senders and five receivers, every reply checked, status 1 on the
 * first failure. Connects to the session bus (DBUS_SESSION_BUS_ADDRESS). */
#include <quendra.h>

#include <stdio.h>

typedef char *(*blocking_call)(sd_bus *, const char *);

static int succeeded(sd_bus *bus, blocking_call call, const char *request) {
    char *reply = call(bus, request);
    int ok = quendra_dbus_check_call_successful(reply, NULL);
    g_free(reply);
    return ok;
}

int main(void) {
    sd_bus *bus = NULL;
    if (sd_bus_open_user(&bus) < 0)
        return 2;
    int ok = 1;
    for (int i = 1; ok && i <= 5; i++) {
        char request[64];
        snprintf(request, sizeof request, "{\"id\": \"tx-%d\", \"enabled\": true}", i);
        ok = succeeded(bus, com_zelvo_Quendra_Send_Set, request);
        snprintf(request, sizeof request, "{\"id\": \"tx-%d\"}", i);
        ok = ok && succeeded(bus, com_zelvo_Quendra_Send_Get, request);
        snprintf(request, sizeof request, "{\"id\": \"rx-%d\", \"enabled\": true}", i);
        ok = ok && succeeded(bus, com_zelvo_Quendra_Recv_Set, request);
        snprintf(request, sizeof request, "{\"id\": \"rx-%d\"}", i);
        ok = ok && succeeded(bus, com_zelvo_Quendra_Recv_Get, request);
    }
    sd_bus_flush_close_unref(bus);
    return ok ? 0 : 1;
}
