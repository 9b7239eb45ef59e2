// tray_skin_helper.cpp: the tray program's host of the skin engine.
#include "demon/main/tray_skin_helper.h"

#include "demon/main/branding.h"
#include "demon/main/main_window.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_state.h"

namespace demon {

// Connects the skin engine to the tray program's shared state. The constructor copies values out
// of tray(), so the window, icons and default autohide flag are those held at that moment;
// main_window and both icons are null until run_instance has set them. After that, the engine's
// hooks pass straight through to the status-window functions, while the yes/no and click-through
// queries read window_settings() on each call, so a changed setting shows at the next query.
tray_skin_helper::tray_skin_helper() : tray_skin_host(&tray().user_ini, tray().install_dir)
{
    tray_state& t = tray();
    report_ini = &t.global_ini;
    refresh_period = status_display_period;
    autohide_default = t.auto_hide_default ? 1 : 0;
    desktop_windows = true;
    owner = t.main_window;
    large_icon = t.large_icon;
    small_icon = t.small_icon;
    title = branding().full_title;
}

bool tray_skin_helper::find_monitor_rect(std::u16string_view device, gui::rect& out)
{
    return demon::find_monitor_rect(device, out);
}

int32_t tray_skin_helper::nearest_work_area_corner(skin::skin_window& window, int32_t& x, int32_t& y)
{
    return demon::nearest_work_area_corner(window.hwnd, x, y);
}

void tray_skin_helper::status_window_arrange(const std::shared_ptr<skin::skin_window>& window)
{
    demon::status_window_arrange(window, true);
}

// The demon:: qualifier is required here and in the other forwarding methods that share a name
// with a free function: without it, name lookup stops at the member, and this method would call
// itself until the stack ran out.
void tray_skin_helper::auto_arrange_off() { demon::auto_arrange_off(); }

void tray_skin_helper::rearrange_if_auto() { demon::rearrange_if_auto(); }

bool tray_skin_helper::point_in_fullscreen_rects(gui::point p) { return demon::point_in_fullscreen_rects(p); }

std::shared_ptr<skin::skin_window> tray_skin_helper::find_status_window_by_hwnd(gui::hwnd window)
{
    return demon::find_status_window_by_hwnd(window);
}

void tray_skin_helper::release_status(web::stat_info* record)
{
    // A null record is accepted and ignored.
    if (record) record->window_opened = 0;
}

bool tray_skin_helper::windows_locked() { return window_settings().window_lock; }

int32_t tray_skin_helper::click_through_setting() { return window_settings().click_through; }

int32_t tray_skin_helper::click_through_ticks() { return window_settings().click_through_time; }

bool tray_skin_helper::hides_over_fullscreen() { return window_settings().hide_on_fullscreen; }

bool tray_skin_helper::fullscreen_needs_overlap() { return window_settings().per_monitor_fullscreen; }

bool tray_skin_helper::stays_over_store_apps() { return window_settings().show_on_metro_apps; }

}  // namespace demon
