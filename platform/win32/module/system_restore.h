// system_restore.h: the in-process SRCLIENT.DLL: SRSetRestorePointW records
// each request in the machine root ("system_restore.log"), where tests
// read which restore points were begun, ended or cancelled. Present from
// the first library load of the process on; tests may take it away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace win {

#pragma pack(push, 1)
// RESTOREPOINTINFOW and STATEMGRSTATUS as the system lays them out.
struct restore_point_info_w {
    uint32_t event_type = 0;
    uint32_t restore_point_type = 0;
    int64_t sequence_number = 0;
    char16_t description[256] = {};
};
struct state_mgr_status {
    uint32_t status = 0;
    int64_t sequence_number = 0;
};
#pragma pack(pop)
static_assert(sizeof(restore_point_info_w) == 528 && sizeof(state_mgr_status) == 12);

inline constexpr uint32_t begin_system_change = 100, end_system_change = 101;
using sr_set_restore_point_w_fn = int32_t(const restore_point_info_w*, state_mgr_status*);

// Makes SRCLIENT.DLL present in the system folder (again).
void add_system_restore_library();

// One recorded request: a begin gets the next sequence number of the root.
struct restore_point_request {
    uint32_t event_type = 0;
    uint32_t restore_point_type = 0;
    int64_t sequence_number = 0;
    std::u16string description;
};
std::vector<restore_point_request> recorded_restore_points();

}  // namespace win
