// service.cpp: the service control dispatcher without a service control manager.
#include "platform/win32/service/service.h"

#include "platform/win32/sync/win_error.h"

namespace win {

bool start_service_ctrl_dispatcher_a(const service_table_entry_a*)
{
    set_last_error(error_failed_service_controller_connect);
    return false;
}

}  // namespace win
