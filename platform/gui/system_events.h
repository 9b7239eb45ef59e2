// system_events.h: the system's power, session, display and device events
// as the windows of a desktop process receive them, and the session
// notifications of WTSAPI32.DLL that a window registers for.
#pragma once

#include <cstdint>

#include "platform/gui/window_types.h"

namespace gui {

// WM_POWERBROADCAST events.
inline constexpr uint32_t pbt_apmsuspend = 4, pbt_apmresumesuspend = 7, pbt_apmresumeautomatic = 0x12;
// WM_WTSSESSION_CHANGE events.
inline constexpr uint32_t wts_console_connect = 1, wts_console_disconnect = 2, wts_session_lock = 7,
                          wts_session_unlock = 8;
inline constexpr uint32_t notify_for_this_session = 0;

// WTSRegisterSessionNotification: the window gets WM_WTSSESSION_CHANGE
// (event, session number) for its session until it unregisters or is
// destroyed. False (error_invalid_window_handle) for a window that does not
// exist; error_invalid_parameter for flags other than this session's.
bool wts_register_session_notification(hwnd window, uint32_t flags);
// False when the window was not registered.
bool wts_unregister_session_notification(hwnd window);

namespace detail {

// Called once a desktop back end has connected: makes WTSAPI32.DLL present
// and starts, once per process, the thread that waits for the login
// manager on the system bus and for the kernel's device announcements and
// delivers them: sleep and wake-up as WM_POWERBROADCAST to every top-level
// window, the session's lock, unlock, activation and leaving as
// WM_WTSSESSION_CHANGE to the registered windows, devices to the windows
// registered for their class (device_notify.h). The thread waits without a
// timeout and lives as long as the process.
void start_system_events();

// Waits until the thread has subscribed to what it listens to (at once
// when no thread was started); false when that took longer than timeout_ms.
bool system_events_sync(uint32_t timeout_ms);

// The screen's size changed: every top-level window gets WM_DISPLAYCHANGE
// with the bits per pixel and the primary monitor's width and height.
void broadcast_display_change();

}  // namespace detail

}  // namespace gui
