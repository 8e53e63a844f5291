/* A device program as it is written: it opens the system bus with
 * sd_bus_open_system() and calls send.get there. Prints the reply string, or
 * the D-Bus error's name; exits 0 on a reply, 1 on an error, 2 when it cannot
 * open the bus. */
#include <systemd/sd-bus.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    sd_bus *bus = NULL;
    sd_bus_message *reply = NULL;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const char *text = NULL;
    int r = sd_bus_open_system(&bus);
    if (r < 0) {
        fprintf(stderr, "cannot open the system bus: %s\n", strerror(-r));
        return 2;
    }
    r = sd_bus_call_method(bus, "com.zelvo.Quendra", "/com/zelvo/Quendra", "com.zelvo.Quendra.Netsend", "Get",
                           &error, &reply, "s", "{}");
    if (r >= 0)
        r = sd_bus_message_read(reply, "s", &text);
    if (r >= 0)
        printf("%s\n", text);
    else
        printf("%s\n", error.name ? error.name : strerror(-r));
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return r >= 0 ? 0 : 1;
}
