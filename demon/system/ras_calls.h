// ras_calls.h: the dial-up calls the tray program binds by name from the
// remote-access library on first use, so that it starts without it.
#pragma once

#include <cstdint>

namespace demon {

inline constexpr uint32_t error_ras_unavailable = 120;   // ERROR_CALL_NOT_IMPLEMENTED

// RasDialW and RasGetEntryDialParamsW with their arguments as they are;
// 120 without calling anything when "RASAPI32.DLL" or the function is
// missing. The structures are the caller's and are passed on untouched.
uint32_t ras_dial(const void* extensions, const char16_t* phone_book, void* dial_params, uint32_t notifier_type,
                  void* notifier, void** connection);
uint32_t ras_get_entry_dial_params(const char16_t* phone_book, void* dial_params, int32_t* password_given);

#pragma pack(push, 4)
// RASCONNW: one active connection as RasEnumConnectionsW lists it (the
// first record's size field set by the caller).
struct ras_conn_w {
    uint32_t size = sizeof(ras_conn_w);
    void* handle = nullptr;
    char16_t entry_name[257] = {};
    char16_t device_type[17] = {};
    char16_t device_name[129] = {};
    char16_t phone_book[260] = {};
    uint32_t sub_entry = 0;
    uint8_t entry_guid[16] = {};
    uint32_t flags = 0;
    uint32_t logon_id[2] = {};
};
// RASCONNSTATUSW: the state of one connection (the size field set by the
// caller).
struct ras_conn_status_w {
    uint32_t size = sizeof(ras_conn_status_w);
    uint32_t state = 0;
    uint32_t error = 0;
    char16_t device_type[17] = {};
    char16_t device_name[129] = {};
    char16_t phone_number[129] = {};
    uint8_t end_points_and_sub_state[44] = {};
};
#pragma pack(pop)
static_assert(sizeof(ras_conn_w) == 1372 && sizeof(ras_conn_status_w) == 608);

// RasEnumConnectionsW (bytes in: the buffer's size; out: the size needed),
// RasHangUpW and RasGetConnectStatusW, each 120 without the function.
uint32_t ras_enum_connections(ras_conn_w* connections, uint32_t* bytes, uint32_t* count);
uint32_t ras_hang_up(void* connection);
uint32_t ras_get_connect_status(void* connection, ras_conn_status_w* status);

}  // namespace demon
