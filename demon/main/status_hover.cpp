// status_hover.cpp: the status windows among other programs: click-through
// for all windows, the hover test of the one-second tick, topmost and
// raising, and the monitors where store apps or the start screen show,
// from the system's app-visibility notifications.
#include <algorithm>
#include <atomic>

#include "common/sysinfo/os_info.h"
#include "demon/main/status_windows.h"
#include "platform/com/app_visibility.h"
#include "platform/gui/rect_ops.h"
#include "platform/gui/window_system.h"

namespace demon {

namespace {

// Applies settings and the cursor's position to the status windows, and tracks which monitors show
// a store app or the start screen. The window functions walk a copy of the window list, whose
// references keep the windows alive during the walk. Visibility notices arrive on a system thread
// and change the shared state; the point test reads it from other threads, so the rectangles are
// guarded by a mutex and the start-screen flag is atomic. Subscribing and unsubscribing belong to
// the window thread.
constexpr uint32_t monitor_info_size = 40;
// Changes the stacking order alone: no move, no resize, no activation.
constexpr uint32_t topmost_flags = gui::swp_noactivate | gui::swp_nomove | gui::swp_nosize;

struct app_visibility_state {
    std::mutex lock;   // guards monitors
    std::vector<gui::rect> monitors;
    std::atomic<bool> start_screen_visible{false};
    // The subscription, touched on the window thread only.
    com::iapp_visibility* service = nullptr;
    // Given by advise and needed by unadvise to end the same subscription.
    uint32_t cookie = 0;
    bool subscribed = false;
};

app_visibility_state& visibility()
{
    static app_visibility_state s;
    return s;
}

// Windows 7 is 6.1, here 601, and fails the test; Windows 8 is 6.2, or 602, and passes.
bool windows8_or_later() { return cl::os_record().version > 601; }

// Receives the app-visibility notifications on a system thread.
class CAppVisibilityNotificationSubscriber final : public com::iapp_visibility_events {
public:
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (!out) return com::e_pointer;
        if (iid == com::iid_iunknown || iid == com::iid_iapp_visibility_events) {
            *out = static_cast<com::iapp_visibility_events*>(this);
            // By COM's rules the pointer handed out carries its own reference, which the caller
            // releases.
            add_ref();
            return com::s_ok;
        }
        *out = nullptr;
        return com::e_nointerface;
    }
    uint32_t add_ref() override { return ++references; }
    uint32_t release() override
    {
        // The count is kept in a local, because the member must not be read after delete.
        const uint32_t left = --references;
        if (left == 0) delete this;
        return left;
    }
    com::hresult app_visibility_on_monitor_changed(gui::hmonitor monitor, int32_t, int32_t current) override
    {
        // States other than these two leave the list unchanged.
        if (current != com::mav_no_app_visible && current != com::mav_app_visible) return com::s_ok;
        gui::monitor_info_ex_w info;
        // 40 bytes is the plain MONITORINFO, without the device name; the rectangle alone
        // identifies the monitor here.
        info.size = monitor_info_size;
        // A monitor whose rectangle cannot be read counts as the empty one.
        if (!gui::get_monitor_info_w(monitor, &info)) info.monitor = gui::rect{};
        app_visibility_state& s = visibility();
        std::lock_guard<std::mutex> guard(s.lock);
        auto found = std::find_if(s.monitors.begin(), s.monitors.end(),
                                  [&](const gui::rect& r) { return gui::equal_rect(&r, &info.monitor); });
        // A repeated notice adds no second entry, so a single erase is enough when the app goes.
        if (current == com::mav_app_visible && found == s.monitors.end()) s.monitors.push_back(info.monitor);
        if (current == com::mav_no_app_visible && found != s.monitors.end()) s.monitors.erase(found);
        return com::s_ok;
    }
    com::hresult launcher_visibility_change(int32_t visible) override
    {
        visibility().start_screen_visible = visible == 1;
        return com::s_ok;
    }

private:
    // Private, so that the object can be destroyed only through release.
    ~CAppVisibilityNotificationSubscriber() = default;
    // Starts at 1 for the creator, who gives that reference up after advise.
    std::atomic<uint32_t> references{1};
};

}  // namespace

void apply_click_through_all()
{
    const bool on = window_settings().click_through != 0;
    for (const window_ref& w : status_windows_copy()) w->set_click_through(on);
}

void hover_test_all(gui::point cursor)
{
    for (const window_ref& w : status_windows_copy()) {
        w->hover_alpha(cursor);
        // Icon windows get the hover test but are never brought back by the check below.
        if (w->icon_key || w->icon_mode) continue;
        const gui::rect area = w->area;
        // A window that touches no monitor, say after a screen was unplugged, glides back to its
        // arranged place, even with automatic arrangement off.
        if (!gui::monitor_from_rect(&area, gui::monitor_defaulttonull)) status_window_arrange(w, false);
    }
}

void apply_topmost_all(bool on)
{
    for (const window_ref& w : status_windows_copy()) w->set_topmost(on);
}

void raise_all_status_windows()
{
    for (const window_ref& w : status_windows_copy()) {
        if (!w->is_visible()) continue;
        // The window goes topmost for a moment and then gets its own setting back, so raising it
        // does not alter the user's choice.
        const bool own = w->topmost;
        w->topmost = true;
        const gui::hwnd h = w->hwnd;
        w->post_job([h] { gui::set_window_pos(h, gui::hwnd_topmost, 0, 0, 0, 0, topmost_flags); });
        w->set_topmost(own);
    }
}

void raise_status_windows() { raise_all_status_windows(); }

void app_visibility_subscribe()
{
    if (!windows8_or_later()) return;
    app_visibility_state& s = visibility();
    if (s.service) {
        s.service->release();
        s.service = nullptr;
    }
    void* out = nullptr;
    if (com::failed(com::co_create_instance(com::clsid_app_visibility, nullptr, com::clsctx_inproc_server,
                                            com::iid_iapp_visibility, &out)) ||
        !out)
        return;
    s.service = static_cast<com::iapp_visibility*>(out);
    s.subscribed = true;
    auto* subscriber = new CAppVisibilityNotificationSubscriber;
    s.service->advise(subscriber, &s.cookie);
    subscriber->release();   // the service keeps its own reference
}

void app_visibility_unsubscribe()
{
    app_visibility_state& s = visibility();
    // After one call subscribed is false and service null, so a second call returns here.
    if (!windows8_or_later() || !s.subscribed) return;
    // Must come before the release, since it needs the service.
    s.service->unadvise(s.cookie);
    s.service->release();
    s.service = nullptr;
    s.subscribed = false;
}

bool app_visibility_subscribed() { return visibility().subscribed; }

bool point_in_fullscreen_rects(gui::point p)
{
    app_visibility_state& s = visibility();
    // The start screen counts for every point, on whichever monitor it shows.
    if (s.start_screen_visible) return true;
    std::lock_guard<std::mutex> guard(s.lock);
    // The right and bottom edges lie outside a rectangle: on one from 0 to 1920, x = 1919 is
    // inside and 1920 is not.
    return std::any_of(s.monitors.begin(), s.monitors.end(), [&](const gui::rect& r) { return gui::pt_in_rect(&r, p); });
}

std::vector<gui::rect> fullscreen_app_monitors()
{
    app_visibility_state& s = visibility();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.monitors;
}

// Empties what the notices have gathered; the subscription itself stays.
void forget_app_visibility()
{
    app_visibility_state& s = visibility();
    std::lock_guard<std::mutex> guard(s.lock);
    s.monitors.clear();
    s.start_screen_visible = false;
}

}  // namespace demon
