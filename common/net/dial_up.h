// dial_up.h: the dial-up phone-book entries of the Remote Access Service,
// listed through late-bound calls so that the library does not need the
// service's library to load.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace cl {

// Bytes 0 to 4: "RasGetEntryPropertiesA", "RasGetEntryDialParamsA",
// "RasEnumEntriesA", "RasGetSubEntryPropertiesA", "RasSetCredentialsW" are
// present; byte 5: the check has been made.
struct ras_functions {
    uint8_t present[6] = {};
};

// The library-wide record, all 0 at load. Written without a lock: two first
// calls at once both probe and write the same bytes.
extern ras_functions ras_function_record;

struct ras_entry {
    std::u16string name;
    uint32_t flags = 0;   // REN_User (0) or REN_AllUsers (1)
    std::u16string phone_book;
};

// One phone-book entry as the enumeration fills it (1048 bytes).
struct ras_entry_name {
    uint32_t size = 0;
    char16_t entry_name[257] = {};
    uint32_t flags = 0;
    char16_t phone_book_path[261] = {};
};
static_assert(sizeof(ras_entry_name) == 1048);

#pragma pack(push, 4)
// RASCONNW: one active connection as RasEnumConnectionsW lists it (1372
// bytes; the first record's size field set by the caller).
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
// RASDIALPARAMSW: what RasGetEntryDialParamsW fills in and RasDialW dials
// (2108 bytes).
struct ras_dial_params_w {
    uint32_t size = sizeof(ras_dial_params_w);
    char16_t entry_name[257] = {};
    char16_t phone_number[129] = {};
    char16_t callback_number[129] = {};
    char16_t user_name[257] = {};
    char16_t password[257] = {};
    char16_t domain[16] = {};
    uint32_t sub_entry = 0;
    uintptr_t callback_id = 0;
};
#pragma pack(pop)
static_assert(sizeof(ras_conn_w) == 1372 && sizeof(ras_conn_status_w) == 608 && sizeof(ras_dial_params_w) == 2108);

// RasEnumEntriesW: reserved, phone book, entries, bytes (in: the buffer's
// size; out: the size needed), count.
using ras_enum_entries_function = uint32_t (*)(const char16_t* reserved, const char16_t* phone_book,
                                               ras_entry_name* entries, uint32_t* bytes, uint32_t* count);

// Marks the check made and looks the five functions up in "RASAPI32.DLL";
// 0 when the library does not load (the bytes stay as they were),
// otherwise whether it was freed again.
int ras_probe_functions(ras_functions& record);

// Fills the list (emptied first) with the entries of the phone book (null:
// the default one). 0, 120 when there is no enumeration function, 8 when
// memory runs out, 603 when five sizes were not enough, or the error of the
// enumeration.
uint32_t ras_entry_names(std::deque<ras_entry>& out, const char16_t* phone_book);
// The same with the record and the bound enumeration given.
uint32_t ras_entry_names(ras_functions& record, ras_enum_entries_function enumerate, std::deque<ras_entry>& out,
                         const char16_t* phone_book);

}  // namespace cl
