// tray_skin_helper.h: the tray program's host of the skin engine: its
// status windows take their settings from user_data.ini, their skins from
// the install folder and their values every 40 ms, the engine's placement,
// arrangement and full-screen hooks reach the status-window list, and the
// active area and message variables come from the tray's skin host.
#pragma once

#include "demon/actions/tray_skin_host.h"

namespace demon {

class tray_skin_helper final : public tray_skin_host {
public:
    tray_skin_helper();

    bool find_monitor_rect(std::u16string_view device, gui::rect& out) override;
    int32_t nearest_work_area_corner(skin::skin_window& window, int32_t& x, int32_t& y) override;
    void status_window_arrange(const std::shared_ptr<skin::skin_window>& window) override;
    void auto_arrange_off() override;
    void rearrange_if_auto() override;
    bool point_in_fullscreen_rects(gui::point p) override;
    std::shared_ptr<skin::skin_window> find_status_window_by_hwnd(gui::hwnd window) override;
    // The driver's record shows no window any more.
    void release_status(web::stat_info* record) override;

    bool arranges_instead_of_restoring() override { return false; }
    bool windows_locked() override;
    int32_t click_through_setting() override;
    int32_t click_through_ticks() override;
    bool hides_over_fullscreen() override;
    bool fullscreen_needs_overlap() override;
    bool stays_over_store_apps() override;
};

// The display refresh period of the status windows, ms.
inline constexpr int32_t status_display_period = 40;

}  // namespace demon
