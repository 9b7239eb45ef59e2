// service_host.h: kez's Windows-service entry: the service main function of
// "KorvaluneS", the control handler with its power and session events, and
// the names of session events.
#pragma once

#include <cstdint>
#include <string>

namespace kez {

// The service main function that the dispatcher runs on a thread of its own.
void service_main(uint32_t argc, char** argv);
// The control handler: 0, or 120 for a control it does not know.
uint32_t handler_ex(uint32_t control, uint32_t event_type, void* event_data, void* context);
// "Power resume" or "Power suspend"; on resume the virtual Wi-Fi may start.
void power_event_text(bool resume);
// The text of a session-change event type.
std::string session_event_name(uint32_t event_type);

// The exit code that a failed start of the service core reports with the
// stopped state: the loader's error when velkond or its export is missing,
// else the service-specific error.
inline constexpr uint32_t error_service_specific_error = 1066;
inline constexpr uint32_t service_specific_start_failed = 1;

}  // namespace kez
