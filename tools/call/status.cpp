// One call and the exit status it gives: the library's line for a failed
// call is shown and its D-Bus error name kept, then the bus is asked what
// the failure was.
#include "call.h"

#include "clock.h"
#include "log_lines.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <utility>

namespace call {

namespace {

using tools::diagnostic;
using tools::exit_call_failed;
using tools::exit_ok;
using tools::exit_service_error;
using tools::exit_temporary;
using tools::exit_unavailable;

constexpr const char *service_name = QUENDRA_SERVICE_NAME;

// A request longer than this that costs the connection probably exceeded the
// bus's message size limit (the system bus's default is 32 MiB, and few buses
// are set below 1 MiB).
constexpr size_t large_request = 1024 * 1024;

// Whether an error's message is the bus's own refusal under its security
// policy: dbus-daemon words one by its configuration "Rejected send message,
// ..." (or "receive"), one by AppArmor or SELinux "An ... policy prevents
// this sender ...". A service's own AccessDenied says something else.
bool is_policy_refusal(const char *message, size_t length) {
    for (const char *start : {"Rejected send message", "Rejected receive message"})
        if (length >= strlen(start) && strncmp(message, start, strlen(start)) == 0)
            return true;
    static const char mediated[] = " policy prevents this sender";
    return length >= 3 && strncmp(message, "An ", 3) == 0 &&
           memmem(message, length, mediated, sizeof mediated - 1);
}

// The library's one line for a failed call, without GLib's decoration.
void on_log_line(const gchar * /*domain*/, GLogLevelFlags /*level*/, const gchar *line,
                 gpointer data) {
    auto *s = static_cast<session *>(data);
    const char *message;
    size_t length;
    quendra_log::read_error(line ? line : "", s->error_name, sizeof s->error_name, &message,
                            &length);
    s->policy_refusal = strcmp(s->error_name, "org.freedesktop.DBus.Error.AccessDenied") == 0 &&
                        is_policy_refusal(message, length);
    diagnostic("%s", line ? line : "");
}

// The connection's reply timeout: --timeout's, else sd-bus's default (25 s,
// or $SYSTEMD_BUS_TIMEOUT).
uint64_t reply_timeout(const session &s) {
    uint64_t usec = 25 * 1000000ULL;
#if QUENDRA_HAVE_CALL_TIMEOUT
    if (sd_bus_get_method_call_timeout(s.bus, &usec) < 0)
        usec = 25 * 1000000ULL;
#else
    (void)s;
#endif
    return usec;
}

// The step as it was typed: "send.get", "--member Ping".
const char *typed_step(const step &st, char *buffer, size_t size) {
    if (st.op)
        snprintf(buffer, size, "%s", st.op->name);
    else if (st.interface)
        snprintf(buffer, size, "--interface %s --member %s", st.interface, st.member);
    else
        snprintf(buffer, size, "--member %s", st.member);
    return buffer;
}

// What to try after a call that got no answer in time.
void say_timed_out(const session &s, const step &st) {
    char typed[600];
    const double seconds = static_cast<double>(reply_timeout(s)) / 1e6;
    diagnostic("%s got no answer within %g s", typed_step(st, typed, sizeof typed), seconds);
    if (st.op && !st.op->changes_state)
        diagnostic("the device may be busy: try again, or wait longer with --timeout TIME");
    else
        diagnostic("the device may have made the change without its answer arriving: read the "
                   "device's state (a .get operation) before trying again, or wait longer with "
                   "--timeout TIME");
}

// Who was refused, and where the rules that refused it live.
void say_policy_refused(const session &s) {
    char user[160];
    const bool local = s.o->bus.kind != tools::bus_kind::host &&
                       s.o->bus.kind != tools::bus_kind::machine;
    diagnostic("the bus's security policy refused the call (the device never saw it) for %s; a "
               "system bus's policy lives in /usr/share/dbus-1/system.d/ and /etc/dbus-1/system.d/",
               tools::connection_user(s.bus, local, user, sizeof user));
}

struct async_result {
    bool done = false;
    text_ptr reply;
};

void on_async_reply(const char *reply_json, void *user_data) {
    auto *result = static_cast<async_result *>(user_data);
    result->reply.reset(g_strdup(reply_json)); // lent only for the callback's run
    result->done = true;
}

// Returns the reply, or null when the call failed; the library has logged
// why, or the connection broke before the reply came.
text_ptr call(session &s, const step &st, const char *request) {
    if (s.connection_lost) {
        diagnostic("the connection was lost at an earlier step");
        return nullptr;
    }
    if (!st.async)
        return text_ptr(st.op ? st.op->call(s.bus, request)
                              : quendra_template(s.bus, request, st.interface, st.member));

    async_result result;
    int r = st.op ? st.op->call_async(s.bus, request, on_async_reply, &result)
                  : template_async(s.bus, request, st.interface, st.member, on_async_reply, &result);
    if (r < 0)
        return nullptr;
    while (!result.done) {
        r = sd_bus_process(s.bus, nullptr);
        if (r == 0)
            r = sd_bus_wait(s.bus, UINT64_MAX); // wakes for the reply or its timeout
        if (r < 0) {
            s.connection_lost = true;
            diagnostic("lost the connection before the reply: %s", g_strerror(-r));
            return nullptr;
        }
    }
    return std::move(result.reply);
}

// The status of a call that got no reply: 75 when the connection is gone or
// the answer did not come in time, 69 when the bus says nobody owns the
// service's name (the service's own error answer could claim anything), 2
// for any other error answer.
int failed_call_status(session &s, const step &st, const char *request, uint64_t elapsed_usec) {
    if (s.connection_lost)
        return exit_temporary;
    if (sd_bus_is_open(s.bus) <= 0) {
        s.connection_lost = true;
        size_t length = strlen(request);
        if (length > large_request)
            diagnostic("the bus closed the connection: the request (%zu bytes) may exceed the "
                       "bus's message size limit",
                       length);
        else
            diagnostic("the bus closed the connection");
        return exit_temporary;
    }
    int owned = tools::name_has_owner(s.bus, service_name);
    if (owned == 0 && strcmp(s.error_name, "org.freedesktop.DBus.Error.NoReply") == 0) {
        diagnostic("the service left the bus during the call, without answering: nobody owns "
                   "the name %s there now",
                   service_name);
        return exit_unavailable;
    }
    if (owned == 0) {
        diagnostic("nobody owns the name %s on this bus: is the service, or quendra-standin, "
                   "running there?",
                   service_name);
        return exit_unavailable;
    }
    if (s.policy_refusal) {
        say_policy_refused(s);
        return tools::exit_no_permission;
    }
    if (owned < 0)
        return exit_temporary;
    if (strcmp(s.error_name, "org.freedesktop.DBus.Error.NoReply") == 0 ||
        strcmp(s.error_name, "org.freedesktop.DBus.Error.Timeout") == 0) {
        // NoReply also comes of a service that left without answering.
        if (elapsed_usec >= reply_timeout(s))
            say_timed_out(s, st);
        return exit_temporary;
    }
    return exit_call_failed;
}

} // namespace

void catch_log_lines(session *s) { g_log_set_default_handler(on_log_line, s); }

int open_bus(const options &o, tools::bus_ptr *ret_bus) {
    sd_bus *bus = nullptr;
    int r = tools::open_bus(o.bus.kind, o.bus.where, &bus, o.timeout_usec);
    if (r < 0) {
        tools::connect_failure(o.bus.kind, o.bus.where, r);
        // A bus that did not answer in time may yet: only that is worth a retry.
        return r == -ETIMEDOUT ? exit_temporary : exit_unavailable;
    }
    ret_bus->reset(bus);
    return exit_ok;
}

int run_step(session &s, const step &st, const char *request) {
    s.error_name[0] = '\0';
    s.policy_refusal = false;
    if (!s.connection_lost)
        s.steps_sent++;
    const uint64_t start = tools::monotonic_usec();
    text_ptr reply = call(s, st, request);
    if (!reply)
        return failed_call_status(s, st, request, tools::monotonic_usec() - start);
    print_reply(reply.get(), *s.o);
    char *explanation = nullptr;
    bool successful = quendra_dbus_check_call_successful(reply.get(), &explanation);
    text_ptr held(explanation);
    if (successful)
        return exit_ok;
    diagnostic("%s", explanation ? explanation : "the reply does not report success");
    return exit_service_error;
}

} // namespace call
