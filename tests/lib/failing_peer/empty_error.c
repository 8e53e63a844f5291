/* Preloaded ahead of libsystemd by empty_error_test: a blocking call of the
 * member below fails without filling in the caller's error, as no failure of
 * the real sd_bus_call() does; every other call goes to the real one. */
#define _GNU_SOURCE
#include <systemd/sd-bus.h>

#include <dlfcn.h>
#include <errno.h>
#include <string.h>

/* How many calls this object failed; the test finds it to know it was loaded. */
__attribute__((visibility("default"))) unsigned quendra_test_empty_errors = 0;

__attribute__((visibility("default"))) int sd_bus_call(sd_bus *bus, sd_bus_message *m, uint64_t usec,
                                                       sd_bus_error *ret_error, sd_bus_message **reply) {
    const char *member = sd_bus_message_get_member(m);
    if (member && strcmp(member, "FailWithoutError") == 0) {
        quendra_test_empty_errors++;
        return -EIO;
    }
    typedef int (*call_fn)(sd_bus *, sd_bus_message *, uint64_t, sd_bus_error *, sd_bus_message **);
    static call_fn real;
    if (!real)
        real = (call_fn)dlsym(RTLD_NEXT, "sd_bus_call");
    if (!real)
        return -ENOSYS;
    return real(bus, m, usec, ret_error, reply);
}
