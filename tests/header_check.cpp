// Compiled once per C++ standard: the public header must stand on its own,
// and quendra_template is how C++ reaches the symbol `template`.
#include <quendra.h>

using template_fn = char *(*)(sd_bus *, const char *, const char *, const char *);

extern "C" template_fn HEADER_CHECK() {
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
    return quendra_template;
}
