// app_visibility.h: the app-visibility service's interfaces (IAppVisibility
// and the IAppVisibilityEvents a subscriber implements): which monitors
// show a store app and whether the start screen is up. No class serves it
// here, so creating the service fails unless a program or test registers
// a class of its own under its class id.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/gui/window_types.h"

namespace com {

inline constexpr guid clsid_app_visibility = {0x7E5FE3D9, 0x985F, 0x4908, {0x91, 0xF9, 0xEE, 0x19, 0xF9, 0xFD, 0x15, 0x14}};
inline constexpr guid iid_iapp_visibility = {0x2246EA2D, 0xCAEA, 0x4444, {0xA3, 0xC4, 0x6D, 0xE8, 0x27, 0xE4, 0x43, 0x13}};
inline constexpr guid iid_iapp_visibility_events = {
    0x6584CE6B, 0x7D82, 0x49C2, {0x89, 0xC9, 0xC6, 0xBC, 0x02, 0xBA, 0x8C, 0x38}};

// MONITOR_APP_VISIBILITY.
inline constexpr int32_t mav_unknown = 0, mav_no_app_visible = 1, mav_app_visible = 2;

struct iapp_visibility_events : iunknown {
    virtual hresult app_visibility_on_monitor_changed(gui::hmonitor monitor, int32_t previous, int32_t current) = 0;
    // visible: a BOOL.
    virtual hresult launcher_visibility_change(int32_t visible) = 0;

protected:
    ~iapp_visibility_events() = default;
};

struct iapp_visibility : iunknown {
    virtual hresult get_app_visibility_on_monitor(gui::hmonitor monitor, int32_t* mode) = 0;
    virtual hresult is_launcher_visible(int32_t* visible) = 0;
    virtual hresult advise(iapp_visibility_events* callback, uint32_t* cookie) = 0;
    virtual hresult unadvise(uint32_t cookie) = 0;

protected:
    ~iapp_visibility() = default;
};

}  // namespace com
