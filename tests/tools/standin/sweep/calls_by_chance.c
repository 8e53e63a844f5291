/* Registers itself with the time in its version, then reads the receivers or
 * not, by chance: no two runs make the same calls. */
#include <quendra.h>

#include <stdio.h>
#include <time.h>
#include <unistd.h>

static int succeeded(char *reply) {
    int ok = quendra_dbus_check_call_successful(reply, NULL);
    g_free(reply);
    return ok;
}

int main(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    sd_bus *bus = NULL;
    if (sd_bus_open_user(&bus) < 0)
        return 2;
    char request[128];
    snprintf(request, sizeof request, "{\"name\": \"by-chance\", \"version\": \"%ld.%09ld-%ld\"}",
             (long)now.tv_sec, now.tv_nsec, (long)getpid());
    int ok = succeeded(com_zelvo_Quendra_Application_Register(bus, request));
    if (ok && (now.tv_nsec / 1000) % 2)
        ok = succeeded(com_zelvo_Quendra_Recv_Get(bus, "{}"));
    sd_bus_flush_close_unref(bus);
    return ok ? 0 : 1;
}
