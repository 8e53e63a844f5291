/* libquendra for C++17: owning reply texts, the reply check as a value, one
 * function per operation grouped by area, and non-blocking calls that take
 * any callable.
 *
 * Header-only over the C functions of quendra.h: everything here is inline or
 * a template, the library exports nothing more, and nothing throws (it builds
 * with -fno-exceptions). The rules of quendra.h hold unchanged: the connection
 * is the caller's and used by one thread at a time, failures are logged
 * through g_log, a blocking call returns an empty reply on failure and a
 * non-blocking start returns a negative errno-style code.
 *
 *     quendra::reply r = quendra::recv::get_status(bus, "{}");
 *     quendra::outcome o = quendra::check(r);
 *     if (!o) fprintf(stderr, "%s\n", o.explanation() ? o.explanation() : "no explanation");
 */
#ifndef QUENDRA_HPP
#define QUENDRA_HPP

/* Before C++17 the layer stops here with one line; quendra.h serves C and any C++. */
#if !defined(__cplusplus) || __cplusplus < 201703L
#error "quendra.hpp: the C++ layer needs C++17 or later (for C or older C++, include quendra.h)"
#else

#include <quendra.h>

#include <errno.h>

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quendra {

namespace detail {
// What every owned text of this layer is: GLib's, released with g_free().
struct text_free {
    void operator()(char *text) const noexcept { g_free(text); }
};
using owned_text = std::unique_ptr<char, text_free>;
} // namespace detail

/* A request text: a NUL-terminated C string or a std::string, borrowed for
 * the duration of the call (a non-blocking start copies it before it
 * returns). A null pointer is passed on, and refused by the library. */
class request {
public:
    request(const char *json) noexcept : text_(json) {}
    request(const std::string &json) noexcept : text_(json.c_str()) {}
    const char *c_str() const noexcept { return text_; }

private:
    const char *text_;
};

/* The reply text of a blocking call, owned: released with g_free() when the
 * reply is destroyed or assigned over. Empty (false) when the call failed.
 * Move-only. */
class reply {
public:
    reply() noexcept = default;
    /* Takes ownership of `text`, which came from GLib's allocator (or is null). */
    explicit reply(char *text) noexcept : text_(text) {}
    reply(reply &&other) noexcept = default;
    reply &operator=(reply &&other) noexcept = default;
    reply(const reply &) = delete;
    reply &operator=(const reply &) = delete;

    /* A reply holding a new copy of `text` (empty for null). */
    static reply copy_of(const char *text) noexcept { return reply(g_strdup(text)); }

    explicit operator bool() const noexcept { return text_ != nullptr; }
    /* The text, or null for an empty reply; valid while the reply owns it. */
    const char *c_str() const noexcept { return text_.get(); }
    /* The text; an empty view for an empty reply. */
    std::string_view view() const noexcept { return text_ ? text_.get() : std::string_view(); }
    /* Hands the text to the caller, who releases it with g_free(); the reply is empty after. */
    char *release() noexcept { return text_.release(); }

private:
    detail::owned_text text_;
};

/* The reply text handed to a non-blocking call's callable: lent, valid only
 * while the callable runs; reply_view::copy() keeps it. Null (false) when
 * the call failed (error answer, timeout, lost connection, unreadable reply). */
class reply_view {
public:
    explicit reply_view(const char *text) noexcept : text_(text) {}

    explicit operator bool() const noexcept { return text_ != nullptr; }
    const char *c_str() const noexcept { return text_; }
    std::string_view view() const noexcept { return text_ ? text_ : std::string_view(); }
    reply copy() const noexcept { return reply::copy_of(text_); }

private:
    const char *text_;
};

/* What the reply check found: ok(), or a failure with the service's
 * explanation. Owns the explanation (released with g_free()). Move-only. */
class outcome {
public:
    outcome(outcome &&other) noexcept = default;
    outcome &operator=(outcome &&other) noexcept = default;
    outcome(const outcome &) = delete;
    outcome &operator=(const outcome &) = delete;

    bool ok() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    /* The reply's "error" text, or its "status" text when it has no "error".
     * Null on success, and on the failures that carry no text: a null or
     * unparsable reply, a member that is not a JSON string, neither member.
     * Valid while the outcome holds it. */
    const char *explanation() const noexcept { return explanation_.get(); }

private:
    friend outcome check(const char *reply_json) noexcept;
    outcome(bool ok, char *explanation) noexcept : ok_(ok), explanation_(explanation) {}

    bool ok_;
    detail::owned_text explanation_;
};

/* quendra_dbus_check_call_successful() as a value. A null text (an empty
 * reply) logs one warning, as there. Thread-safe. */
inline outcome check(const char *reply_json) noexcept {
    char *explanation = nullptr; // the C check leaves it untouched on some paths
    bool ok = quendra_dbus_check_call_successful(reply_json, &explanation);
    return outcome(ok, explanation);
}
inline outcome check(const reply &r) noexcept { return check(r.c_str()); }
inline outcome check(reply_view r) noexcept { return check(r.c_str()); }

/* Blocking call of any member on the service object (`interface` may be
 * null): template() of quendra.h. */
inline reply call(sd_bus *bus, request json, const char *interface, const char *member) noexcept {
    return reply(quendra_template(bus, json.c_str(), interface, member));
}

namespace detail {

// Converts to const char * only: a callable that takes it through a string
// type (std::string_view, std::string) would need a second conversion, so it
// is told apart from one taking the pointer, which can hold the null.
struct pointer_only {
    operator const char *() const noexcept { return nullptr; }
};

template <typename Fn>
constexpr bool takes_view = std::is_invocable_v<Fn &, reply_view>;
// Asked only when takes_view fails, so that a generic callable is not
// instantiated with pointer_only.
template <typename Fn>
constexpr bool takes_reply =
    std::disjunction_v<std::is_invocable<Fn &, reply_view>, std::is_invocable<Fn &, pointer_only>>;

// What the callable is handed: a reply_view when it takes one, else the pointer.
template <typename Fn>
using reply_argument = std::conditional_t<takes_view<Fn>, reply_view, const char *>;

template <typename Fn>
void deliver(const char *reply_json, void *user_data) noexcept {
    std::unique_ptr<Fn> fn(static_cast<Fn *>(user_data)); // released once the callable returns
    (*fn)(reply_argument<Fn>(reply_json));
}

template <typename F, typename Start>
int start_async(F &&callable, Start start) noexcept {
    using Fn = std::decay_t<F>;
    static_assert(takes_reply<Fn>,
                  "the callable takes a quendra::reply_view or a const char * (null on failure)");
    Fn *fn = new (std::nothrow) Fn(std::forward<F>(callable));
    if (!fn)
        return -ENOMEM;
    int r = start(&deliver<Fn>, static_cast<void *>(fn));
    if (r < 0)
        delete fn; // the callback never runs after a failed start
    return r;
}

using named_async = int (*)(sd_bus *, const char *, async_reply_cb, void *);

template <typename F>
int start_named(named_async start, sd_bus *bus, request json, F &&callable) noexcept {
    return start_async(std::forward<F>(callable), [&](async_reply_cb cb, void *data) {
        return start(bus, json.c_str(), cb, data);
    });
}

} // namespace detail

/* Non-blocking call of any member on the service object: template_async() of
 * quendra.h with a callable in place of the callback and its user data.
 *
 * The callable is moved (or copied) to the heap and invoked once, on the
 * thread that processes the connection (sd_bus_process or an attached event
 * loop), with a quendra::reply_view or, if it takes one, a const char * (null
 * on failure); it is destroyed right after it returns. It must not throw.
 * Returns >= 0 when the call was queued; otherwise the negative code, with
 * the callable destroyed before the function returns and never invoked
 * (-ENOMEM when it could not be stored).
 *
 * When the connection is freed while the call is pending, the callable is
 * neither invoked nor destroyed: the C functions report nothing then, so
 * whatever it holds stays allocated. Process the connection until the
 * pending calls are answered (or time out) before freeing it. */
template <typename F>
int call_async(sd_bus *bus, request json, const char *interface, const char *member,
               F &&callable) noexcept {
    return detail::start_async(std::forward<F>(callable), [&](async_reply_cb cb, void *data) {
        return template_async(bus, json.c_str(), interface, member, cb, data);
    });
}

/* The named operations; each returns the reply, empty on failure, and the
 * comment names the member called. */

namespace clock {
/* com.zelvo.Quendra.Clock.Set */
inline reply set(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Clock_Set(bus, json.c_str()));
}
} // namespace clock

namespace send {
/* com.zelvo.Quendra.Netsend.Set */
inline reply set(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Send_Set(bus, json.c_str()));
}
/* com.zelvo.Quendra.Netsend.Get */
inline reply get(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Send_Get(bus, json.c_str()));
}
/* com.zelvo.Quendra.Netsend.Remove */
inline reply remove(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Send_Remove(bus, json.c_str()));
}
/* com.zelvo.Quendra.Netsend.GetStatus */
inline reply get_status(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Send_Get_Status(bus, json.c_str()));
}
/* com.zelvo.Quendra.Netsend.Set, non-blocking, as call_async() */
template <typename F>
int set_async(sd_bus *bus, request json, F &&callable) noexcept {
    return detail::start_named(com_zelvo_Quendra_Send_Set_async, bus, json,
                               std::forward<F>(callable));
}
} // namespace send

namespace recv {
/* com.zelvo.Quendra.Netrecv.Set */
inline reply set(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Recv_Set(bus, json.c_str()));
}
/* com.zelvo.Quendra.Netrecv.SetDefaultSourcesPrio */
inline reply set_default_sources_prio(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Recv_SetDefaultSourcesPrio(bus, json.c_str()));
}
/* com.zelvo.Quendra.Netrecv.Get */
inline reply get(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Recv_Get(bus, json.c_str()));
}
/* com.zelvo.Quendra.Netrecv.GetStatus */
inline reply get_status(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Recv_Get_Status(bus, json.c_str()));
}
/* com.zelvo.Quendra.Netrecv.GetSinkProperties */
inline reply get_sink_properties(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Recv_GetSinkProperties(bus, json.c_str()));
}
/* com.zelvo.Quendra.Netrecv.Remove */
inline reply remove(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Recv_Remove(bus, json.c_str()));
}
/* com.zelvo.Quendra.Netrecv.Set, non-blocking, as call_async() */
template <typename F>
int set_async(sd_bus *bus, request json, F &&callable) noexcept {
    return detail::start_named(com_zelvo_Quendra_Recv_Set_async, bus, json,
                               std::forward<F>(callable));
}
} // namespace recv

namespace application {
/* com.zelvo.Quendra.Application.Register (register is a keyword) */
inline reply register_app(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Application_Register(bus, json.c_str()));
}
} // namespace application

namespace ownership {
/* com.zelvo.Quendra.TakeOwnership */
inline reply take(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Take_Ownership(bus, json.c_str()));
}
/* com.zelvo.Quendra.RemoveOwnership */
inline reply remove(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_Remove_Ownership(bus, json.c_str()));
}
} // namespace ownership

namespace device_info {
/* com.zelvo.Quendra.GetDeviceInfo */
inline reply get(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_DeviceInfo_Get(bus, json.c_str()));
}
/* com.zelvo.Quendra.PatchDeviceInfo */
inline reply patch(sd_bus *bus, request json) noexcept {
    return reply(com_zelvo_Quendra_DeviceInfo_Patch(bus, json.c_str()));
}
} // namespace device_info

} // namespace quendra

#endif /* C++17 */
#endif /* QUENDRA_HPP */
