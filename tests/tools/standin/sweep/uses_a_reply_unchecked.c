/* Prints the length of a reply without checking it for NULL: every fault
 * that leaves no reply text crashes it (the sweep's "crashed"). */
#include <quendra.h>

#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

/* Under AddressSanitizer the crash stays a crash (a signal), not ASan's
 * report and exit status 1. */
const char *__asan_default_options(void);
const char *__asan_default_options(void) { return "handle_segv=0"; }

int main(void) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    sd_bus *bus = NULL;
    if (sd_bus_open_user(&bus) < 0)
        return 2;
    char *reply = com_zelvo_Quendra_Send_Get(bus, "{}");
    printf("%zu\n", strlen(reply));
    g_free(reply);
    sd_bus_flush_close_unref(bus);
    return 0;
}
