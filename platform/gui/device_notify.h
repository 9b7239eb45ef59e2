// device_notify.h: RegisterDeviceNotificationW and its undo for windows:
// the registrations are kept (one per call, until undone) so that a test
// can see them; no device event ever comes from the host, tests send
// WM_DEVICECHANGE themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gui/window_types.h"

namespace gui {

inline constexpr uint32_t wm_powerbroadcast = 0x0218, wm_devicechange = 0x0219, wm_wtssession_change = 0x02B1;
inline constexpr uint32_t dbt_devicearrival = 0x8000, dbt_deviceremovecomplete = 0x8004;
inline constexpr uint32_t dbt_devtyp_deviceinterface = 5;
inline constexpr uint32_t device_notify_window_handle = 0;

// DEV_BROADCAST_DEVICEINTERFACE_W with room for a name of one character
// (32 bytes); a longer name follows in the memory behind it.
struct dev_broadcast_deviceinterface_w {
    uint32_t size = 32;
    uint32_t device_type = dbt_devtyp_deviceinterface;
    uint32_t reserved = 0;
    uint8_t class_guid[16] = {};
    char16_t name[1] = {};
};
static_assert(sizeof(dev_broadcast_deviceinterface_w) == 32);

using hdevnotify = void*;

// Null (error_invalid_parameter) without a window or a filter of the
// device-interface type.
hdevnotify register_device_notification_w(hwnd recipient, const void* filter, uint32_t flags);
bool unregister_device_notification(hdevnotify handle);
// The registrations not undone.
size_t device_notification_count();

}  // namespace gui
