/* Takes ownership of the device and sets up a network receiver listening to an
 * address, on one connection, so that no other client changes the device in
 * between. A call that gets no reply text (a D-Bus error, a timeout: the
 * library has logged why) is tried once more; a refusal by the service is not.
 *
 * Usage: set_receiver ID ADDRESS
 * Connects to the session bus (DBUS_SESSION_BUS_ADDRESS). Exits 0 once the
 * receiver is set, 1 when the service refuses, 2 when a call got no reply
 * twice, 64 for a bad command line. */
#include <quendra.h>

#include <stdio.h>
#include <string.h>

typedef char *(*blocking_call)(sd_bus *, const char *);

/* The call's reply, or NULL when it got none twice. */
static char *call_retrying_once(blocking_call call, sd_bus *bus, const char *request, const char *what) {
    char *reply = call(bus, request);
    if (!reply) {
        fprintf(stderr, "%s: no reply; trying once more\n", what);
        reply = call(bus, request);
    }
    if (!reply)
        fprintf(stderr, "%s: no reply again; giving up\n", what);
    return reply;
}

/* 0 when `reply` reports success, else 1 after saying why; releases `reply`. */
static int outcome(char *reply, const char *what) {
    char *error = NULL;
    int status = 0;
    if (quendra_dbus_check_call_successful(reply, &error)) {
        printf("%s: %s\n", what, reply);
    } else {
        fprintf(stderr, "%s: refused: %s\n", what, error ? error : "no explanation");
        status = 1;
    }
    g_free(error);
    g_free(reply);
    return status;
}

/* Ids and addresses need no JSON escaping: letters, digits and . _ - : only. */
static int plain(const char *text) {
    size_t n = strlen(text);
    return n > 0 && n <= 64 &&
           strspn(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-:") == n;
}

int main(int argc, char **argv) {
    if (argc != 3 || !plain(argv[1]) || !plain(argv[2])) {
        fprintf(stderr, "usage: set_receiver ID ADDRESS (each 1 to 64 of A-Z a-z 0-9 . _ - :)\n");
        return 64;
    }
    sd_bus *bus = NULL;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        fprintf(stderr, "cannot connect to the session bus: %s (is DBUS_SESSION_BUS_ADDRESS set?)\n",
                strerror(-r));
        return 2;
    }

    int status = 2;
    char *reply = call_retrying_once(com_zelvo_Quendra_Take_Ownership, bus, "{}", "ownership");
    if (reply && (status = outcome(reply, "ownership")) == 0) {
        char request[256];
        snprintf(request, sizeof request, "{\"id\": \"%s\", \"address\": \"%s\", \"enabled\": true}",
                 argv[1], argv[2]);
        reply = call_retrying_once(com_zelvo_Quendra_Recv_Set, bus, request, "receiver");
        status = reply ? outcome(reply, "receiver") : 2;
    }
    sd_bus_flush_close_unref(bus); /* the ownership ends with the connection */
    return status;
}
