// restore_point.h: System Restore points around an installation: the
// availability check, begin, end and cancel of one restore point, the
// preparation of the process for the call, and the PATH helpers it uses.
#pragma once

#include <cstdint>
#include <string>

#include "common/trace/tracer.h"
#include "platform/win32/module/system_restore.h"

namespace setup {

// Restore-point types (the System Restore values).
inline constexpr uint32_t application_install = 0, application_uninstall = 1, device_driver_install = 10,
                          modify_settings = 12, cancelled_operation = 13;

// One restore point; the caller owns it for one use.
struct restore_point {
    win::state_mgr_status status;
    win::restore_point_info_w request;
    std::string name;
    cl::tracer* trace = nullptr;   // null writes nothing
    bool started = false;
    bool prepared = false;
    bool available = false;
    bool availability_known = false;
};

void restore_point_init(restore_point& r);
// Begins and at once cancels a restore point, once per record.
bool restore_point_available(restore_point& r);
void restore_point_begin(restore_point& r, std::string_view name, cl::tracer* trace, uint32_t type);
void restore_point_end(restore_point& r);
void restore_point_cancel(restore_point& r);
// Puts the system's Wbem folder on PATH, where the restore-point call
// looks for its helper library.
bool restore_point_prepare(cl::tracer* trace);
// SRSetRestorePointW of SRCLIENT.DLL, bound once per process; 0 with
// status 126 when the library or the function is missing.
int32_t set_restore_point(const win::restore_point_info_w& request, win::state_mgr_status& status);

bool add_dir_to_path(std::u16string_view directory, bool append);
bool path_has_dir(std::u16string_view directory);
std::u16string get_env_var(const char16_t* name);

}  // namespace setup
