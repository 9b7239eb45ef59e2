// skin_window_show.cpp: showing and hiding a skin window: user, automatic
// and periodic requests, the delayed automatic hide, fades in 25 ms steps,
// the value refresh while shown, and the visibility check that hides the
// window over a full-screen application.
#include <cstring>

#include "common/ini/cached_ini.h"
#include "common/sysinfo/os_info.h"
#include "common/timer/global_timers.h"
#include "dll/skin/skin_window.h"
#include "platform/gui/window_system.h"

namespace skin {

// Turns requests to show or hide a skin window into timer jobs. set_visible sorts the requests and
// start_fade restarts the fade job, whose fade_step moves fade_alpha and calls show_window, which
// starts or stops the value refresh. A show also sets up visibility_check, which feeds full-screen
// changes back into set_visible as periodic requests. The jobs capture the window itself, so none
// is added here once destroying is set. The two flags are shared by all skin windows.
std::atomic<bool> skins_user_hidden{false};
std::atomic<bool> fullscreen_present{false};

namespace {

constexpr uint32_t fade_period = 25;          // ms
constexpr uint32_t visibility_period = 1000;  // ms
constexpr int32_t default_hide_delay = 5000;  // ms

bool same_rect(const gui::rect& a, const gui::rect& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Strict comparisons: a window ending at x = 1920 does not intersect a monitor starting at 1920.
bool intersects(const gui::rect& a, const gui::rect& b)
{
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

void skin_window::set_visible(bool show, bool automatic, bool periodic)
{
    // Periodic requests leave skins_user_hidden alone, so hiding for a full-screen application is
    // not mistaken for the user's choice.
    if (!periodic) {
        if (!show && !automatic) {
            skins_user_hidden = true;
            start_fade(false, false);
            return;
        }
        skins_user_hidden = false;
    }
    if (automatic) {
        if (!auto_hide) return;
        if (show && helper->hides_over_fullscreen() && fullscreen_app_in_front()) return;
    }
    if (show) {
        // A delayed hide still pending would otherwise take the window away again after this show.
        cl::cancel_timer(&hide_job, false);
        if (!is_visible()) start_fade(true, !automatic && !periodic);
        {
            std::lock_guard<std::recursive_mutex> guard(window_lock);
            update_values();
        }
        if (!destroying)
            cl::add_timer(&cl::fast_timer, &visibility_job, [this] { visibility_check(); }, visibility_period, 0);
        return;
    }
    if (!automatic) {
        start_fade(false, false);
        return;
    }
    if (destroying) return;
    // A negative delay is raised to 0 before the cast, since -1 as uint64_t would be a wait
    // without practical end.
    const int32_t delay = helper->host_ini ? helper->host_ini->get_int(host_section, u"hide_delay", default_hide_delay)
                                           : default_hide_delay;
    // A delayed hide already pending keeps its earlier due time.
    cl::add_timer(&cl::fast_timer, &hide_job, [this] { start_fade(false, false); }, uint64_t(std::max(delay, 0)),
                  cl::timer_one_shot);
}

void skin_window::start_fade(bool show, bool activate)
{
    fade_activate = activate;
    cl::cancel_timer(&fade_job, false);
    if (!destroying)
        cl::add_timer(&cl::fast_timer, &fade_job, [this, show] { fade_step(show); }, fade_period, 0);
}

void skin_window::fade_step(bool show)
{
    // The sign of fade_in_step records the direction of the running fade. On a reversal the job is
    // registered again and fade_alpha goes on from its present value, so the window does not jump.
    if (fade_alpha != -1 && (fade_in_step > 0) != show) start_fade(show, fade_activate);
    const int32_t full = params.effective_alpha();
    // Despite its name this marks the steps after which windows are rearranged: the start of a
    // fade-in, and both the start and the end of a fade-out.
    bool finished = false;
    if (show) {
        fade_in_step = std::abs(fade_in_step);
        if (fade_in_ms == 0) {
            visible = true;
            show_window(gui::sw_shownoactivate, fade_activate);
            cl::cancel_timer(&fade_job, false);
            finished = true;
        } else if (fade_alpha == -1) {
            fade_alpha = 0;
            if (!destroying)
                cl::add_timer(&cl::fast_timer, &fade_job, [this] { fade_step(true); }, fade_period, 0);
            visible = true;
            show_window(gui::sw_shownoactivate, fade_activate);
            finished = true;
        } else {
            // With a step of 30 and a full alpha of 100 the values run 0, 30, 60, 90; the next,
            // 120, ends the fade and stores -1, meaning no fade is running.
            fade_alpha += fade_in_step;
            if (fade_alpha >= full) {
                fade_alpha = -1;
                cl::cancel_timer(&fade_job, false);
                set_tooltip_active(true);
            }
        }
    } else {
        fade_in_step = -std::abs(fade_in_step);
        if (fade_out_ms == 0) {
            visible = false;
            cl::cancel_timer(&fade_job, false);
            show_window(0, false);
            finished = true;
        } else if (fade_alpha == -1) {
            // visible drops at the start of the fade-out, while the window itself stays up until
            // alpha reaches 0.
            visible = false;
            fade_alpha = full;
            if (!destroying)
                cl::add_timer(&cl::fast_timer, &fade_job, [this] { fade_step(false); }, fade_period, 0);
            set_tooltip_active(false);
            finished = true;
        } else {
            fade_alpha -= fade_out_step;
            if (fade_alpha <= 0) {
                fade_alpha = -1;
                cl::cancel_timer(&fade_job, false);
                show_window(0, false);
                finished = true;
            }
        }
    }
    if (off_screen || icon_mode) invalidate_rect(nullptr, 0);
    else if (hwnd) gui::invalidate_rect(hwnd, nullptr, false);
    if (finished) helper->rearrange_if_auto();
}

void skin_window::show_window(int32_t show_command, bool activate)
{
    if (show_command != 0) {
        start_display();
        helper->rearrange_if_auto();
    } else {
        stop_display();
    }
    show(show_command, activate);
}

void skin_window::start_display()
{
    {
        std::lock_guard<std::recursive_mutex> guard(window_lock);
        for (value_binding& b : bindings) b.element->restart_timing();
    }
    // The count comes last in the condition, so it rises only when a refresh is wanted; the first
    // user starts the job.
    if (refresh_period != -1 && !destroying && refresh_users++ == 0)
        cl::add_timer(&cl::fast_timer, &refresh_job, [this] { refresh_values(); }, uint64_t(refresh_period), 0);
}

void skin_window::stop_display()
{
    // The test for a positive count keeps a stop without a counted start from going below zero.
    if (refresh_users > 0 && --refresh_users == 0) cl::cancel_timer(&refresh_job, false);
}

void skin_window::visibility_check()
{
    const bool covered = icon_mode ? false : fullscreen_app_in_front();
    fullscreen_present = covered;
    if (icon_mode) return;
    // Acts only on a change, so a window the user shows over a full-screen application is not
    // hidden again each second.
    if (covered == fullscreen_hidden) return;
    fullscreen_hidden = covered;
    if (covered) set_visible(false, false, true);
    else if (!skins_user_hidden) set_visible(true, true, true);
}

bool skin_window::fullscreen_app_in_front()
{
    if (!helper->hides_over_fullscreen() || remote) return false;
    const uint32_t version = helper->os_version ? helper->os_version : cl::os_record().version;
    if (version > 601 && helper->stays_over_store_apps() &&
        helper->point_in_fullscreen_rects(gui::point{area.left, area.top}))
        return false;
    const gui::hwnd front = gui::get_foreground_window();
    if (!front) return false;
    gui::rect r{};
    if (!gui::get_window_rect(front, &r)) return false;
    const gui::hmonitor monitor = gui::monitor_from_rect(&r, gui::monitor_defaulttonull);
    if (!monitor) return false;
    gui::monitor_info_ex_w info;
    // The match must be exact: on a 1920 x 1080 monitor a front window 1040 high does not count as
    // full-screen.
    if (!gui::get_monitor_info_w(monitor, &info) || !same_rect(r, info.monitor)) return false;
    // The desktop's own windows are no application: the window layer has no
    // desktop or shell window of its own, and the desktop's worker window
    // goes by its class.
    char name[257] = {};
    gui::get_class_name_a(front, name, 257);
    if (!gui::get_parent(front) && std::strcmp(name, "WorkerW") == 0) return false;
    if (helper->fullscreen_needs_overlap()) {
        gui::rect own = area;
        if (hwnd) gui::get_window_rect(hwnd, &own);
        // A negative offset trims the right or bottom edge before the overlap test: right 500 with
        // x_offset -20 becomes 480.
        if (x_offset < 0) own.right += x_offset;
        if (y_offset < 0) own.bottom += y_offset;
        if (!intersects(own, info.monitor)) return false;
    }
    return true;
}

}  // namespace skin
