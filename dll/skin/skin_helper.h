// skin_helper.h: the host interface of the skin engine (variable names to
// codes, the host's own element kinds, and what the window takes from its
// host), this library's host, and the table of skin variables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/gui/window_types.h"

namespace cl {
class cached_ini;
class window;
}

namespace web {
struct stat_info;
}

namespace skin {

class disp_element;
class failed_skins;
class skin_window;

// The variables a skin's "value" can name; the code is the position in the
// table. Code 24 has no name.
inline constexpr int32_t skin_variable_count = 69;
extern const char16_t* const skin_variable_names[skin_variable_count];
// The first name equal to the whole text without regard to case, or -1.
int32_t skin_variable_code(std::u16string_view name);

class skin_helper {
public:
    virtual ~skin_helper() = default;
    // -1 when no variable has that name.
    virtual int32_t variable_code(const char16_t* name) = 0;
    // The element of a method (trimmed, lower case) that the host makes
    // itself (the active area of the web status server); null when the
    // host has no such kind.
    virtual std::unique_ptr<disp_element> make_element(std::u16string_view method, skin_window& window);
    // The user-message variables of a value pass: index 0 is msg_avail, 1 to
    // 8 are msg1 to msg8. This library has no messages and answers 0.
    virtual int32_t message_variable(skin_window& window, int32_t index);

    // Desktop decisions of a host that shows skin windows on the desktop.
    // This library shows none (remote skins), so its answers are inert.
    // The rectangle of the monitor with that device name.
    virtual bool find_monitor_rect(std::u16string_view device, gui::rect& out);
    // The position as an offset from the nearest corner of its monitor's
    // work area; the corner 0 … 3 (left-top, right-top, right-bottom,
    // left-bottom).
    virtual int32_t nearest_work_area_corner(skin_window& window, int32_t& x, int32_t& y);
    // Places the window where the host arranges its windows.
    virtual void status_window_arrange(const std::shared_ptr<skin_window>& window);
    // The user moved a window: automatic arrangement ends.
    virtual void auto_arrange_off();
    // A window appeared or disappeared.
    virtual void rearrange_if_auto();
    // The host's own record of full-screen windows.
    virtual bool point_in_fullscreen_rects(gui::point p);
    virtual std::shared_ptr<skin_window> find_status_window_by_hwnd(gui::hwnd window);
    // A window lets go of its status record when it is destroyed.
    virtual void release_status(web::stat_info* record);

    // The host's settings as the engine reads them, at the moment it reads
    // them: a host whose settings change while windows live answers from
    // its own store; these defaults answer from the fields below.
    virtual bool arranges_instead_of_restoring() { return auto_arrange; }
    virtual bool windows_locked() { return position_lock; }
    virtual int32_t click_through_setting() { return click_through_mode; }
    // Automatic click-through: the one-second ticks the cursor rests on a
    // window before it takes the mouse.
    virtual int32_t click_through_ticks() { return click_through_time; }
    virtual bool hides_over_fullscreen() { return hide_over_fullscreen; }
    virtual bool fullscreen_needs_overlap() { return fullscreen_overlap_test; }
    virtual bool stays_over_store_apps() { return use_fullscreen_rects; }

    bool auto_arrange = false;            // restoring a position arranges instead
    bool position_lock = false;           // a drag moves back to where it started
    int32_t click_through_mode = 0;       // 0 off, 1 on, 2 automatic (75 % alpha while the mouse is away)
    int32_t click_through_time = 3;       // ticks
    int32_t autohide_default = 0;         // of [All] "autohide"
    bool hide_over_fullscreen = true;     // the full-screen test is on
    bool fullscreen_overlap_test = true;  // the window must overlap the full-screen monitor
    bool use_fullscreen_rects = true;     // from Windows 8 on, ask point_in_fullscreen_rects first
    uint32_t os_version = 0;              // major × 100 + minor; 0: the system's

    cl::window* owner = nullptr;   // the host's window that owns the skin window
    void* large_icon = nullptr;
    void* small_icon = nullptr;
    std::u16string title;
    int32_t refresh_period = -1;   // ms; -1: no periodic value refresh
    std::u16string skin_type = u"net";
    std::u16string skins_folder;
    cl::cached_ini* host_ini = nullptr;
    // Takes [All] "last_autohide"; the host ini when null.
    cl::cached_ini* report_ini = nullptr;
    // The loader makes the screen window before it places it (a host that
    // shows its windows on the desktop).
    bool desktop_windows = false;
    // A host that retries failed skins by itself keeps them here: the
    // loader then parses a skin that failed only after a file it read
    // changed. Null: every load parses.
    failed_skins* known_failures = nullptr;
};

// This library's host: the table lookup, no owner, no icons, no refresh.
class tu_skin_helper : public skin_helper {
public:
    explicit tu_skin_helper(cl::cached_ini* host_ini_file, std::u16string skins = {});
    int32_t variable_code(const char16_t* name) override;
};

}  // namespace skin
