// window.h: the library window that every window of the programs stands on:
// shared window classes, one dispatch path with message hooks, jobs run on
// the window thread, dragging, hover tracking, the repaint throttle, and the
// small window shown as a notification-area icon.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "common/timer/base_timer.h"
#include "common/window/taskbar_icon.h"
#include "common/window/tamed.h"
#include "platform/gui/window_types.h"

namespace cl {

// The private message that carries a job (lparam: a heap std::function) to
// the window thread, and the first number private_message_id gives.
inline constexpr uint32_t window_job_message = 2048;

class window {
public:
    window();
    virtual ~window();
    window(const window&) = delete;
    window& operator=(const window&) = delete;

    virtual gui::lresult wnd_proc(uint32_t message, gui::wparam w, gui::lparam l);
    // kind 0 a click, 1 a left press (true: the point may start a drag), 2 a
    // move (true: tooltip active); the cursor leaving is (-1, -1, 2).
    virtual bool on_mouse(int32_t x, int32_t y, int32_t kind) { return false; }
    virtual void on_menu_popup(bool open) {}
    virtual void on_destroy() {}
    virtual void paint() {}
    // A message loop asks before it dispatches a message.
    virtual bool pre_dispatch(const gui::msg& m) { return true; }
    virtual void on_drag_end() {}
    virtual bool is_visible() { return visible; }

    // class_name null: a class shared by windows of the same style, icons
    // and background.
    void create_window(uint32_t class_style, gui::hicon icon, gui::hicon small_icon, gui::hbrush background,
                       const char16_t* title, uint32_t style, uint32_t ex_style, window* owner_window,
                       gui::hmenu menu, const char16_t* class_name);
    void destroy_window();
    static gui::lresult static_wnd_proc(gui::hwnd hwnd, uint32_t message, gui::wparam w, gui::lparam l);
    gui::lresult dispatch(uint32_t message, gui::wparam w, gui::lparam l);

    void add_msg_hook(msg_hook* hook, uint32_t message);
    void remove_msg_hook(msg_hook* hook);
    int private_message_id(const char* name);

    // From any thread; carried out on the window thread.
    void show(int show_command, bool activate);
    void set_topmost(bool on);
    void invalidate_rect(const gui::rect* area, int erase);
    void move_to(int32_t x, int32_t y);
    void set_size(int32_t cx, int32_t cy);

    void init_taskbar_icon();
    void set_tooltip_active(bool on);
    void set_tooltip_text(const char16_t* text) {}
    // Makes the icon image of an icon-mode window from its 16 × 16 picture
    // in dc's selected bitmap, scaled by the blend's constant alpha.
    void icon_from_dc(const gui::size* area, gui::hdc dc, gui::blend_function blend);
    // Runs job on the window thread (private message 2048); a failed post
    // drops it.
    void post_job(std::function<void()> job);

    // The taskbar-icon part of an icon-mode window: the icon's mouse events
    // go into the window's own dispatch as if the cursor were over a 16 × 16
    // window at the icon.
    class _icw_tbi : public taskbar_icon {
    public:
        ~_icw_tbi() override;
        void on_mousemove(gui::wparam w, gui::lparam l) override;
        void on_lbuttondown(gui::wparam w, gui::lparam l) override;
        void on_lbuttonup(gui::wparam w, gui::lparam l) override;
        void on_rbuttondown(gui::wparam w, gui::lparam l) override;
        void on_lbuttondblclk(gui::wparam w, gui::lparam l) override;
        // The cursor in the icon as (y << 16) | x, or 0xFFFFFFFF when it is
        // not over the icon (which ends hovering).
        uint32_t icon_hit_test();

        timer_handle hover_slot{nullptr};
        window* icon_window = nullptr;
        gui::rect icon_rect;   // screen coordinates; empty while unknown

    private:
        void forward(uint32_t message, uint32_t buttons);
        std::mutex rect_lock;   // the hover check on the "slow" timer writes icon_rect
    };

    std::multimap<uint32_t, msg_hook*> hooks;
    std::vector<std::string> named_messages;
    std::unique_ptr<uint8_t[]> icon_bits;
    bool icon_mode = false;
    bool off_screen = false;
    bool click_through = false;
    gui::hcursor previous_cursor = nullptr, own_cursor = nullptr;
    _icw_tbi tbi;
    gui::hwnd hwnd = nullptr;
    bool tooltip_active = false;
    gui::rect drag_start;
    int32_t press_x = 0, press_y = 0;
    bool hover_tracking = false;
    uint32_t drag_state = 0;   // 0 idle, 1 pressed, 2 dragging
    gui::rect area;            // the window rectangle as last set or read
    bool visible = false, topmost = false;
    window* owner = nullptr;
    tamed throttle;

private:
    void on_mouse_move(gui::wparam w, gui::lparam l);
    void on_end_session(gui::wparam w, gui::lparam l);
};

// Where the icon's cursor position lies in a notification area's grid of
// icons: the target window's rectangle, the cursor relative to it, whether
// the target is the overflow window and whether the system is Windows 10 or
// later. False when the layout matches none of the shell's grids; else ix
// and iy are the cursor's place in its 16 × 16 icon.
bool icon_grid_position(const gui::rect& target, int32_t rx, int32_t ry, bool overflow, bool windows10, int32_t& ix,
                        int32_t& iy);

// Windows created and not yet destroyed (the window registry's size).
size_t window_count();

}  // namespace cl
#endif
