// window_input.cpp: the mouse and keyboard side of the window system
// (capture, leave tracking, cursor, key state, activation, user input of the
// headless screen) and finding windows by place and name, monitors and
// system metrics.
#include <algorithm>
#include <cstring>

#include "platform/gui/headless.h"
#include "platform/gui/headless_menu.h"
#include "platform/gui/menu.h"
#include "platform/gui/window_remote_wire.h"
#include "platform/gui/window_state.h"
#include "platform/machine/text.h"
#include "platform/gui/window_system.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

using namespace detail;

namespace detail {

namespace {

// A class record that holds a name and is not registered; the name is what find_window_ex_a and
// get_class_name_a need to recognise the shell's windows.
std::shared_ptr<window_class> shell_class(const char16_t* name)
{
    auto c = std::make_shared<window_class>();
    c->name = name;
    return c;
}

// Creates a window directly in the tables. The caller holds the system lock, and area is relative
// to the parent when there is one, else in screen coordinates.
hwnd add_shell_window(system_state& s, const char16_t* cls, rect area, hwnd parent, uint32_t fill)
{
    auto w = std::make_unique<window_data>();
    w->key = s.next_key;
    // Handles are these keys turned into pointers; moving next_key on at once gives each window
    // its own.
    s.next_key += 2;
    w->cls = shell_class(cls);
    w->style = parent ? ws_child : ws_popup;
    w->area = area;
    w->visible = true;
    w->topmost = !parent;
    hwnd h = reinterpret_cast<hwnd>(w->key);
    w->parent = parent;
    if (window_data* p = find_window(s, parent))
        p->children.push_back(h);
    else
        s.zorder.insert(s.zorder.begin(), h);
    // The buffer must have its size before the fill, which covers only the pixels that exist.
    resize_pixels(*w);
    std::fill(w->pixels.begin(), w->pixels.end(), fill);
    s.windows[w->key] = std::move(w);
    return h;
}

// Removes the window and everything below it; an unknown handle is ignored. The parent's child
// list is not updated, which suits the taskbar, as its children go together with it. Pointers to
// these windows are invalid afterwards.
void remove_shell_window(system_state& s, hwnd h)
{
    window_data* w = find_window(s, h);
    if (!w) return;
    // The children go first, while w is still valid, and the walk runs over a copy of the list.
    for (hwnd c : std::vector<hwnd>(w->children)) remove_shell_window(s, c);
    s.zorder.erase(std::remove(s.zorder.begin(), s.zorder.end(), h), s.zorder.end());
    s.windows.erase(w->key);
}

// A point is over a window when it is inside it, unless the window lets the
// mouse through: layered and transparent, or layered with a fully
// transparent pixel there.
bool takes_point(system_state& s, const window_data& w, point p)
{
    const rect r = screen_rect(s, w);
    if (!w.visible || !point_in_rect(r, p)) return false;
    // Only layered windows can let the mouse through; ws_ex_transparent alone does not do it here.
    if (w.ex_style & ws_ex_layered) {
        if (w.ex_style & ws_ex_transparent) return false;
        if (w.layered_content) {
            const int32_t x = p.x - r.left, y = p.y - r.top;
            // The test is for an alpha of exactly 0: a pixel with alpha 1 still takes the mouse,
            // and so does a place outside the pixel buffer. The constant alpha plays no part.
            if (x < w.pixels_width && y < w.pixels_height && (w.pixels[size_t(y) * w.pixels_width + x] >> 24) == 0)
                return false;
        }
    }
    return true;
}

// Goes down one level per round until no child takes the point. h must be a known window, as the
// result of its lookup is used unchecked; each later h was looked up in the round before.
hwnd deepest_child(system_state& s, hwnd h, point p)
{
    for (;;) {
        window_data* w = find_window(s, h);
        hwnd next = nullptr;
        for (hwnd c : w->children) {
            window_data* cw = find_window(s, c);
            // A disabled child is passed over together with its own children, so the point goes to
            // a sibling behind it or, failing that, to the parent.
            if (cw && !(cw->style & ws_disabled) && takes_point(s, *cw, p)) {
                next = c;
                break;
            }
        }
        if (!next) return h;
        h = next;
    }
}

// The state bits that go with a mouse message. Callers update keys_down first, so the message of a
// press contains its own button and that of a release does not.
uint32_t key_bits(system_state& s)
{
    uint32_t bits = 0;
    if (s.keys_down[vk_lbutton]) bits |= mk_lbutton;
    if (s.keys_down[vk_rbutton]) bits |= mk_rbutton;
    if (s.keys_down[vk_mbutton]) bits |= mk_mbutton;
    if (s.keys_down[vk_shift]) bits |= mk_shift;
    if (s.keys_down[vk_control]) bits |= mk_control;
    return bits;
}

// The window that gets a mouse message at the cursor, and the cursor in its
// client coordinates.
window_data* mouse_target(system_state& s, point& client)
{
    // A captured window gets the mouse wherever the cursor is, so client may be negative or beyond
    // the window's size. client is not written when there is no target.
    hwnd h = s.capture ? s.capture : window_at(s, s.cursor);
    window_data* w = find_window(s, h);
    if (!w) return nullptr;
    const rect r = screen_rect(s, *w);
    client = point{s.cursor.x - r.left, s.cursor.y - r.top};
    return w;
}

}  // namespace

// Walks the z-order from the front, so the first top-level window that takes the point wins.
// Unlike children, disabled top-level windows are not skipped. The caller holds the system lock.
hwnd window_at(system_state& s, point p)
{
    for (hwnd h : s.zorder) {
        window_data* w = find_window(s, h);
        if (w && takes_point(s, *w, p)) return deepest_child(s, h, p);
    }
    return nullptr;
}

// Builds the bar anew with new handles. The monitors, taskbar_height and taskbar_edge must be set
// beforehand, as the strip is computed from them, and the caller holds the system lock.
void make_shell_windows(system_state& s)
{
    // The old bar goes first, or every change of screen would leave another one behind.
    if (s.taskbar) remove_shell_window(s, s.taskbar);
    const rect& primary = s.monitors.front().area;
    const rect bar = taskbar_strip(s, primary);
    // For a bar at the side, the rectangle's height is the monitor's, so the thickness limits the
    // tray's height instead: a bar 40 wide and 1080 high gets h = 40.
    const int32_t h = std::min(rect_height(bar), s.taskbar_height);
    s.taskbar = add_shell_window(s, u"Shell_TrayWnd", bar, nullptr, 0xFF202020);
    // The notification area at the right (at the bottom of a bar at the
    // side): a toolbar of four 24-pixel columns beside the clock.
    const int32_t notify_width = std::min(4 * 24 + 80, rect_width(bar));
    // Relative to the bar, not to the screen, as the tray is its child.
    const rect notify{rect_width(bar) - notify_width, rect_height(bar) - h, rect_width(bar), rect_height(bar)};
    hwnd tray = add_shell_window(s, u"TrayNotifyWnd", notify, s.taskbar, 0xFF202020);
    s.notify_toolbar = add_shell_window(s, u"ToolbarWindow32", rect{0, 0, 4 * 24, h}, tray, 0xFF303030);
}

void remove_shell_windows(system_state& s)
{
    if (s.taskbar) remove_shell_window(s, s.taskbar);
    // Both handles belong to windows that are gone now; the toolbar was removed as a descendant of
    // the bar.
    s.taskbar = nullptr;
    s.notify_toolbar = nullptr;
}

// Computes the rectangle only and creates nothing, so headless_set_screen can use it for the work
// area before the bar exists. With a primary of 1920 × 1080 and a height of 40, the bottom strip
// is 0, 1040, 1920, 1080.
rect taskbar_strip(const system_state& s, const rect& primary)
{
    const int32_t h = s.taskbar_height;
    // headless_set_screen stores its taskbar_edge value here as a number, so the order of those
    // values must match these cases.
    switch (s.taskbar_edge) {
    case 0: return rect{primary.left, primary.top, primary.left + h, primary.bottom};
    case 1: return rect{primary.left, primary.top, primary.right, primary.top + h};
    case 2: return rect{primary.right - h, primary.top, primary.right, primary.bottom};
    default: return rect{primary.left, primary.bottom - h, primary.right, primary.bottom};
    }
}

void set_default_screen(system_state& s)
{
    s.monitors.clear();
    s.taskbar_height = 40;
    s.taskbar_edge = 3;
    monitor_data m;
    m.area = rect{0, 0, 1920, 1080};
    // The work area ends at 1040 = 1080 - 40 and has to follow the taskbar height and edge set
    // above.
    m.work = rect{0, 0, 1920, 1040};
    m.device = u"\\\\.\\DISPLAY1";
    s.monitors.push_back(m);
    // Last, because it reads the first monitor.
    make_shell_windows(s);
}

}  // namespace detail

hwnd set_capture(hwnd window)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    const hwnd previous = s.capture;
    // An unknown window leaves the capture as it is; release_capture is the call that ends it. The
    // previous holder is answered in both cases.
    if (find_window(s, window)) s.capture = window;
    return previous;
}

bool release_capture()
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    s.capture = nullptr;
    return true;
}

hwnd get_capture()
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.capture;
}

bool track_mouse_event(track_mouse_event_t* request)
{
    // The size member tells whether the caller filled in the structure this code knows; any other
    // size is refused.
    if (!request || request->size != sizeof(track_mouse_event_t)) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = find_window(s, request->track);
    if (!w) {
        win::set_last_error(error_invalid_window_handle);
        return false;
    }
    if (request->flags & tme_cancel) {
        // Cancelling without the leave flag changes nothing but still succeeds.
        if (request->flags & tme_leave) w->track_leave = false;
        return true;
    }
    if (request->flags & tme_leave) {
        // A cursor that is already elsewhere is reported at once.
        if (!point_in_rect(screen_rect(s, *w), s.cursor))
            post_locked(s, *w, wm_mouseleave, 0, 0);
        else
            w->track_leave = true;
    }
    return true;
}

bool get_cursor_pos(point* out)
{
    if (!out) return false;
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    *out = s.cursor;
    return true;
}

bool set_cursor_pos(int32_t x, int32_t y)
{
    // Takes the same path as a move by the user, so it also posts wm_mousemove and any leave
    // messages that are due.
    headless_mouse_move(x, y);
    return true;
}

int16_t get_key_state(int32_t vk)
{
    if (vk < 0 || vk > 255) return 0;
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // Bit 15 makes the result negative while the key is down, and bit 0 is the toggle state: a
    // held key that is toggled on gives 0x8001.
    return int16_t((s.keys_down[size_t(vk)] ? 0x8000 : 0) | (s.keys_toggled[size_t(vk)] ? 1 : 0));
}

// Keeps the down bit and drops the toggle bit.
int16_t get_async_key_state(int32_t vk) { return int16_t(get_key_state(vk) & 0x8000); }

hcursor load_cursor_w(hinstance instance, const char16_t* name)
{
    static const uint32_t stock[] = {idc_arrow, idc_ibeam, idc_wait, idc_cross, idc_sizeall, idc_hand};
    // Stock cursors are named by a number passed in place of the pointer, so the value is compared
    // and not read as a string.
    const uintptr_t id = reinterpret_cast<uintptr_t>(name);
    if (!instance && std::find(std::begin(stock), std::end(stock), id) != std::end(stock))
        return reinterpret_cast<hcursor>(0x20000 + id);
    win::set_last_error(1813);   // the resource type is not in the module
    return nullptr;
}

hcursor set_cursor(hcursor cursor)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    const hcursor previous = s.current_cursor;
    // The handle is stored without a check; null is accepted and comes back from get_cursor.
    s.current_cursor = cursor;
    return previous;
}

hcursor get_cursor()
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.current_cursor;
}

hwnd get_foreground_window()
{
    // The backend is asked before the system lock is taken. When it names no window, the
    // foreground kept here is the answer.
    if (backend_active())
        if (hwnd active = backend_foreground()) return active;
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.foreground;
}

bool set_foreground_window(hwnd window)
{
    // A window of another process is not in this table, so it is passed on before the lookup and
    // without holding the lock.
    if (is_remote_handle(window)) return remote_set_foreground_window(window);
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = find_window(s, window);
    // Only top-level windows can come to the foreground; a child is refused.
    if (!w || w->parent) return false;
    s.foreground = window;
    // Taken out before the new place is searched, so the window is not counted itself. In a
    // z-order of T1, T2, A, B with the first two topmost, raising B gives T1, T2, B, A.
    s.zorder.erase(std::remove(s.zorder.begin(), s.zorder.end(), window), s.zorder.end());
    size_t at = 0;
    // A topmost window goes to the very front; any other goes behind the last of the leading
    // topmost ones, which keeps the two groups apart.
    if (!w->topmost)
        while (at < s.zorder.size() && find_window(s, s.zorder[at]) && find_window(s, s.zorder[at])->topmost) ++at;
    s.zorder.insert(s.zorder.begin() + ptrdiff_t(at), window);
    backend_changed();
    return true;
}

namespace {

// Compares without regard to case for A to Z only; null matches any name. Bytes above 127 are
// compared by their value with one UTF-16 unit.
bool name_matches(const std::u16string& have, const char* want)
{
    if (!want) return true;
    const size_t n = std::strlen(want);
    if (have.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char16_t a = have[i];
        char b = want[i];
        if (a >= u'A' && a <= u'Z') a = char16_t(a + 32);
        if (b >= 'A' && b <= 'Z') b = char(b + 32);
        // The step through unsigned char keeps a byte such as 0xE9 from being widened as a
        // negative number.
        if (a != char16_t(static_cast<unsigned char>(b))) return false;
    }
    return true;
}

}  // namespace

hwnd find_window_ex_a(hwnd parent, hwnd after, const char* class_name, const char* title)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // Top-level windows are searched in z-order, children in the order of their parent's list, and
    // neither search goes down a further level.
    const std::vector<hwnd>* list = &s.zorder;
    if (parent) {
        window_data* p = find_window(s, parent);
        if (!p) return nullptr;
        list = &p->children;
    }
    auto it = list->begin();
    if (after) {
        it = std::find(list->begin(), list->end(), after);
        // The search goes on behind the given window, so passing each result back in lists all
        // matches in turn. If after is not in the list, the result is null.
        if (it != list->end()) ++it;
    }
    for (; it != list->end(); ++it) {
        window_data* w = find_window(s, *it);
        if (w && name_matches(w->cls->name, class_name) && (!title || name_matches(w->title, title))) return *it;
    }
    return nullptr;
}

hwnd find_window_a(const char* class_name, const char* title)
{
    // The program's own windows come first. The search elsewhere starts after that call has
    // released the system lock, and only with a class name.
    if (hwnd own = find_window_ex_a(nullptr, nullptr, class_name, title)) return own;
    if (!class_name) return nullptr;
    std::u16string wide_class, wide_title;
    if (!machine::to_utf16(class_name, wide_class) || (title && !machine::to_utf16(title, wide_title))) return nullptr;
    return remote_find_window(wide_class.c_str(), title ? wide_title.c_str() : nullptr);
}

hwnd window_from_point(point p)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    return window_at(s, p);
}

hwnd child_window_from_point_ex(hwnd parent, point p, uint32_t flags)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = find_window(s, parent);
    if (!w) return nullptr;
    // p is relative to the parent, as are the children's areas, so no screen coordinates are
    // needed. A point outside the parent gives null.
    if (!point_in_rect(rect{0, 0, rect_width(w->area), rect_height(w->area)}, p)) return nullptr;
    for (hwnd c : w->children) {
        window_data* cw = find_window(s, c);
        if (!cw) continue;
        // The flags decide alone what is passed over: with none of them set, hidden and disabled
        // children are found too. Only direct children are looked at.
        if ((flags & cwp_skipinvisible) && !cw->visible) continue;
        if ((flags & cwp_skipdisabled) && (cw->style & ws_disabled)) continue;
        if ((flags & cwp_skiptransparent) && (cw->ex_style & ws_ex_transparent)) continue;
        if (point_in_rect(cw->area, p)) return c;
    }
    // Inside the parent but over none of its children, the parent itself is the answer.
    return parent;
}

bool enum_windows(wnd_enum_proc proc, lparam l)
{
    // The handles are copied so that the callback runs without the system lock and may call window
    // functions, also ones that change the z-order.
    std::vector<hwnd> tops;
    {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        tops = s.zorder;
    }
    for (hwnd h : tops)
        if (is_window(h) && !proc(h, l)) return true;
    // Then the top-level windows of the other processes on the machine root.
    for (hwnd h : remote_top_level_windows())
        if (!proc(h, l)) break;
    return true;
}

int32_t get_class_name_a(hwnd window, char* out, int32_t size)
{
    // Decided before the lock, as such a window's class is known to the backend and not to this
    // table.
    if (is_foreign_handle(window)) return backend_foreign_class(window, out, size);
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = find_window(s, window);
    if (!w || !out || size <= 0) return 0;
    int32_t n = 0;
    // Stops one short of size to leave room for the terminator: with a size of 5, Shell_TrayWnd
    // becomes Shel and 4 is answered. Each unit is cut to its low byte.
    for (; n + 1 < size && size_t(n) < w->cls->name.size(); ++n) out[n] = char(w->cls->name[size_t(n)]);
    out[n] = 0;
    return n;
}

bool system_parameters_info_w(uint32_t action, uint32_t param, void* out, uint32_t)
{
    if (action == spi_getworkarea && out) {
        monitor_info_ex_w info;
        info.size = sizeof info;
        // Asks for the monitor at the origin and falls back to the primary where no monitor covers
        // that point.
        if (!get_monitor_info_w(monitor_from_point(point{0, 0}, monitor_defaulttoprimary), &info)) return false;
        *static_cast<rect*>(out) = info.work;
        return true;
    }
    auto* m = static_cast<nonclient_metrics_w*>(out);
    // The structure exists in two lengths, with and without a last 32-bit padding member. Both are
    // accepted, but the caller's size member must agree with param.
    const uint32_t without_padding = sizeof(nonclient_metrics_w) - sizeof(int32_t);
    if (action != spi_getnonclientmetrics || !m || (param != sizeof *m && param != without_padding) ||
        m->size != param) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    // The desktop's usual metrics at 96 pixels per inch: 9-point text in
    // the interface font, a 23-pixel caption.
    nonclient_metrics_w v{};
    auto font = [](int32_t weight) {
        logfont_w f;
        // A negative height gives the character height in pixels: 9 points at 96 per inch are 9 *
        // 96 / 72 = 12.
        f.height = -12;
        f.weight = weight;
        f.charset = default_charset;
        f.quality = 5;   // cleartype
        std::memcpy(f.face_name, u"Segoe UI", sizeof u"Segoe UI");
        return f;
    };
    v.size = param;
    v.border_width = 1;
    v.scroll_width = v.scroll_height = 17;
    v.caption_width = v.caption_height = 22;
    v.caption_font = v.sm_caption_font = v.menu_font = v.status_font = v.message_font = font(400);
    v.sm_caption_width = v.sm_caption_height = 22;
    v.menu_width = v.menu_height = 19;
    // Only param bytes are copied, so a caller with the shorter structure gets no write beyond its
    // end. The padding member has to stay last for this.
    std::memcpy(m, &v, param);
    return true;
}

int32_t get_system_metrics(int32_t index)
{
    // Answered before the system lock is taken, so the two locks are not nested.
    if (index == sm_menudropalignment) return menu_drop_alignment();   // the menus' own lock
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    const rect& primary = s.monitors.front().area;
    // Grows to the rectangle around all monitors. A primary of 1920 × 1080 with a 1280 × 1024
    // monitor to its left gives left = -1280, width 3200 and height 1080.
    rect all = primary;
    for (const monitor_data& m : s.monitors) {
        all.left = std::min(all.left, m.area.left);
        all.top = std::min(all.top, m.area.top);
        all.right = std::max(all.right, m.area.right);
        all.bottom = std::max(all.bottom, m.area.bottom);
    }
    switch (index) {
    case sm_cxscreen: return rect_width(primary);
    case sm_cyscreen: return rect_height(primary);
    case sm_cxvscroll: return 17;   // the width of the standard scroll bar at 96 dpi
    case sm_cxicon: case sm_cyicon: return 32;
    case sm_cxsmicon: case sm_cysmicon: return 16;
    case sm_cxdrag: case sm_cydrag: return 4;
    case sm_xvirtualscreen: return all.left;
    case sm_yvirtualscreen: return all.top;
    case sm_cxvirtualscreen: return rect_width(all);
    case sm_cyvirtualscreen: return rect_height(all);
    case sm_cmonitors: return int32_t(s.monitors.size());
    default: return 0;
    }
}

namespace {

// The handle is the monitor's place in the list plus a fixed base, which get_monitor_info_w
// subtracts again. After a change of screen the same handle means whatever monitor stands at that
// place.
hmonitor monitor_handle(size_t index) { return reinterpret_cast<hmonitor>(uintptr_t(0x30000 + index)); }

// The squared distance, enough for comparing and without a root. right and bottom lie outside the
// rectangle, hence the + 1: with right = 1920, x = 1920 is 1 away and x = 2000 is 81 away.
int64_t distance_to(const rect& r, point p)
{
    const int64_t dx = p.x < r.left ? r.left - p.x : p.x >= r.right ? p.x - r.right + 1 : 0;
    const int64_t dy = p.y < r.top ? r.top - p.y : p.y >= r.bottom ? p.y - r.bottom + 1 : 0;
    return dx * dx + dy * dy;
}

// Picks the monitor with the largest overlap, and only without any overlap do the flags decide.
// The caller holds the system lock.
hmonitor monitor_for(system_state& s, const rect& r, uint32_t flags)
{
    int64_t best_area = 0;
    // The list's size stands for no monitor found yet.
    size_t best = s.monitors.size();
    for (size_t i = 0; i < s.monitors.size(); ++i) {
        const rect& m = s.monitors[i].area;
        const int64_t w = std::min(r.right, m.right) - std::max(r.left, m.left);
        const int64_t h = std::min(r.bottom, m.bottom) - std::max(r.top, m.top);
        const int64_t area = w > 0 && h > 0 ? w * h : 0;
        // Strictly greater, so of two equal overlaps the earlier monitor wins, and a monitor that
        // only touches the rectangle is not chosen.
        if (area > best_area) {
            best_area = area;
            best = i;
        }
    }
    // An empty rectangle overlaps nothing, yet its corner may lie on a monitor; one of at most 1 ×
    // 1 is therefore treated as a point.
    if (best == s.monitors.size() && r.right - r.left <= 1 && r.bottom - r.top <= 1)
        for (size_t i = 0; i < s.monitors.size(); ++i)
            if (point_in_rect(s.monitors[i].area, point{r.left, r.top})) best = i;
    if (best < s.monitors.size()) return monitor_handle(best);
    if (flags == monitor_defaulttoprimary) return monitor_handle(0);
    if (flags != monitor_defaulttonearest) return nullptr;
    int64_t nearest = INT64_MAX;
    for (size_t i = 0; i < s.monitors.size(); ++i) {
        // Measured from the rectangle's top left corner, not from its nearest edge.
        const int64_t d = distance_to(s.monitors[i].area, point{r.left, r.top});
        if (d < nearest) {
            nearest = d;
            best = i;
        }
    }
    return monitor_handle(best);
}

}  // namespace

hmonitor monitor_from_point(point p, uint32_t flags)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // A point becomes a rectangle of 1 × 1, so its overlap is 1 on the monitor that contains it.
    return monitor_for(s, rect{p.x, p.y, p.x + 1, p.y + 1}, flags);
}

hmonitor monitor_from_rect(const rect* r, uint32_t flags)
{
    if (!r) return nullptr;
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    return monitor_for(s, *r, flags);
}

hmonitor monitor_from_window(hwnd window, uint32_t flags)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = find_window(s, window);
    // An unknown window has no place to measure from, so the primary is the answer also when the
    // nearest is asked for.
    if (!w) return flags == monitor_defaulttonull ? nullptr : monitor_handle(0);
    return monitor_for(s, screen_rect(s, *w), flags);
}

bool get_monitor_info_w(hmonitor monitor, monitor_info_ex_w* info)
{
    // 40 bytes is the short form without the device name: two 4-byte members and two rectangles of
    // 16.
    if (!info || (info->size != 40 && info->size != sizeof(monitor_info_ex_w))) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // A handle below the base wraps around to a huge index, so the one comparison that follows
    // refuses it too.
    const uintptr_t index = reinterpret_cast<uintptr_t>(monitor) - 0x30000;
    if (index >= s.monitors.size()) {
        win::set_last_error(win::error_invalid_handle);
        return false;
    }
    const monitor_data& m = s.monitors[index];
    info->monitor = m.area;
    info->work = m.work;
    info->flags = index == 0 ? monitorinfof_primary : 0;
    if (info->size == sizeof(monitor_info_ex_w)) {
        std::memset(info->device, 0, sizeof info->device);
        // Cut at 31 units, so a zero from the memset remains as the terminator.
        std::copy_n(m.device.begin(), std::min<size_t>(m.device.size(), 31), info->device);
    }
    return true;
}

bool enum_display_monitors(hdc, const rect* clip, monitor_enum_proc proc, lparam l)
{
    // The areas are copied so that the callback runs without the system lock and may ask for
    // monitor details itself.
    std::vector<rect> areas;
    {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        for (const monitor_data& m : s.monitors) areas.push_back(m.area);
    }
    for (size_t i = 0; i < areas.size(); ++i) {
        rect r = areas[i];
        if (clip) {
            // The callback gets the part of the monitor inside clip, and monitors without such a
            // part are skipped. For a clip from 1900 to 2000 across, a first monitor 1920 wide is
            // reported as 1900 .. 1920.
            r.left = std::max(r.left, clip->left);
            r.top = std::max(r.top, clip->top);
            r.right = std::min(r.right, clip->right);
            r.bottom = std::min(r.bottom, clip->bottom);
            if (rect_empty(r)) continue;
        }
        // The handle uses the index in the full list, so it stays right when clipping skips
        // monitors. A callback that declines ends the listing, and the result is still true.
        if (!proc(monitor_handle(i), nullptr, &r, l)) break;
    }
    return true;
}

void headless_set_screen(const std::vector<rect>& monitors, int32_t taskbar_height)
{
    headless_set_screen(monitors, taskbar_height, taskbar_edge::bottom);
}

void headless_set_screen(const std::vector<rect>& monitors, int32_t taskbar_height, taskbar_edge edge)
{
    // An empty list is ignored, because several functions read the first monitor without a check.
    // That first one is the primary.
    if (monitors.empty()) return;
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    const rect& primary = monitors.front();
    const bool across = edge == taskbar_edge::top || edge == taskbar_edge::bottom;
    // The bar can be no thicker than the primary: its height limits a bar at the top or bottom,
    // its width one at the side. taskbar_strip reads this value and the edge below, so both are
    // set before the loop.
    s.taskbar_height = std::clamp(taskbar_height, 0, across ? rect_height(primary) : rect_width(primary));
    s.taskbar_edge = int32_t(edge);
    s.monitors.clear();
    for (size_t i = 0; i < monitors.size(); ++i) {
        monitor_data m;
        // The work area equals the whole monitor at first; only the primary then loses the strip
        // of the taskbar.
        m.area = m.work = monitors[i];
        if (i == 0) {
            const rect bar = taskbar_strip(s, m.area);
            switch (edge) {
            case taskbar_edge::left: m.work.left = bar.right; break;
            case taskbar_edge::top: m.work.top = bar.bottom; break;
            case taskbar_edge::right: m.work.right = bar.left; break;
            case taskbar_edge::bottom: m.work.bottom = bar.top; break;
            }
        }
        m.device = u"\\\\.\\DISPLAY" + std::u16string(1, char16_t(u'1' + i % 9));
        s.monitors.push_back(m);
    }
    // After the loop, as the new bar is placed on the first monitor of the new list.
    make_shell_windows(s);
}

void headless_set_bits_per_pixel(int32_t bits)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // Changes only what get_device_caps reports; the pixels kept here stay 32-bit.
    s.bits_per_pixel = bits;
}

// Brings the screen and the input state back to their start. The program's own windows and the
// foreground are not touched here.
void headless_reset()
{
    // Called before the system lock is taken, as the menus have their own.
    headless_menu_reset();
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!backend_active()) set_default_screen(s);   // an X server's monitors stay
    s.bits_per_pixel = 32;
    s.cursor = point{};
    s.keys_down.fill(0);
    s.keys_toggled.fill(0);
    s.capture = nullptr;
    // Without this, a first press soon after the reset could count as the second half of a double
    // click.
    s.last_press_window = nullptr;
    s.notify_icons.clear();
    s.notify_calls = 0;
    s.notify_add_failures = 0;
}

void headless_mouse_move(int32_t x, int32_t y)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    s.cursor = point{x, y};
    // Leave messages go out before the move message, so a window learns that the cursor is gone
    // before the next one hears of its arrival.
    for (auto& [key, w] : s.windows)
        if (w->track_leave && !point_in_rect(screen_rect(s, *w), s.cursor)) {
            w->track_leave = false;
            post_locked(s, *w, wm_mouseleave, 0, 0);
        }
    point client;
    // No window under the cursor and no capture means that no move is posted; the cursor position
    // has changed all the same.
    if (window_data* w = mouse_target(s, client))
        post_locked(s, *w, wm_mousemove, key_bits(s), make_lparam(client.x, client.y), true);
}

void headless_mouse_button(uint32_t button, bool down)
{
    // The three tables share one index, 0 left, 1 right, 2 middle, and must keep the same order.
    static const uint32_t vks[] = {vk_lbutton, vk_rbutton, vk_mbutton};
    static const uint32_t downs[] = {wm_lbuttondown, wm_rbuttondown, wm_mbuttondown};
    static const uint32_t ups[] = {wm_lbuttonup, wm_rbuttonup, wm_mbuttonup};
    if (button > 2) return;
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // Set before key_bits is called below, and also when no window is there to get the message.
    s.keys_down[vks[button]] = down;
    if (down) s.keys_toggled[vks[button]] ^= 1;
    point client;
    window_data* w = mouse_target(s, client);
    if (!w) return;
    hwnd h = reinterpret_cast<hwnd>(w->key);
    uint32_t message = down ? downs[button] : ups[button];
    // A left or right press activates, a middle one does not. The top-level window above the
    // target becomes the foreground, unless its style forbids it or it has no message queue; the
    // z-order stays as it is.
    if (down && button < 2) {
        window_data* top = w;
        while (find_window(s, top->parent)) top = find_window(s, top->parent);
        if (!(top->ex_style & ws_ex_noactivate) && top->queue) s.foreground = reinterpret_cast<hwnd>(top->key);
    }
    if (down) {
        // A second press of the same button on the same window within the
        // double-click time and distance is a double click where the class
        // asks for them.
        const uint32_t now = win::get_tick_count();
        // The limits are inclusive: 500 milliseconds and 2 pixels each way still count. h is the
        // window that got the press, so a press on another child starts afresh.
        const bool again = s.last_press_window == h && s.last_press_button == button &&
                           now - s.last_press_time <= 500 && std::abs(s.cursor.x - s.last_press_point.x) <= 2 &&
                           std::abs(s.cursor.y - s.last_press_point.y) <= 2;
        if (again && (w->cls->style & cs_dblclks)) {
            // The double-click message follows the down and up messages of its button, so it is
            // the down message plus 2: 0x0201 becomes 0x0203 for the left button.
            message = message + 2;
            // Forgets the press, so a third quick one counts as a new first press and not as
            // another double click.
            s.last_press_window = nullptr;
        } else {
            s.last_press_window = h;
            s.last_press_button = button;
            s.last_press_time = now;
            s.last_press_point = s.cursor;
        }
    }
    post_locked(s, *w, message, key_bits(s), make_lparam(client.x, client.y), true);
}

void headless_key(uint32_t vk, bool down)
{
    // vk indexes the key tables, which have a place for 0 .. 255.
    if (vk > 255) return;
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    s.keys_down[vk] = down;
    // Turns over on every press reported, also when the key was already down, so a repeated call
    // without a release changes the toggle state again.
    if (down) s.keys_toggled[vk] ^= 1;
    // The generic keys follow their left and right keys.
    s.keys_down[vk_shift] = s.keys_down[vk_lshift] || s.keys_down[vk_rshift] || (vk == vk_shift && down);
    // With both control keys held, releasing the left one leaves the generic key down until the
    // right one is up as well.
    s.keys_down[vk_control] = s.keys_down[vk_lcontrol] || s.keys_down[vk_rcontrol] || (vk == vk_control && down);
    // The message names the generic key, so a window sees vk_shift for either shift key; the sides
    // can be told apart only through get_key_state.
    uint32_t generic = vk;
    if (vk == vk_lshift || vk == vk_rshift) generic = vk_shift;
    if (vk == vk_lcontrol || vk == vk_rcontrol) generic = vk_control;
    window_data* w = find_window(s, s.foreground);
    // The low bits hold a repeat count of 1. A release also sets bits 30 and 31, which say that
    // the key was down before and is now going up.
    if (w) post_locked(s, *w, down ? wm_keydown : wm_keyup, generic, down ? 1 : lparam(0xC0000001));
}

}  // namespace gui
