// The service and its operations, once, for the library and both programs
// (quendra-call --list prints the names). Each row is
//   X(id, name, interface, member, changes_state, forms, call, layer_call)
// with the name as the programs spell it, whether the service refuses the
// operation to a non-owner while the device is owned, the forms the library
// offers (blocking_only, or with_async: also a non-blocking function, named
// as the blocking one with "_async" added), the library's blocking function
// and the C++ layer's one (in namespace quendra; its non-blocking one adds
// "_async" too). Whoever expands the rows keeps the columns it needs. The
// library defines its named functions from the rows and checks the public
// headers against them (api_client.cpp, layer_check.cpp).
#pragma once

#define QUENDRA_SERVICE_NAME "com.zelvo.Quendra"
#define QUENDRA_OBJECT_PATH "/com/zelvo/Quendra"

#define QUENDRA_IFACE_ROOT QUENDRA_SERVICE_NAME
#define QUENDRA_IFACE_CLOCK QUENDRA_SERVICE_NAME ".Clock"
#define QUENDRA_IFACE_NETSEND QUENDRA_SERVICE_NAME ".Netsend"
#define QUENDRA_IFACE_NETRECV QUENDRA_SERVICE_NAME ".Netrecv"
#define QUENDRA_IFACE_APPLICATION QUENDRA_SERVICE_NAME ".Application"

#define QUENDRA_OPERATIONS(X)                                                                      \
    X(clock_set, "clock.set", QUENDRA_IFACE_CLOCK, "Set", true, blocking_only,                     \
      com_zelvo_Quendra_Clock_Set, clock::set)                                                     \
    X(send_set, "send.set", QUENDRA_IFACE_NETSEND, "Set", true, with_async,                        \
      com_zelvo_Quendra_Send_Set, send::set)                                                       \
    X(send_get, "send.get", QUENDRA_IFACE_NETSEND, "Get", false, blocking_only,                    \
      com_zelvo_Quendra_Send_Get, send::get)                                                       \
    X(send_remove, "send.remove", QUENDRA_IFACE_NETSEND, "Remove", true, blocking_only,            \
      com_zelvo_Quendra_Send_Remove, send::remove)                                                 \
    X(send_get_status, "send.get-status", QUENDRA_IFACE_NETSEND, "GetStatus", false,               \
      blocking_only, com_zelvo_Quendra_Send_Get_Status, send::get_status)                          \
    X(recv_set, "recv.set", QUENDRA_IFACE_NETRECV, "Set", true, with_async,                        \
      com_zelvo_Quendra_Recv_Set, recv::set)                                                       \
    X(recv_set_default_sources_prio, "recv.set-default-sources-prio", QUENDRA_IFACE_NETRECV,       \
      "SetDefaultSourcesPrio", true, blocking_only, com_zelvo_Quendra_Recv_SetDefaultSourcesPrio,  \
      recv::set_default_sources_prio)                                                              \
    X(recv_get, "recv.get", QUENDRA_IFACE_NETRECV, "Get", false, blocking_only,                    \
      com_zelvo_Quendra_Recv_Get, recv::get)                                                       \
    X(recv_get_status, "recv.get-status", QUENDRA_IFACE_NETRECV, "GetStatus", false,               \
      blocking_only, com_zelvo_Quendra_Recv_Get_Status, recv::get_status)                          \
    X(recv_get_sink_properties, "recv.get-sink-properties", QUENDRA_IFACE_NETRECV,                 \
      "GetSinkProperties", false, blocking_only, com_zelvo_Quendra_Recv_GetSinkProperties,         \
      recv::get_sink_properties)                                                                   \
    X(recv_remove, "recv.remove", QUENDRA_IFACE_NETRECV, "Remove", true, blocking_only,            \
      com_zelvo_Quendra_Recv_Remove, recv::remove)                                                 \
    X(application_register, "application.register", QUENDRA_IFACE_APPLICATION, "Register", true,   \
      blocking_only, com_zelvo_Quendra_Application_Register, application::register_app)            \
    X(ownership_take, "ownership.take", QUENDRA_IFACE_ROOT, "TakeOwnership", true, blocking_only,  \
      com_zelvo_Quendra_Take_Ownership, ownership::take)                                           \
    X(ownership_remove, "ownership.remove", QUENDRA_IFACE_ROOT, "RemoveOwnership", true,           \
      blocking_only, com_zelvo_Quendra_Remove_Ownership, ownership::remove)                        \
    X(device_info_get, "device-info.get", QUENDRA_IFACE_ROOT, "GetDeviceInfo", false,              \
      blocking_only, com_zelvo_Quendra_DeviceInfo_Get, device_info::get)                           \
    X(device_info_patch, "device-info.patch", QUENDRA_IFACE_ROOT, "PatchDeviceInfo", true,         \
      blocking_only, com_zelvo_Quendra_DeviceInfo_Patch, device_info::patch)

// QUENDRA_IF_ASYNC(forms, ...): the rest of the arguments for a row with a
// non-blocking form, nothing for one without.
#define QUENDRA_IF_ASYNC(forms, ...) QUENDRA_IF_ASYNC_##forms(__VA_ARGS__)
#define QUENDRA_IF_ASYNC_with_async(...) __VA_ARGS__
#define QUENDRA_IF_ASYNC_blocking_only(...)

// QUENDRA_ASYNC_FUNCTION(forms, call): the row's non-blocking function, or
// nullptr.
#define QUENDRA_ASYNC_FUNCTION(forms, call) QUENDRA_ASYNC_FUNCTION_##forms(call)
#define QUENDRA_ASYNC_FUNCTION_with_async(call) call##_async
#define QUENDRA_ASYNC_FUNCTION_blocking_only(call) nullptr
