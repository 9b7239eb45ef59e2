// window.cpp: the library window: class sharing, creation and destruction,
// the dispatch path with hooks, dragging and hover tracking, and the
// requests any thread may send to the window thread.
#include "common/window/window.h"

#if !KORVALUNE_KERNEL
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "common/dll/dll_cache.h"
#include "common/system/system_helpers.h"
#include "common/trace/default_traces.h"
#include "common/trace/tracer.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_system.h"
#include "platform/win32/sync/win_error.h"

namespace cl {

namespace {

// Every library window created and not yet destroyed, by address.
struct window_registry {
    // Guards the set against every thread that creates, destroys, counts or walks windows. A
    // window enters it only after its hwnd exists and leaves before that hwnd is destroyed.
    lock_type lock;
    std::set<window*> windows;
};

window_registry& registry()
{
    static window_registry* r = new window_registry;   // windows may outlive static destruction
    return *r;
}

// Generated class names carry a number that only grows: the number of
// windows alive can repeat while a class of that name is still registered.
std::atomic<uint64_t> class_serial{0};

// Zero stands for a single window. With three windows sharing a class it is 2; their destruction
// reads 2, 1 and 0, and the one that reads 0 unregisters the class.
constexpr int32_t class_use_counter = 0;   // class extra bytes: windows beyond the first
constexpr int32_t class_caller_named = 4;  // class extra bytes: 1 for a caller's class name
constexpr int32_t window_object_slot = 16; // window extra bytes: the window object

using track_mouse_event_fn = int32_t(gui::track_mouse_event_t*);

// _TrackMouseEvent of COMCTL32.DLL, bound once; null when the library or
// the function is missing, and hover tracking then goes without it.
track_mouse_event_fn* track_mouse_event_function()
{
    static track_mouse_event_fn* const f = reinterpret_cast<track_mouse_event_fn*>(
        dll_cache_get_proc(process_dll_cache(), u"COMCTL32.DLL", "_TrackMouseEvent", true));
    return f;
}

// The cast through int16_t keeps the sign: under capture the pointer can be left of or above the
// window, and a low word of 0xFFFF must become -1, not 65535.
int32_t signed_x(gui::lparam l) { return int16_t(gui::loword(uintptr_t(l))); }
int32_t signed_y(gui::lparam l) { return int16_t(gui::hiword(uintptr_t(l))); }

}  // namespace

size_t window_count()
{
    window_registry& r = registry();
    mutex_auto guard(&r.lock);
    return r.windows.size();
}

window::window() = default;

window::~window()
{
    if (hwnd) destroy_window();
    throttle.close();
    // The first icon image of icon mode is the window's own; later ones
    // replace it in icon_from_dc.
    if (icon_mode && tbi.images && tbi.count && tbi.images[0]) gui::destroy_icon(tbi.images[0]);
}

// Reuses the window class of a live library window with the same look, or registers a new one,
// then creates the window and enters it in the registry. A caller's class name skips the search.
// On failure hwnd stays null and nothing is entered.
void window::create_window(uint32_t class_style, gui::hicon icon, gui::hicon small_icon, gui::hbrush background,
                           const char16_t* title, uint32_t style, uint32_t ex_style, window* owner_window,
                           gui::hmenu menu, const char16_t* class_name)
{
    owner = owner_window;
    gui::atom atom = 0;
    window_registry& r = registry();
    {
        // Held from the search through the registration, and let go before create_window_ex_w, so
        // messages sent during creation do not run under the lock.
        mutex_auto guard(&r.lock);
        if (!class_name) {
            for (window* w : r.windows) {
                if (!w->hwnd) continue;
                if (gui::get_class_long_ptr_w(w->hwnd, gui::gcl_style) != class_style ||
                    gui::get_class_long_ptr_w(w->hwnd, gui::gclp_hicon) != reinterpret_cast<uintptr_t>(icon) ||
                    gui::get_class_long_ptr_w(w->hwnd, gui::gclp_hbrbackground) !=
                        reinterpret_cast<uintptr_t>(background))
                    continue;
                // A caller without a small icon accepts any; one that passes an icon needs exactly
                // that one.
                if (small_icon &&
                    gui::get_class_long_ptr_w(w->hwnd, gui::gclp_hiconsm) != reinterpret_cast<uintptr_t>(small_icon))
                    continue;
                if (gui::get_class_long_w(w->hwnd, class_caller_named) != 0) continue;
                // Class extra bytes belong to the class, so the count can be raised through any of
                // its windows. Raising it before the new window exists keeps the class registered
                // if the matched window goes first.
                gui::set_class_long_w(w->hwnd, class_use_counter,
                                      gui::get_class_long_w(w->hwnd, class_use_counter) + 1);
                atom = gui::atom(gui::get_class_long_ptr_w(w->hwnd, gui::gcw_atom));
                break;
            }
        }
        // Still zero when no class matched or when the caller named one.
        if (!atom) {
            const std::u16string generated = u"Tumo CLS" + [] {
                const std::string digits = std::to_string(class_serial++);
                return std::u16string(digits.begin(), digits.end());
            }();
            gui::wnd_class_ex_w cls;
            cls.style = class_style;
            cls.proc = &window::static_wnd_proc;
            // The class slots lie at bytes 0 and 4. The window object's pointer starts at byte 16
            // and takes 8 bytes in a 64-bit process, which fills the 24 window bytes below
            // exactly.
            cls.cls_extra = 24;
            cls.wnd_extra = 24;
            cls.instance = main_module_handle();
            cls.icon = icon;
            cls.cursor = gui::load_cursor_w(nullptr, reinterpret_cast<const char16_t*>(uintptr_t(gui::idc_arrow)));
            cls.background = background;
            cls.class_name = class_name ? class_name : generated.c_str();
            cls.small_icon = small_icon;
            atom = gui::register_class_ex_w(&cls);
        }
    }
    topmost = false;
    visible = false;
    hwnd = gui::create_window_ex_w(ex_style, gui::make_int_atom(atom), title, style, gui::cw_usedefault, 0,
                                   gui::cw_usedefault, 0, owner ? owner->hwnd : nullptr, menu,
                                   main_module_handle(), nullptr);
    if (!hwnd) return;
    if (class_name) gui::set_class_long_w(hwnd, class_caller_named, 1);
    // Until this line the slot is zero, so messages sent while the window is being created go to
    // the default procedure and reach neither hooks nor dispatch.
    gui::set_window_long_ptr_w(hwnd, window_object_slot, reinterpret_cast<intptr_t>(this));
    // The system chose the place and size; from here on move_to and set_size keep area up to date
    // by their own arithmetic.
    gui::get_window_rect(hwnd, &area);
    mutex_auto guard(&r.lock);
    r.windows.insert(this);
}

// Undoes create_window in an order that matters: the object is unhooked from its messages and the
// registry first, then the window goes, then its class. Without an hwnd only the icon, hook and
// cursor parts run.
void window::destroy_window()
{
    if (icon_mode) tbi.set_icon(-1, false);
    // Hooks belong to their makers and may outlive the window, so they are only told that they
    // have no owner any more.
    for (auto& [message, hook] : hooks) hook->owner = nullptr;
    icon_bits.reset();
    if (hwnd) {
        // Messages that gui::destroy_window sends now go to the default procedure, so dispatch
        // does not see the window's own destruction.
        gui::set_window_long_ptr_w(hwnd, window_object_slot, 0);
        uint32_t uses = gui::get_class_long_w(hwnd, class_use_counter);
        if (uses > 0) gui::set_class_long_w(hwnd, class_use_counter, uses - 1);
        {
            window_registry& r = registry();
            mutex_auto guard(&r.lock);
            r.windows.erase(this);
        }
        // Jobs posted and not yet run would be lost with the window: free
        // them here, on the window thread. The peek answers a pending quit
        // whatever its filter, once no job is left: the quit goes back, or
        // the thread's loop would never end.
        gui::msg m;
        while (gui::peek_message_w(&m, hwnd, window_job_message, window_job_message, gui::pm_remove)) {
            if (m.message == gui::wm_quit) {
                gui::post_quit_message(int32_t(m.w));
                break;
            }
            delete reinterpret_cast<std::function<void()>*>(m.l);
        }
        // Read while the window still exists, since the class is reached through hwnd. The
        // unregistering has to wait until after the destruction, because a class with a live
        // window cannot be removed.
        const gui::atom atom = gui::atom(gui::get_class_long_ptr_w(hwnd, gui::gcw_atom));
        win::set_last_error(0);
        gui::destroy_window(hwnd);
        hwnd = nullptr;
        if (uses == 0) gui::unregister_class_w(gui::make_int_atom(atom), main_module_handle());
    }
    hooks.clear();
    if (own_cursor) gui::set_cursor(previous_cursor);
    previous_cursor = own_cursor = nullptr;
}

gui::lresult window::static_wnd_proc(gui::hwnd hwnd, uint32_t message, gui::wparam w, gui::lparam l)
{
    auto* self = reinterpret_cast<window*>(gui::get_window_long_ptr_w(hwnd, window_object_slot));
    if (!self) return gui::def_window_proc_w(hwnd, message, w, l);
    return self->dispatch(message, w, l);
}

gui::lresult window::wnd_proc(uint32_t message, gui::wparam w, gui::lparam l)
{
    return gui::def_window_proc_w(hwnd, message, w, l);
}

// Offers a message to its hooks in the order they were added, and the first to set handled ends
// it. Then the window's own handling runs: cases that return are finished, while those that break
// also go to wnd_proc.
gui::lresult window::dispatch(uint32_t message, gui::wparam w, gui::lparam l)
{
    for (auto [it, end] = hooks.equal_range(message); it != end; ++it) {
        bool handled = false;
        // A hook may remove itself in here only if it also sets handled: the loop then returns at
        // once, without stepping on from the erased entry.
        const gui::lresult r = it->second->handle(message, w, l, handled);
        if (handled) return r;
    }
    switch (message) {
    case gui::wm_paint:
        paint();
        return 0;
    case gui::wm_queryendsession:
        if (l == gui::endsession_closeapp) gui::post_quit_message(0);
        return 1;
    case gui::wm_endsession:
        on_end_session(w, l);
        return 0;
    case gui::wm_initmenupopup:
        on_menu_popup(true);
        break;
    case gui::wm_exitmenuloop:
        on_menu_popup(false);
        break;
    case gui::wm_char:
        // Escape during a drag puts the window back where the press found it. drag_state is 0 with
        // no press held, 1 after a press that may become a drag, and 2 while dragging.
        if (w == 27 && drag_state == 2) {
            if (drag_start.left || drag_start.top || drag_start.right || drag_start.bottom)
                move_to(drag_start.left, drag_start.top);
            gui::release_capture();
            drag_state = 0;
            return 0;
        }
        break;
    case gui::wm_mousemove:
        on_mouse_move(w, l);
        break;
    case gui::wm_lbuttondown: {
        // The answer of on_mouse decides: true arms a drag, false leaves drag_state at 0, so that
        // the release is reported as a click.
        const bool r = on_mouse(gui::loword(uintptr_t(l)), gui::hiword(uintptr_t(l)), 1);
        if (r && !off_screen && !icon_mode) {
            if (drag_state == 0) {
                press_x = signed_x(l);
                press_y = signed_y(l);
                drag_start = area;
                gui::set_capture(hwnd);
            }
            drag_state = 1;
        }
        break;
    }
    case gui::wm_lbuttonup:
        gui::release_capture();
        // An armed press takes its release with it: on_mouse gets no click, and on_drag_end runs
        // only if the window was really dragged.
        if (drag_state != 0) {
            const uint32_t was = drag_state;
            drag_state = 0;
            if (was == 2) on_drag_end();
        } else {
            on_mouse(gui::loword(uintptr_t(l)), gui::hiword(uintptr_t(l)), 0);
        }
        break;
    // Comes from the system or from on_mouse_move. Clearing hover_tracking lets the next move
    // capture and track anew; the point -1, -1 tells on_mouse that the pointer is gone.
    case gui::wm_mouseleave:
        gui::release_capture();
        hover_tracking = false;
        on_mouse(-1, -1, 2);
        set_tooltip_active(true);
        break;
    case window_job_message: {
        // Takes over the function that post_job allocated, so it is freed after its single run.
        std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(l));
        if (job && *job) (*job)();
        return 0;
    }
    default:
        break;
    }
    return wnd_proc(message, w, l);
}

void window::on_end_session(gui::wparam w, gui::lparam l)
{
    // A zero w means that the session goes on after all. Owned windows leave the shutdown to the
    // one without an owner.
    if (owner || !w) return;
    trace_msg("end session\n");
    if (l == gui::endsession_closeapp) gui::post_quit_message(0);
    on_destroy();
    // Last, so that anything traced during on_destroy is written too.
    if (file_trace* f = default_file_trace.get()) f->flush(true);
}

void window::on_mouse_move(gui::wparam w, gui::lparam l)
{
    const int32_t x = signed_x(l), y = signed_y(l);
    if ((w & gui::mk_lbutton) && drag_state != 0) {
        // More than 3 pixels on either axis turns the press into a drag, and it stays one even if
        // the pointer comes back.
        if (std::abs(press_x - x) > 3 || std::abs(press_y - y) > 3) drag_state = 2;
        // Points are relative to the window, which follows the pointer. Pressed at x 20 with left
        // at 500, a move to 30 gives 510; the pointer 10 further on is at 30 again, which gives
        // 520.
        if (drag_state == 2) move_to(area.left + x - press_x, area.top + y - press_y);
        return;
    }
    if (off_screen || icon_mode) {
        set_tooltip_active(on_mouse(x, y, 2));
        return;
    }
    // Capture still delivers moves past the edge, so the leave is raised here: at width 200, x 199
    // is inside and 200 is out. Going through dispatch lets hooks see it as well.
    if (x >= gui::rect_width(area) || y >= gui::rect_height(area)) {
        dispatch(gui::wm_mouseleave, ~gui::wparam(0), ~gui::lparam(0));
        return;
    }
    if (!hover_tracking) {
        gui::set_capture(hwnd);
        hover_tracking = true;
        if (track_mouse_event_fn* track = track_mouse_event_function()) {
            gui::track_mouse_event_t request;
            // A leave request serves once, so each new hover asks again.
            request.flags = gui::tme_leave;
            request.track = hwnd;
            track(&request);
        }
    }
    set_tooltip_active(on_mouse(x, y, 2));
}

// The window keeps only the pointer. A hook must be removed, or the window destroyed, before the
// hook is freed, because destroy_window writes to it.
void window::add_msg_hook(msg_hook* hook, uint32_t message)
{
    hooks.emplace(message, hook);   // behind the entries already there for the message
    hook->owner = this;
}

// Drops the hook from every message it was added for.
void window::remove_msg_hook(msg_hook* hook)
{
    for (auto it = hooks.begin(); it != hooks.end();)
        it = it->second == hook ? hooks.erase(it) : std::next(it);
    hook->owner = nullptr;
}

// Gives a name the same number each time: the first name gets window_job_message + 1, whether it
// is just added (size 1) or found later (index 0).
int window::private_message_id(const char* name)
{
    for (size_t i = 0; i < named_messages.size(); ++i)
        if (named_messages[i] == name) return int(window_job_message + 1 + i);
    named_messages.emplace_back(name);
    return int(window_job_message + named_messages.size());
}

void window::post_job(std::function<void()> job)
{
    // Without a window the post would go to the caller's thread as a
    // message no window takes, and the job would never be freed.
    if (!hwnd) return;
    auto* held = new std::function<void()>(std::move(job));
    // A successful post hands the function to the message, to be freed by dispatch or
    // destroy_window; a failed one leaves it to be freed here.
    if (!gui::post_message_w(hwnd, window_job_message, 0, reinterpret_cast<gui::lparam>(held))) delete held;
}

// For a window with a message loop this returns before anything is shown; visible changes only
// when the posted request runs.
void window::show(int show_command, bool activate)
{
    auto request = [this, show_command, activate] {
        if (show_command == 0) {
            if (icon_mode)
                tbi.set_icon(-1, true);
            else if (!off_screen)
                gui::show_window(hwnd, gui::sw_hide);
            visible = false;
            return;
        }
        if (icon_mode) {
            tbi.set_icon(0, false);
            invalidate_rect(nullptr, 0);
        } else if (off_screen) {
            invalidate_rect(nullptr, 0);
        } else {
            gui::show_window(hwnd, show_command);
            if (activate) gui::set_foreground_window(hwnd);
        }
        visible = true;
    };
    // An off-screen window has no message loop (it paints on the threads of
    // whoever shows it), so its request runs here.
    if (off_screen)
        request();
    else
        post_job(request);
}

void window::set_topmost(bool on)
{
    topmost = on;
    // The job carries the handle instead of reading it from the object when it runs.
    const gui::hwnd self = hwnd;
    constexpr uint32_t flags = gui::swp_nosize | gui::swp_nomove | gui::swp_noactivate;
    post_job([self, on] {
        gui::set_window_pos(self, on ? gui::hwnd_topmost : gui::hwnd_notopmost, 0, 0, 0, 0, flags);
    });
    // Taking a window out of the topmost band also takes its owner and owned windows out, so those
    // still marked topmost are put back. Their jobs queue on this window behind its own change and
    // therefore run after it.
    if (on) return;
    window_registry& r = registry();
    mutex_auto guard(&r.lock);
    for (window* w : r.windows) {
        if (!w->topmost) continue;
        const gui::hwnd other = w->hwnd;
        post_job([other] { gui::set_window_pos(other, gui::hwnd_topmost, 0, 0, 0, 0, flags); });
    }
}

// An ordinary window gets a system paint for the given part. Icon and off-screen windows go
// through throttle, which is told neither the rectangle nor erase.
void window::invalidate_rect(const gui::rect* rect_area, int erase)
{
    if (!icon_mode && !off_screen) {
        gui::invalidate_rect(hwnd, rect_area, erase != 0);
        return;
    }
    // An off-screen window has no message loop to run a posted request.
    if (off_screen)
        throttle.call();
    else
        post_job([this] { throttle.call(); });
}

void window::move_to(int32_t x, int32_t y)
{
    // The right and bottom edges shift first, while left and top still hold the old place: from
    // 500..700 to x 520 adds 20 and gives 520..720. area is current at once, though the system may
    // move the window later.
    area.right += x - area.left;
    area.bottom += y - area.top;
    area.left = x;
    area.top = y;
    gui::set_window_pos(hwnd, nullptr, x, y, 0, 0,
                        gui::swp_nosize | gui::swp_nozorder | gui::swp_noactivate | gui::swp_noownerzorder |
                            gui::swp_asyncwindowpos);
}

void window::set_size(int32_t cx, int32_t cy)
{
    // The edges are exclusive: left 500 and width 200 give right 700.
    area.right = area.left + cx;
    area.bottom = area.top + cy;
    gui::set_window_pos(hwnd, nullptr, 0, 0, cx, cy,
                        gui::swp_nomove | gui::swp_nozorder | gui::swp_noactivate | gui::swp_noownerzorder |
                            gui::swp_asyncwindowpos);
}

void window::set_tooltip_active(bool on)
{
    // In icon mode the tip belongs to the tray icon, so the change has to be passed on to it at
    // once.
    if (icon_mode) {
        tbi.tip_on = on;
        tbi.update_tip();
    }
    tooltip_active = on;
}

}  // namespace cl
#endif
