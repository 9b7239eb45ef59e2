// service_cleanup.h: a service a test registered, stopped and deleted
// before the test's machine root goes, also after a failure.
#pragma once

#include "platform/win32/service/service.h"

inline void remove_service(const char16_t* name)
{
    win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
    if (!manager) return;
    if (win::sc_handle s = win::open_service_w(manager, name, win::service_all_access)) {
        win::service_status st;
        win::control_service(s, win::service_control_stop, &st);
        win::delete_service(s);
        win::close_service_handle(s);
    }
    win::close_service_handle(manager);
}
