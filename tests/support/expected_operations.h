// The operations the service offers, written out by hand: the tests' one
// oracle. Never derived from the table the library and the programs are
// built from (src/operations.h), so that a wrong row there fails a test.
#pragma once

#include <quendra.h>
#include <quendra.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quendra_test {

using blocking_fn = char *(*)(sd_bus *, const char *);
using async_fn = int (*)(sd_bus *, const char *, async_reply_cb, void *);
using layer_fn = quendra::reply (*)(sd_bus *, quendra::request);

struct ExpectedOperation {
    const char *name; // as the programs spell it
    const char *interface;
    const char *member;
    bool changes_state; // refused to a non-owner while the device is owned
    blocking_fn call;
    async_fn call_async; // null where the library has no non-blocking form
    layer_fn layer_call; // the C++ layer's blocking function
};

inline const ExpectedOperation expected_operations[] = {
    {"clock.set", "com.zelvo.Quendra.Clock", "Set", true, com_zelvo_Quendra_Clock_Set, nullptr,
     quendra::clock::set},
    {"send.set", "com.zelvo.Quendra.Netsend", "Set", true, com_zelvo_Quendra_Send_Set,
     com_zelvo_Quendra_Send_Set_async, quendra::send::set},
    {"send.get", "com.zelvo.Quendra.Netsend", "Get", false, com_zelvo_Quendra_Send_Get, nullptr,
     quendra::send::get},
    {"send.remove", "com.zelvo.Quendra.Netsend", "Remove", true, com_zelvo_Quendra_Send_Remove,
     nullptr, quendra::send::remove},
    {"send.get-status", "com.zelvo.Quendra.Netsend", "GetStatus", false,
     com_zelvo_Quendra_Send_Get_Status, nullptr, quendra::send::get_status},
    {"recv.set", "com.zelvo.Quendra.Netrecv", "Set", true, com_zelvo_Quendra_Recv_Set,
     com_zelvo_Quendra_Recv_Set_async, quendra::recv::set},
    {"recv.set-default-sources-prio", "com.zelvo.Quendra.Netrecv", "SetDefaultSourcesPrio", true,
     com_zelvo_Quendra_Recv_SetDefaultSourcesPrio, nullptr, quendra::recv::set_default_sources_prio},
    {"recv.get", "com.zelvo.Quendra.Netrecv", "Get", false, com_zelvo_Quendra_Recv_Get, nullptr,
     quendra::recv::get},
    {"recv.get-status", "com.zelvo.Quendra.Netrecv", "GetStatus", false,
     com_zelvo_Quendra_Recv_Get_Status, nullptr, quendra::recv::get_status},
    {"recv.get-sink-properties", "com.zelvo.Quendra.Netrecv", "GetSinkProperties", false,
     com_zelvo_Quendra_Recv_GetSinkProperties, nullptr, quendra::recv::get_sink_properties},
    {"recv.remove", "com.zelvo.Quendra.Netrecv", "Remove", true, com_zelvo_Quendra_Recv_Remove,
     nullptr, quendra::recv::remove},
    {"application.register", "com.zelvo.Quendra.Application", "Register", true,
     com_zelvo_Quendra_Application_Register, nullptr, quendra::application::register_app},
    {"ownership.take", "com.zelvo.Quendra", "TakeOwnership", true, com_zelvo_Quendra_Take_Ownership,
     nullptr, quendra::ownership::take},
    {"ownership.remove", "com.zelvo.Quendra", "RemoveOwnership", true,
     com_zelvo_Quendra_Remove_Ownership, nullptr, quendra::ownership::remove},
    {"device-info.get", "com.zelvo.Quendra", "GetDeviceInfo", false, com_zelvo_Quendra_DeviceInfo_Get,
     nullptr, quendra::device_info::get},
    {"device-info.patch", "com.zelvo.Quendra", "PatchDeviceInfo", true,
     com_zelvo_Quendra_DeviceInfo_Patch, nullptr, quendra::device_info::patch},
};

// A TEST_P row's name from the operation's: "recv.get-status" gives
// "recv_get_status".
inline std::string test_name(const ExpectedOperation &op) {
    std::string name = op.name;
    for (char &c : name)
        if (c == '.' || c == '-')
            c = '_';
    return name;
}
inline void PrintTo(const ExpectedOperation &op, std::ostream *os) { *os << op.name; }

// The name of each row of a TEST_P table over expected_operations.
struct OperationName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row> &info) const {
        return test_name(info.param);
    }
};
constexpr OperationName operation_name{};

} // namespace quendra_test
