// device_notify.h: RegisterDeviceNotificationW and its undo for windows:
// the registrations are kept (one per call, until undone), and on a desktop
// each device interface of the registered class that arrives or goes is
// sent to the window as WM_DEVICECHANGE (system_events.h).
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

// Device interface classes in their memory order:
// GUID_DEVINTERFACE_USB_DEVICE {A5DCBF10-6530-11D2-901F-00C04FB951ED} and
// GUID_DEVINTERFACE_NET {CAC88484-7515-4C03-82E6-71A87ABAC361}.
inline constexpr uint8_t guid_devinterface_usb_device[16] = {0x10, 0xBF, 0xDC, 0xA5, 0x30, 0x65, 0xD2, 0x11,
                                                             0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED};
inline constexpr uint8_t guid_devinterface_net[16] = {0x84, 0x84, 0xC8, 0xCA, 0x15, 0x75, 0x03, 0x4C,
                                                      0x82, 0xE6, 0x71, 0xA8, 0x7A, 0xBA, 0xC3, 0x61};

// Null (error_invalid_parameter) without a window or a filter of the
// device-interface type.
hdevnotify register_device_notification_w(hwnd recipient, const void* filter, uint32_t flags);
bool unregister_device_notification(hdevnotify handle);
// The registrations not undone.
size_t device_notification_count();

namespace detail {
struct device_change;
// Sends WM_DEVICECHANGE (DBT_DEVICEARRIVAL or DBT_DEVICEREMOVECOMPLETE with
// the interface's DEV_BROADCAST_DEVICEINTERFACE_W) to every window
// registered for the interface's class; waits for each to answer.
void deliver_device_change(const device_change& change);
}  // namespace detail

}  // namespace gui
