// service.h: kez's side of the Windows service "KorvaluneS" and of the
// console service mode: global.ini and the trace set-up, and the start and
// stop of the service core in velkond through its exports.
#pragma once

#include <cstdint>
#include <string>

namespace kez {

// What the service routines read of the program's start-up state.
struct service_paths {
    std::u16string velkond_path;
    std::u16string program_data;   // ends with a backslash
    bool mordat = false;
};
void set_service_paths(service_paths paths);

// The fixed value kez passes last to every export of velkond it calls.
inline constexpr uint64_t caller_value = 0x6B657A2D6B76756EULL;

// Opens global.ini of the program-data folder and sets up the trace from it.
void service_load_global_ini();
// The file trace from the section "param" of global.ini: on or off, its
// file names, size limit and buffer.
void service_trace_setup();

// Binds start_service_ex and calls it; the binding keeps velkond loaded
// until stop_service. False, with "Unable to load <path>" traced, when
// velkond or the export is missing.
bool start_service();
// After a start_service that found no velkond or no export: the loader's
// error; 0 after one that called start_service_ex.
uint32_t start_service_load_error();
// Calls stop_service_ex when velkond has it, then releases both bindings.
void stop_service();

// Membership of the Administrators group: on this platform, the superuser.
bool is_user_admin();

// Service mode: runs the service control dispatcher; the exit code.
int run_service_mode();
// Console service mode; the exit code.
int run_console_service_mode();

}  // namespace kez
