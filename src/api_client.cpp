// The whole library: every operation is one method call on the service object,
// sent through template() (blocking) or template_async() (non-blocking).
#include "quendra.h"

#include "dbus_names.h"
#include "log_lines.h"
#include "operations.h"

#include <errno.h>
#include <jansson.h>
#include <string.h>

#include <type_traits>

namespace {

constexpr const char *service_name = QUENDRA_SERVICE_NAME;
constexpr const char *service_path = QUENDRA_OBJECT_PATH;

// Every log format starts with "%s", which takes this prefix.
constexpr const char *log_prefix = "";

// Printed wherever a text in a log line is null.
constexpr const char *null_text = "(none)";

constexpr GLogLevelFlags async_log_level = static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);

const char *printable(const char *text) { return text ? text : null_text; }

// A caller's programming error, reported as g_return_val_if_fail() does, but
// under the name callers know and also when G_DISABLE_CHECKS is defined.
#define QUENDRA_REQUIRE(function, expr, result)                          \
    do {                                                                 \
        if (G_UNLIKELY(!(expr))) {                                       \
            g_return_if_fail_warning(nullptr, function, #expr);          \
            return (result);                                             \
        }                                                                \
    } while (0)

// dbus-daemon drops the whole connection of a client that sends a name the
// D-Bus rules forbid or a text that is not UTF-8. Refuse what the libsystemd
// in use lets through: 252 accepts a member that starts with a digit, older
// releases also bad names and invalid UTF-8. Null names are left to sd-bus.
int check_names(const char *interface, const char *member) {
    if (member && g_ascii_isdigit(member[0]))
        return -EINVAL;
#if QUENDRA_CHECK_NAMES
    if ((interface && !dbus_names::is_interface_name(interface)) ||
        (member && !dbus_names::is_member_name(member)))
        return -EINVAL;
#else
    (void)interface;
#endif
    return 0;
}

int check_text(const char *json_message) {
#if QUENDRA_CHECK_UTF8
    if (!g_utf8_validate(json_message, -1, nullptr))
        return -EINVAL;
#else
    (void)json_message;
#endif
    return 0;
}

// Owns one reference to a message; sd_bus_message_unref() accepts null.
class message_ref {
public:
    message_ref() = default;
    message_ref(const message_ref &) = delete;
    message_ref &operator=(const message_ref &) = delete;
    ~message_ref() { sd_bus_message_unref(m_); }

    sd_bus_message *get() const { return m_; }
    sd_bus_message **out() { return &m_; }

private:
    sd_bus_message *m_ = nullptr;
};

class call_error {
public:
    call_error() = default;
    call_error(const call_error &) = delete;
    call_error &operator=(const call_error &) = delete;
    ~call_error() { sd_bus_error_free(&e_); }

    sd_bus_error *get() { return &e_; }
    const char *name() const { return printable(e_.name); }
    const char *message() const { return printable(e_.message); }

private:
    sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

// Creates the method call and appends the request; logs and returns the
// negative code of the step that failed.
int new_request(sd_bus *bus, const char *json_message, const char *interface, const char *member,
                sd_bus_message **ret_request) {
    int r = check_names(interface, member);
    if (r == 0)
        r = sd_bus_message_new_method_call(bus, ret_request, service_name, service_path, interface,
                                           member);
    if (r < 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, QUENDRA_LOG_CREATE_FAILED,
              log_prefix, printable(interface), printable(member), r);
        return r;
    }
    r = check_text(json_message);
    if (r == 0)
        r = sd_bus_message_append(*ret_request, "s", json_message);
    if (r < 0)
        g_log(nullptr, G_LOG_LEVEL_WARNING, QUENDRA_LOG_SETUP_FAILED, log_prefix,
              printable(interface), printable(member), r);
    return r;
}

struct async_call_ctx {
    async_reply_cb callback;
    void *user_data;
};

int on_async_reply(sd_bus_message *reply, void *userdata, sd_bus_error * /*ret_error*/) {
    auto *ctx = static_cast<async_call_ctx *>(userdata);
    const char *reply_json = nullptr;
    int r;

    const sd_bus_error *error = sd_bus_message_get_error(reply);
    if (error) {
        g_log(nullptr, async_log_level, QUENDRA_LOG_ASYNC_CALL_FAILED, log_prefix, printable(error->message),
              printable(error->name));
        r = -1;
    } else {
        r = sd_bus_message_read(reply, "s", &reply_json);
        if (r < 0) {
            g_log(nullptr, async_log_level, QUENDRA_LOG_ASYNC_READ_FAILED, log_prefix);
            reply_json = nullptr;
        }
    }

    ctx->callback(reply_json, ctx->user_data);
#if !QUENDRA_HAVE_SLOT_DESTROY
    g_free(ctx);
#endif
    // With a destroy callback, the slot releases the record right after this returns.
    return r;
}

} // namespace

extern "C" {

// The bodies of template() and template_async() under hidden names, which the
// exported symbols alias: the named operations call these directly, where a
// call of the exported symbol would go through the PLT (it may be
// interposed).
__attribute__((visibility("hidden"))) char *quendra_call_blocking(sd_bus *bus, const char *json_message,
                                                                  const char *interface, const char *member);
__attribute__((visibility("hidden"))) int quendra_call_async(sd_bus *bus, const char *json_message,
                                                             const char *interface, const char *member,
                                                             async_reply_cb callback, void *user_data);

QUENDRA_EXPORT char *quendra_template(sd_bus *bus, const char *json_message, const char *interface,
                                      const char *member) __attribute__((alias("quendra_call_blocking")));
QUENDRA_EXPORT int template_async(sd_bus *bus, const char *json_message, const char *interface,
                                  const char *member, async_reply_cb callback, void *user_data)
    __attribute__((alias("quendra_call_async")));

char *quendra_call_blocking(sd_bus *bus, const char *json_message, const char *interface, const char *member) {
    QUENDRA_REQUIRE("template", bus != nullptr, nullptr);
    QUENDRA_REQUIRE("template", json_message != nullptr, nullptr);

    // Destroyed in reverse order: the call error first, then request, then reply.
    message_ref reply;
    message_ref request;
    call_error error;

    int r = new_request(bus, json_message, interface, member, request.out());
    if (r < 0)
        return nullptr;

    r = sd_bus_call(bus, request.get(), 0, error.get(), reply.out());
    if (r < 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, QUENDRA_LOG_CALL_FAILED,
              log_prefix, printable(interface), printable(member), r, error.name(), error.message());
        return nullptr;
    }

    const char *reply_json = nullptr;
    r = sd_bus_message_read(reply.get(), "s", &reply_json);
    if (r < 0) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, QUENDRA_LOG_READ_FAILED, log_prefix,
              printable(interface), printable(member), r);
        return nullptr;
    }
    // The text lives inside the reply message: copy it before the message goes.
    return g_strdup(reply_json);
}

int quendra_call_async(sd_bus *bus, const char *json_message, const char *interface, const char *member,
                       async_reply_cb callback, void *user_data) {
    QUENDRA_REQUIRE("template_async", bus != nullptr, -EINVAL);
    QUENDRA_REQUIRE("template_async", json_message != nullptr, -EINVAL);
    QUENDRA_REQUIRE("template_async", callback != nullptr, -EINVAL);

    auto *ctx = static_cast<async_call_ctx *>(g_malloc0(sizeof(async_call_ctx)));
    ctx->callback = callback;
    ctx->user_data = user_data;

    int r = check_names(interface, member);
    if (r == 0)
        r = check_text(json_message);
#if QUENDRA_HAVE_SLOT_DESTROY
    // A floating slot with a destroy callback: the connection owns the pending
    // call and releases the record after the reply handler, or when it is freed
    // with the call still pending.
    sd_bus_slot *slot = nullptr;
    if (r == 0)
        r = sd_bus_call_method_async(bus, &slot, service_name, service_path, interface, member,
                                     on_async_reply, ctx, "s", json_message);
    if (r >= 0) {
        sd_bus_slot_set_destroy_callback(slot, g_free);
        int f = sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
        if (f >= 0)
            return r;
        // Only after a fork or on a stale slot. The unref above dropped the
        // pending call and its record, though the request has gone out.
        r = f;
    } else {
        g_free(ctx);
    }
#else
    if (r == 0)
        r = sd_bus_call_method_async(bus, nullptr, service_name, service_path, interface, member,
                                     on_async_reply, ctx, "s", json_message);
    if (r >= 0)
        return r;
    g_free(ctx);
#endif
    g_log(nullptr, async_log_level, QUENDRA_LOG_ASYNC_SEND_FAILED, log_prefix);
    return r;
}

// The named operations, from the table. quendra.h declares each with the
// type checked here first: without the static_asserts a row whose function
// quendra.h lacks would still compile, and simply not be declared.
using blocking_type = char *(sd_bus *, const char *);
using async_type = int(sd_bus *, const char *, async_reply_cb, void *);

#define QUENDRA_DECLARED(id, name, interface, member, changes_state, forms, call, layer_call)      \
    static_assert(std::is_same<decltype(call), blocking_type>::value,                              \
                  #call " is declared in quendra.h as char *(sd_bus *, const char *)");            \
    QUENDRA_IF_ASYNC(forms, static_assert(std::is_same<decltype(call##_async), async_type>::value, \
                                          #call "_async is declared in quendra.h as int (sd_bus *, " \
                                          "const char *, async_reply_cb, void *)");)
QUENDRA_OPERATIONS(QUENDRA_DECLARED)
#undef QUENDRA_DECLARED

#define QUENDRA_DEFINE(id, name, interface, member, changes_state, forms, call, layer_call)        \
    QUENDRA_EXPORT char *call(sd_bus *bus, const char *json_message) {                             \
        return quendra_call_blocking(bus, json_message, interface, member);                        \
    }                                                                                              \
    QUENDRA_IF_ASYNC(forms, QUENDRA_EXPORT int call##_async(sd_bus *bus, const char *json_message, \
                                                            async_reply_cb callback,               \
                                                            void *user_data) {                     \
        return quendra_call_async(bus, json_message, interface, member, callback, user_data);      \
    })
QUENDRA_OPERATIONS(QUENDRA_DEFINE)
#undef QUENDRA_DEFINE

QUENDRA_EXPORT gboolean quendra_dbus_check_call_successful(const char *reply_json, char **error_out) {
    if (!reply_json) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, QUENDRA_LOG_NULL_REPLY, log_prefix);
        return FALSE;
    }

    json_t *doc = json_loads(reply_json, 0, nullptr);
    if (!doc)
        return FALSE;

    gboolean ok = FALSE;
    if (json_t *error = json_object_get(doc, "error")) {
        if (error_out)
            *error_out = g_strdup(json_string_value(error));
    } else if (json_t *status = json_object_get(doc, "status")) {
        const char *text = json_string_value(status);
        if (g_strcmp0(text, "ok") == 0)
            ok = TRUE;
        else if (error_out)
            *error_out = g_strdup(text);
    } else if (error_out) {
        *error_out = nullptr;
    }

    json_decref(doc);
    return ok;
}

} // extern "C"
