// device_notify.cpp: the kept device-notification registrations.
#include "platform/gui/device_notify.h"

#include <map>
#include <mutex>

#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

struct registrations {
    std::mutex lock;
    std::map<uintptr_t, hwnd> entries;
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
    if (!recipient || !f || f->size < sizeof *f || f->device_type != dbt_devtyp_deviceinterface ||
        flags != device_notify_window_handle) {
        win::set_last_error(win::error_invalid_parameter);
        return nullptr;
    }
    registrations& r = regs();
    std::lock_guard<std::mutex> guard(r.lock);
    const uintptr_t handle = r.next;
    r.next += 0x10;
    r.entries[handle] = recipient;
    return reinterpret_cast<hdevnotify>(handle);
}

bool unregister_device_notification(hdevnotify handle)
{
    registrations& r = regs();
    std::lock_guard<std::mutex> guard(r.lock);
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

}  // namespace gui
