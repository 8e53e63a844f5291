/* Tests of a receiver's setup under GLib's test framework, against the
 * stand-in: its success, the service's refusal, and a D-Bus error answer that
 * the stand-in gives on purpose. Run it as
 *   quendra-standin --run --fault 'recv.remove=error:com.example.Error.Busy' -- ./glib_test
 * g_test_init() makes warnings fatal, and the library logs a failed call as a
 * warning: the test that expects the failure says so first. */
#include <quendra.h>

static sd_bus *bus;

/* The service's own answer, read with the reply check. */
static gboolean set_receiver(const char *request, char **explanation) {
    char *reply = com_zelvo_Quendra_Recv_Set(bus, request);
    g_assert_nonnull(reply);
    gboolean ok = quendra_dbus_check_call_successful(reply, explanation);
    g_free(reply);
    return ok;
}

static void test_set_receiver(void) {
    char *explanation = NULL;
    g_assert_true(set_receiver("{\"id\": \"rx-1\", \"address\": \"239.69.1.1\"}", &explanation));
    g_assert_null(explanation);
}

/* A refusal is a reply like any other: nothing is logged. */
static void test_set_receiver_refused(void) {
    char *explanation = NULL;
    g_assert_false(set_receiver("{\"id\": \"rx-1\", \"address\": \"not an address\"}", &explanation));
    g_assert_nonnull(explanation);
    g_assert_true(g_str_has_prefix(explanation, "member \"address\""));
    g_free(explanation);
}

/* A D-Bus error answer is no reply at all, and one warning. */
static void test_remove_receiver_d_bus_error(void) {
    g_test_expect_message(NULL, G_LOG_LEVEL_WARNING,
                          "Failed to call dbus method com.zelvo.Quendra.Netrecv/Remove (*). "
                          "Error: com.example.Error.Busy : *");
    char *reply = com_zelvo_Quendra_Recv_Remove(bus, "{\"id\": \"rx-1\"}");
    g_test_assert_expected_messages();
    g_assert_null(reply);
}

int main(int argc, char **argv) {
    g_test_init(&argc, &argv, NULL);
    int r = sd_bus_open_user(&bus);
    if (r < 0)
        g_error("cannot connect to the session bus: %s", g_strerror(-r));
    g_test_add_func("/receiver/set", test_set_receiver);
    g_test_add_func("/receiver/set/refused", test_set_receiver_refused);
    g_test_add_func("/receiver/remove/d-bus-error", test_remove_receiver_d_bus_error);
    int status = g_test_run();
    sd_bus_flush_close_unref(bus);
    return status;
}
