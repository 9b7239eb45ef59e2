// service.h: StartServiceCtrlDispatcherA of the Win32 stand-in. This machine
// has no service control manager: no process is started as a service, so the
// dispatcher answers as it does for a program started from a console.
#pragma once

#include <cstdint>

namespace win {

inline constexpr uint32_t error_failed_service_controller_connect = 1063;

using service_main_function_a = void (*)(uint32_t argc, char** argv);
struct service_table_entry_a {
    const char* service_name;
    service_main_function_a service_proc;
};

// Connects the process to the service control manager and runs the table's
// services until they stop. Here always false with the last error
// error_failed_service_controller_connect, no service function called.
bool start_service_ctrl_dispatcher_a(const service_table_entry_a* table);

}  // namespace win
