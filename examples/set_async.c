/* Sets up a network sender and a network receiver without blocking: both
 * calls are queued at once, and an sd-event loop runs until both replies
 * have been handled. Connects to the session bus (DBUS_SESSION_BUS_ADDRESS). */
#include <quendra.h>
#include <systemd/sd-event.h>

#include <stdio.h>
#include <string.h>

struct calls {
    sd_event *loop;
    int pending;
    int failed;
};

struct call {
    const char *what;
    struct calls *all;
};

/* The reply text is lent: it is gone once this returns. */
static void on_reply(const char *reply_json, void *user_data) {
    struct call *call = user_data;
    char *error = NULL;
    if (quendra_dbus_check_call_successful(reply_json, &error)) {
        printf("%s: %s\n", call->what, reply_json);
    } else {
        fprintf(stderr, "%s failed: %s\n", call->what, error ? error : "no explanation");
        call->all->failed = 1;
    }
    g_free(error);
    if (--call->all->pending == 0)
        sd_event_exit(call->all->loop, 0);
}

static void count_start(struct calls *all, const struct call *call, int r) {
    if (r >= 0) {
        all->pending++;
        return;
    }
    fprintf(stderr, "%s not sent: %s\n", call->what, strerror(-r));
    all->failed = 1;
}

int main(void) {
    sd_bus *bus = NULL;
    sd_event *loop = NULL;
    int r = sd_bus_open_user(&bus);
    if (r < 0) {
        fprintf(stderr, "cannot connect to the session bus: %s\n", strerror(-r));
        return 2;
    }
    r = sd_event_default(&loop);
    if (r >= 0)
        r = sd_bus_attach_event(bus, loop, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        fprintf(stderr, "cannot run an event loop: %s\n", strerror(-r));
        sd_bus_flush_close_unref(bus);
        sd_event_unref(loop);
        return 2;
    }

    struct calls all = {loop, 0, 0};
    struct call sender = {"Netsend.Set", &all};
    struct call receiver = {"Netrecv.Set", &all};
    r = com_zelvo_Quendra_Send_Set_async(
        bus, "{\"id\": \"tx-1\", \"address\": \"239.69.1.1\", \"enabled\": true}", on_reply, &sender);
    count_start(&all, &sender, r);
    r = com_zelvo_Quendra_Recv_Set_async(
        bus, "{\"id\": \"rx-1\", \"address\": \"239.69.1.1\", \"sink\": {\"latency_ms\": 5}}", on_reply,
        &receiver);
    count_start(&all, &receiver, r);

    /* No call waits longer than the connection's method-call timeout (25 s by
     * default), so the loop ends. */
    if (all.pending > 0)
        sd_event_loop(loop);

    sd_bus_detach_event(bus);
    sd_bus_flush_close_unref(bus);
    sd_event_unref(loop);
    return all.failed ? 1 : 0;
}
