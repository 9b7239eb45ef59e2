// service_install.h: the service control manager steps of the install and
// uninstall: the service "KorvaluneS" registered and started or stopped and
// removed, the driver's own service started and stopped, and the service
// state queries the flows trace.
#pragma once

#include <cstdint>
#include <string>

#include "dll/install/install_result.h"
#include "dll/install/service_status.h"
#include "platform/netcfg/netcfg.h"
#include "platform/win32/service/service.h"

namespace velkond {

// The failed step that install_service reports.
enum service_step : uint32_t {
    step_open_manager = 1,
    step_create = 2,
    step_start = 3,
    step_stop = 5,
    step_delete = 6,
    step_still_registered = 7,
    step_file_not_writable = 8,
};

// With install set: creates the service (an existing one gets the given
// command line) and starts it; a service that already runs counts as
// started. Cleared: stops and removes it, waiting first until the program
// file (when given) can be written.
bool install_service(std::u16string_view name, const char16_t* display_name, const char16_t* description,
                     std::u16string_view program, uint32_t service_type, bool install, uint32_t* step,
                     uint32_t* error);
// 0 gone, 1 still registered after about 34 s, 2 marked for deletion.
uint32_t delete_service_wait(win::sc_handle manager, std::u16string_view name);
bool start_service_with_fallback(std::u16string_view name);
// The removal hook of the network component: the WMI class, then the
// service of the installed folder's kez.exe; 0, or 3 when the service stays.
install_result uninstall_service_job(com::inetcfg_component* component);

}  // namespace velkond
