// ras_calls.h: the dial-up calls the tray program binds by name from the
// remote-access library on first use, so that it starts without it.
#pragma once

#include <cstdint>

#include "common/net/dial_up.h"

namespace demon {

inline constexpr uint32_t error_ras_unavailable = 120;   // ERROR_CALL_NOT_IMPLEMENTED

// RasDialW and RasGetEntryDialParamsW with their arguments as they are;
// 120 without calling anything when "RASAPI32.DLL" or the function is
// missing. The structures are the caller's and are passed on untouched.
uint32_t ras_dial(const void* extensions, const char16_t* phone_book, void* dial_params, uint32_t notifier_type,
                  void* notifier, void** connection);
uint32_t ras_get_entry_dial_params(const char16_t* phone_book, void* dial_params, int32_t* password_given);

// The connection records of the remote-access library.
using cl::ras_conn_status_w;
using cl::ras_conn_w;
using cl::ras_dial_params_w;

// RasEnumConnectionsW (bytes in: the buffer's size; out: the size needed),
// RasHangUpW and RasGetConnectStatusW, each 120 without the function.
uint32_t ras_enum_connections(ras_conn_w* connections, uint32_t* bytes, uint32_t* count);
uint32_t ras_hang_up(void* connection);
uint32_t ras_get_connect_status(void* connection, ras_conn_status_w* status);
// RasHangUpA, which the tray menu's hang-up thread calls.
uint32_t ras_hang_up_a(void* connection);

}  // namespace demon
