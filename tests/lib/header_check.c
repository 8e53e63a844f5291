/* Compiled once per C and C++ standard (header_check_cxx.cpp includes this file):
 * the public header must stand on its own, and C++ reaches the symbol
 * `template` as quendra_template. */
#include <quendra.h>

#ifdef __cplusplus
#define TEMPLATE quendra_template
extern "C" {
#else
#define TEMPLATE template
#endif

typedef char *(*template_fn)(sd_bus *, const char *, const char *, const char *);

/* Each assignment checks a prototype; the result lets a test compare symbols. */
template_fn HEADER_CHECK(void) {
    int (*async_fn)(sd_bus *, const char *, const char *, const char *, async_reply_cb, void *) =
        template_async;
    char *(*named)(sd_bus *, const char *) = com_zelvo_Quendra_DeviceInfo_Patch;
    int (*named_async)(sd_bus *, const char *, async_reply_cb, void *) =
        com_zelvo_Quendra_Send_Set_async;
    gboolean (*check)(const char *, char **) = quendra_dbus_check_call_successful;
    (void)async_fn;
    (void)named;
    (void)named_async;
    (void)check;
    return TEMPLATE;
}

#ifdef __cplusplus
}
#endif
