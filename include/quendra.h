/* libquendra: calls to the device's audio configuration service over D-Bus.
 *
 * Every call goes to "com.zelvo.Quendra" at "/com/zelvo/Quendra" with the
 * caller's request JSON text as its one string argument, and hands back the
 * service's reply JSON text. The library holds no state: the connection is the
 * caller's, opened, processed and closed by the caller, and used by one thread
 * at a time (calls on different connections may run on different threads).
 * Request texts are borrowed for the duration of the call. A call waits for
 * its answer at most the connection's method-call timeout
 * (sd_bus_set_method_call_timeout(), 25 s by default). Failures are logged
 * through g_log (no log domain) and reported as a null text, a negative
 * errno-style code or FALSE. */
#ifndef QUENDRA_H
#define QUENDRA_H

#include <glib.h>
#include <systemd/sd-bus.h>

#define QUENDRA_EXPORT __attribute__((visibility("default")))

G_BEGIN_DECLS

/* Receives the reply of a non-blocking call: the reply text, or NULL when the
 * call failed (error answer, timeout, lost connection, unreadable reply).
 * The text is lent: valid only while the callback runs; copy it to keep it.
 * Runs on the thread that processes the connection. */
typedef void (*async_reply_cb)(const char *reply_json, void *user_data);

/* Blocking call of any member on the service object; `interface` may be NULL
 * (the call then carries none). Returns a new string, released with g_free(),
 * or NULL on any failure, an error answer and a timeout included (one
 * G_LOG_LEVEL_WARNING line says which step failed). A NULL
 * `bus` or `json_message` is a programming error: one critical line, NULL,
 * nothing sent.
 *
 * `template` is a C++ keyword: C++ callers use quendra_template(), which is
 * the same symbol. */
#ifdef __cplusplus
QUENDRA_EXPORT char *quendra_template(sd_bus *bus, const char *json_message,
                                      const char *interface, const char *member)
    __asm__("template");
#else
QUENDRA_EXPORT char *template(sd_bus *bus, const char *json_message,
                              const char *interface, const char *member);
#endif

/* Non-blocking call: queues the call and returns at once, >= 0 when queued.
 * `callback` runs exactly once, with `user_data`, when the caller processes
 * the connection (sd_bus_process or an attached event loop) and the answer is
 * dispatched; it never runs when the start fails, nor when the connection is
 * freed before the answer is processed (the library's per-call record is
 * released then too; `user_data` is never touched and stays the caller's).
 * `json_message` is copied before the function returns.
 * Returns the bus library's negative code when the call could not be queued
 * (one log line at level 1 << G_LOG_LEVEL_USER_SHIFT), and -EINVAL with one
 * critical line for a NULL `bus`, `json_message` or `callback`. */
QUENDRA_EXPORT int template_async(sd_bus *bus, const char *json_message,
                                  const char *interface, const char *member,
                                  async_reply_cb callback, void *user_data);

/* Blocking named operations. Each returns the reply as a new string, released
 * with g_free(), or NULL on failure; the comment names the member called. */

/* com.zelvo.Quendra.Clock.Set */
QUENDRA_EXPORT char *com_zelvo_Quendra_Clock_Set(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.Netsend.Set */
QUENDRA_EXPORT char *com_zelvo_Quendra_Send_Set(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.Netsend.Get */
QUENDRA_EXPORT char *com_zelvo_Quendra_Send_Get(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.Netsend.Remove */
QUENDRA_EXPORT char *com_zelvo_Quendra_Send_Remove(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.Netsend.GetStatus */
QUENDRA_EXPORT char *com_zelvo_Quendra_Send_Get_Status(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.Netrecv.Set */
QUENDRA_EXPORT char *com_zelvo_Quendra_Recv_Set(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.Netrecv.SetDefaultSourcesPrio */
QUENDRA_EXPORT char *com_zelvo_Quendra_Recv_SetDefaultSourcesPrio(sd_bus *bus,
                                                                 const char *json_message);
/* com.zelvo.Quendra.Netrecv.Get */
QUENDRA_EXPORT char *com_zelvo_Quendra_Recv_Get(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.Netrecv.GetStatus */
QUENDRA_EXPORT char *com_zelvo_Quendra_Recv_Get_Status(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.Netrecv.GetSinkProperties */
QUENDRA_EXPORT char *com_zelvo_Quendra_Recv_GetSinkProperties(sd_bus *bus,
                                                             const char *json_message);
/* com.zelvo.Quendra.Netrecv.Remove */
QUENDRA_EXPORT char *com_zelvo_Quendra_Recv_Remove(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.Application.Register */
QUENDRA_EXPORT char *com_zelvo_Quendra_Application_Register(sd_bus *bus,
                                                            const char *json_message);
/* com.zelvo.Quendra.TakeOwnership */
QUENDRA_EXPORT char *com_zelvo_Quendra_Take_Ownership(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.RemoveOwnership */
QUENDRA_EXPORT char *com_zelvo_Quendra_Remove_Ownership(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.GetDeviceInfo */
QUENDRA_EXPORT char *com_zelvo_Quendra_DeviceInfo_Get(sd_bus *bus, const char *json_message);
/* com.zelvo.Quendra.PatchDeviceInfo */
QUENDRA_EXPORT char *com_zelvo_Quendra_DeviceInfo_Patch(sd_bus *bus, const char *json_message);

/* Non-blocking named operations, as template_async(). */

/* com.zelvo.Quendra.Netrecv.Set */
QUENDRA_EXPORT int com_zelvo_Quendra_Recv_Set_async(sd_bus *bus, const char *json_message,
                                                    async_reply_cb callback, void *user_data);
/* com.zelvo.Quendra.Netsend.Set */
QUENDRA_EXPORT int com_zelvo_Quendra_Send_Set_async(sd_bus *bus, const char *json_message,
                                                    async_reply_cb callback, void *user_data);

/* TRUE when `reply_json` reports success: no "error" member and "status"
 * exactly "ok". Otherwise FALSE, and where `error_out` is non-NULL and the
 * reply is a parsed object or array, *error_out receives a new copy of the
 * "error" text (or of the "status" text when there is no "error"), or NULL
 * when that member is not a string or neither is present; release it with
 * g_free(). *error_out is left untouched on success, for a NULL text (which
 * logs one warning) and for a text that is not JSON. Thread-safe. */
QUENDRA_EXPORT gboolean quendra_dbus_check_call_successful(const char *reply_json,
                                                           char **error_out);

G_END_DECLS

#endif /* QUENDRA_H */
