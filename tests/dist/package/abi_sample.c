/* A small library in the shape of libquendra's interface (a blocking call, a
 * non-blocking one with a callback type), built as it is and with one change
 * each, to show that check-abi.sh fails on every kind of change. CHANGE picks
 * it; 0 is none. */
#include <stddef.h>

#if CHANGE == 3
typedef void (*reply_cb)(char *reply, void *user_data); /* the callback's parameter */
#else
typedef void (*reply_cb)(const char *reply, void *user_data);
#endif

#if CHANGE == 1
int sample_call(void *bus, const char *request) /* the return type */
#elif CHANGE == 2
char *sample_call(void *bus, char *request) /* a parameter, const dropped */
#elif CHANGE == 4
char *sample_call(void *bus, const char *request, int flags) /* a parameter added */
#else
char *sample_call(void *bus, const char *request)
#endif
{
    (void)bus;
    (void)request;
#if CHANGE == 4
    (void)flags;
#endif
#if CHANGE == 1
    return 0;
#else
    return NULL;
#endif
}

#if CHANGE != 5 /* an export removed */
int sample_call_async(void *bus, const char *request, reply_cb callback, void *user_data) {
    (void)bus;
    (void)request;
    (void)callback;
    (void)user_data;
    return 0;
}
#endif

#if CHANGE == 6 /* an export added */
int sample_check(const char *reply) {
    return reply != NULL;
}
#endif
