// device_notify.cpp: the kept device-notification registrations and the
// sending of device-interface changes to their windows.
#include "platform/gui/device_notify.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/gui/uevent_source.h"
#include "platform/gui/window_system.h"

#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

// Keeps a locked table of the windows that want to hear of a device interface class, and turns one
// device change into WM_DEVICECHANGE messages for the matching ones. Registering adds an entry
// under a fresh handle, and unregistering removes it. Delivery gathers the windows under the lock
// and sends after letting it go.
struct registration {
    hwnd window = nullptr;
    uint8_t class_guid[16] = {};
};

struct registrations {
    std::mutex lock;
    std::map<uintptr_t, registration> entries;
    // Handles are counted 0x10, 0x20, 0x30 and so on, not addresses; starting above 0 keeps the
    // first one from being null.
    uintptr_t next = 0x10;
};

registrations& regs()
{
    static registrations* r = new registrations;   // windows may outlive static destruction
    return *r;
}

}  // namespace

hdevnotify register_device_notification_w(hwnd recipient, const void* filter, uint32_t flags)
{
    const auto* f = static_cast<const dev_broadcast_deviceinterface_w*>(filter);
    // The size may exceed the 32 bytes of the struct, since a longer name can follow it.
    if (!recipient || !f || f->size < sizeof *f || f->device_type != dbt_devtyp_deviceinterface ||
        flags != device_notify_window_handle) {
        win::set_last_error(win::error_invalid_parameter);
        return nullptr;
    }
    registrations& r = regs();
    std::lock_guard<std::mutex> guard(r.lock);
    const uintptr_t handle = r.next;
    r.next += 0x10;
    registration& added = r.entries[handle];
    added.window = recipient;
    std::memcpy(added.class_guid, f->class_guid, sizeof added.class_guid);
    return reinterpret_cast<hdevnotify>(handle);
}

bool unregister_device_notification(hdevnotify handle)
{
    registrations& r = regs();
    std::lock_guard<std::mutex> guard(r.lock);
    // An unknown handle, or one undone before, erases nothing and is reported as invalid.
    if (r.entries.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
        win::set_last_error(win::error_invalid_handle);
        return false;
    }
    return true;
}

size_t device_notification_count()
{
    registrations& r = regs();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.entries.size();
}

void detail::deliver_device_change(const device_change& change)
{
    // A window procedure may register or unregister while it answers, which would deadlock if the
    // lock were still held. A window registered twice for the class is listed twice.
    std::vector<hwnd> windows;
    {
        registrations& r = regs();
        std::lock_guard<std::mutex> guard(r.lock);
        for (const auto& [handle, entry] : r.entries)
            if (std::memcmp(entry.class_guid, change.class_guid, 16) == 0) windows.push_back(entry.window);
    }
    if (windows.empty()) return;
    // The header, then the name with its NUL in the memory behind it.
    const size_t name_offset = offsetof(dev_broadcast_deviceinterface_w, name);
    // The name starts at byte 28, so ten characters need 28 + 11 * 2 = 50 bytes; an empty name
    // still gets the full 32.
    std::vector<uint8_t> bytes(std::max(sizeof(dev_broadcast_deviceinterface_w),
                                        name_offset + (change.name.size() + 1) * sizeof(char16_t)));
    dev_broadcast_deviceinterface_w head;
    head.size = uint32_t(bytes.size());
    std::memcpy(head.class_guid, change.class_guid, 16);
    // Only the 28 bytes before the name are copied from head.
    std::memcpy(bytes.data(), &head, name_offset);
    std::memcpy(bytes.data() + name_offset, change.name.c_str(), (change.name.size() + 1) * sizeof(char16_t));
    const uint32_t event = change.arrival ? dbt_devicearrival : dbt_deviceremovecomplete;
    // The buffer is shared by the sends and lives until the last has returned.
    for (hwnd window : windows)
        send_message_w(window, wm_devicechange, event, reinterpret_cast<lparam>(bytes.data()));
}

}  // namespace gui
