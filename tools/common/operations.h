// The service's sixteen operations, once, for the programs: each row is
//   X(id, name, interface, member, changes_state, call, call_async)
// with the name as the programs spell it, whether the service refuses the
// operation to a non-owner while the device is owned, and the library's
// blocking function and non-blocking one (nullptr where there is none).
// A program expands the rows into a table of what it needs; the library keeps
// its own constants.
#pragma once

#define QUENDRA_IFACE_ROOT "com.zelvo.Quendra"
#define QUENDRA_IFACE_CLOCK "com.zelvo.Quendra.Clock"
#define QUENDRA_IFACE_NETSEND "com.zelvo.Quendra.Netsend"
#define QUENDRA_IFACE_NETRECV "com.zelvo.Quendra.Netrecv"
#define QUENDRA_IFACE_APPLICATION "com.zelvo.Quendra.Application"

#define QUENDRA_OPERATIONS(X)                                                                      \
    X(clock_set, "clock.set", QUENDRA_IFACE_CLOCK, "Set", true, com_zelvo_Quendra_Clock_Set,       \
      nullptr)                                                                                     \
    X(send_set, "send.set", QUENDRA_IFACE_NETSEND, "Set", true, com_zelvo_Quendra_Send_Set,        \
      com_zelvo_Quendra_Send_Set_async)                                                            \
    X(send_get, "send.get", QUENDRA_IFACE_NETSEND, "Get", false, com_zelvo_Quendra_Send_Get,       \
      nullptr)                                                                                     \
    X(send_remove, "send.remove", QUENDRA_IFACE_NETSEND, "Remove", true,                           \
      com_zelvo_Quendra_Send_Remove, nullptr)                                                      \
    X(send_get_status, "send.get-status", QUENDRA_IFACE_NETSEND, "GetStatus", false,               \
      com_zelvo_Quendra_Send_Get_Status, nullptr)                                                  \
    X(recv_set, "recv.set", QUENDRA_IFACE_NETRECV, "Set", true, com_zelvo_Quendra_Recv_Set,        \
      com_zelvo_Quendra_Recv_Set_async)                                                            \
    X(recv_set_default_sources_prio, "recv.set-default-sources-prio", QUENDRA_IFACE_NETRECV,       \
      "SetDefaultSourcesPrio", true, com_zelvo_Quendra_Recv_SetDefaultSourcesPrio, nullptr)        \
    X(recv_get, "recv.get", QUENDRA_IFACE_NETRECV, "Get", false, com_zelvo_Quendra_Recv_Get,       \
      nullptr)                                                                                     \
    X(recv_get_status, "recv.get-status", QUENDRA_IFACE_NETRECV, "GetStatus", false,               \
      com_zelvo_Quendra_Recv_Get_Status, nullptr)                                                  \
    X(recv_get_sink_properties, "recv.get-sink-properties", QUENDRA_IFACE_NETRECV,                 \
      "GetSinkProperties", false, com_zelvo_Quendra_Recv_GetSinkProperties, nullptr)               \
    X(recv_remove, "recv.remove", QUENDRA_IFACE_NETRECV, "Remove", true,                           \
      com_zelvo_Quendra_Recv_Remove, nullptr)                                                      \
    X(application_register, "application.register", QUENDRA_IFACE_APPLICATION, "Register", true,  \
      com_zelvo_Quendra_Application_Register, nullptr)                                             \
    X(ownership_take, "ownership.take", QUENDRA_IFACE_ROOT, "TakeOwnership", true,                 \
      com_zelvo_Quendra_Take_Ownership, nullptr)                                                   \
    X(ownership_remove, "ownership.remove", QUENDRA_IFACE_ROOT, "RemoveOwnership", true,           \
      com_zelvo_Quendra_Remove_Ownership, nullptr)                                                 \
    X(device_info_get, "device-info.get", QUENDRA_IFACE_ROOT, "GetDeviceInfo", false,              \
      com_zelvo_Quendra_DeviceInfo_Get, nullptr)                                                   \
    X(device_info_patch, "device-info.patch", QUENDRA_IFACE_ROOT, "PatchDeviceInfo", true,         \
      com_zelvo_Quendra_DeviceInfo_Patch, nullptr)
