// status_placement.cpp: where the status windows sit: the monitors with
// their work areas less the taskbar, a window's offset from the nearest
// corner of its work area, the automatic arrangement in columns at the
// right edge (from the bottom up or from the top down), its triggers, and
// the one-second tick of the status windows.
#include <algorithm>
#include <cmath>

#include "common/ini/cached_ini.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_state.h"
#include "platform/gui/rect_ops.h"
#include "platform/gui/window_system.h"

namespace demon {

namespace {

// Computes where status windows go and moves them there. The taskbar and monitors are read anew
// into one shared list, guarded by its own mutex, and each work area is reduced by the taskbar. A
// window's place follows from the primary work area and from the sizes, offsets and visibility of
// the windows behind it in the list, not from where they currently stand. The tick rereads the
// monitors, rearranges after a change if that is switched on, and then runs the hover test.
constexpr uint32_t monitor_info_ex_size = 104;
constexpr int32_t top_mode_gap = 60;   // pixels below the work area's top

// Appends to the list passed through l, whose lock the caller holds. Returning true for an
// unreadable monitor keeps the enumeration going.
bool monitor_enum_proc(gui::hmonitor monitor, gui::hdc, gui::rect*, gui::lparam l)
{
    monitor_list& list = *reinterpret_cast<monitor_list*>(l);
    gui::monitor_info_ex_w info;
    // 104 bytes is the extended structure: the plain 40 plus 32 UTF-16 units of device name, by
    // which find_monitor_rect looks monitors up.
    info.size = monitor_info_ex_size;
    if (!gui::get_monitor_info_w(monitor, &info)) return true;
    monitor_record r;
    r.monitor = info.monitor;
    r.work = info.work;
    r.flags = info.flags;
    r.device.assign(info.device, std::char_traits<char16_t>::length(info.device));
    gui::rect common;
    if (list.taskbar && gui::intersect_rect(&common, &list.taskbar_rect, &r.work)) {
        // The subtraction takes effect only where the taskbar covers a
        // whole side of the work area.
        gui::rect joined, less;
        // Example: a work area 0,0 to 1920,1080 and a taskbar 0,1040 to 1920,1080 join to 0,0 to
        // 1920,1080; the subtraction leaves 0,0 to 1920,1040, and so does the intersection. If the
        // system has already taken the taskbar off, the two only touch and this block is skipped.
        gui::union_rect(&joined, &r.work, &list.taskbar_rect);
        gui::subtract_rect(&less, &joined, &list.taskbar_rect);
        gui::intersect_rect(&r.work, &less, &r.work);
    }
    if (!r.device.empty()) list.current.push_back(std::move(r));
    return true;
}

// The desktop's rectangle with the taskbar taken off as a monitor's work
// area would be.
gui::rect desktop_less_taskbar(const monitor_list& list)
{
    gui::rect desktop{0, 0, gui::get_system_metrics(gui::sm_cxscreen), gui::get_system_metrics(gui::sm_cyscreen)};
    if (!list.taskbar) return desktop;
    gui::rect joined, less, out;
    gui::union_rect(&joined, &desktop, &list.taskbar_rect);
    gui::subtract_rect(&less, &joined, &list.taskbar_rect);
    gui::intersect_rect(&out, &less, &desktop);
    return out;
}

// The primary monitor's work area, the monitors read anew.
gui::rect primary_work_area()
{
    monitor_list& list = status_monitor_list();
    std::lock_guard<std::mutex> guard(list.lock);
    read_taskbar_and_monitors(list);
    for (const monitor_record& m : list.current)
        if (m.flags & gui::monitorinfof_primary) return m.work;
    return desktop_less_taskbar(list);
}

// The integer square root, rounded down.
int32_t isqrt(int32_t v)
{
    // Also catches the negative sums of nearest_work_area_corner.
    if (v <= 0) return 0;
    // The floating-point root is an estimate, and the loops correct it in whole numbers: 99 gives
    // 9. 64 bits are needed because 46341 squared no longer fits into 32.
    int64_t r = int64_t(std::sqrt(double(v)));
    while (r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return int32_t(r);
}

bool autoarrange_active()
{
    const status_window_settings& s = window_settings();
    // Bit 1 switches the arrangement on and bit 2 makes it start at the top, so 3 is on from the
    // top down. Locked windows are not arranged automatically.
    return (s.autoarrange & 1) != 0 && !s.window_lock;
}

void write_autoarrange(int32_t value)
{
    cl::cached_ini* ini = window_settings().user_ini;
    if (!ini) ini = &tray().user_ini;
    ini->set_int(u"All", u"autoarrange", value, true);
}

// The windows that take up room in a column.
bool placed_here(skin::skin_window& w) { return w.is_visible() && !w.icon_key && !w.icon_mode; }

}  // namespace

bool operator==(const monitor_record& a, const monitor_record& b)
{
    // The work area is compared too, so a moved taskbar counts as a monitor change.
    return a.device == b.device && gui::equal_rect(&a.monitor, &b.monitor) && gui::equal_rect(&a.work, &b.work) &&
           a.flags == b.flags;
}

monitor_list& status_monitor_list()
{
    static monitor_list list;
    return list;
}

monitor_list& read_taskbar_and_monitors(monitor_list& list)
{
    list.taskbar = gui::find_window_a("Shell_TrayWnd", nullptr);
    list.taskbar_rect = gui::rect{};
    // Without a readable rectangle the taskbar counts as absent, so that an empty rectangle is
    // never subtracted.
    if (list.taskbar && !gui::get_window_rect(list.taskbar, &list.taskbar_rect)) list.taskbar = nullptr;
    // The enumeration only appends, so old entries must go first.
    list.current.clear();
    gui::enum_display_monitors(nullptr, nullptr, &monitor_enum_proc, reinterpret_cast<gui::lparam>(&list));
    return list;
}

bool refresh_monitor_list(monitor_list& list, bool compare)
{
    if (compare) {
        list.previous = list.current;
        list.changed = false;
    }
    read_taskbar_and_monitors(list);
    if (!compare) return false;
    list.changed = list.current != list.previous;
    return list.changed;
}

std::vector<monitor_record> current_monitors()
{
    monitor_list& list = status_monitor_list();
    std::lock_guard<std::mutex> guard(list.lock);
    read_taskbar_and_monitors(list);
    return list.current;
}

// Turns x and y into offsets from the nearest corner and returns its index, clockwise from 0 at
// the top left. With a work area 0,0 to 1920,1040, the point 1800,900 gives corner 2 and the
// offsets -120 and -140. On a tie the lower index wins.
int32_t nearest_work_area_corner(gui::hwnd window, int32_t& x, int32_t& y)
{
    gui::rect work;
    if (window) {
        gui::monitor_info_ex_w info;
        info.size = monitor_info_ex_size;
        if (!gui::get_monitor_info_w(gui::monitor_from_window(window, gui::monitor_defaulttoprimary), &info))
            info.work = gui::rect{};
        work = info.work;
    } else {
        work = primary_work_area();
    }
    const gui::point corners[4] = {
        {work.left, work.top}, {work.right, work.top}, {work.right, work.bottom}, {work.left, work.bottom}};
    int32_t best = 0, best_distance = 0;
    for (int32_t i = 0; i < 4; ++i) {
        // In 32 bits as the placement always was: a sum that overflows to a
        // negative number counts as distance 0.
        const int64_t dx = int64_t(x) - corners[i].x, dy = int64_t(y) - corners[i].y;
        const int32_t sum = int32_t(uint32_t(uint64_t(dx * dx) + uint64_t(dy * dy)));
        const int32_t d = isqrt(sum);
        if (i == 0 || d < best_distance) {
            best = i;
            best_distance = d;
        }
    }
    x -= corners[best].x;
    y -= corners[best].y;
    return best;
}

// The result is the work area less the taskbar; out is left untouched when the device is not
// found.
bool find_monitor_rect(std::u16string_view device, gui::rect& out)
{
    monitor_list& list = status_monitor_list();
    std::lock_guard<std::mutex> guard(list.lock);
    read_taskbar_and_monitors(list);
    for (const monitor_record& m : list.current)
        if (m.device == device) {
            out = m.work;
            return true;
        }
    return false;
}

// Walks the list from its end to w, subtracting the room of placed windows. With a work area 0,0
// to 1920,1040 and three windows of 200 by 400 with offsets of 10, the last goes to 1710,630 and
// the middle one to 1710,220. For the first, y falls to 220, not above its own 410, so it opens a
// new column at 1500,630.
void status_window_arrange(const window_ref& w, bool immediate)
{
    if (!w || w->icon_key || w->icon_mode) return;
    if (!w->is_visible() && !immediate) return;
    const gui::rect work = primary_work_area();
    const std::vector<window_ref> windows = status_windows_copy();
    int32_t max_x_ofs = w->x_offset, col_width = w->x_offset + w->width;
    if (!windows.empty()) {
        // Hidden windows count here as well, so the column width does not depend on which windows
        // are showing.
        max_x_ofs = windows.front()->x_offset;
        col_width = windows.front()->x_offset + windows.front()->width;
        for (const window_ref& o : windows) {
            max_x_ofs = std::max(max_x_ofs, o->x_offset);
            col_width = std::max(col_width, o->x_offset + o->width);
        }
    }
    int32_t right = work.right;
    const bool top_mode = (window_settings().autoarrange & 2) != 0;
    const int32_t own = w->y_offset + w->height;
    // One window's room is added in top mode because it is taken off again below; the first window
    // thus starts 60 pixels under the top.
    const int32_t column_start = top_mode ? work.top + top_mode_gap + own : work.bottom;
    int32_t y = column_start;
    for (auto it = windows.rbegin(); it != windows.rend() && *it != w; ++it) {
        skin::skin_window& o = **it;
        if (!placed_here(o)) continue;
        const int32_t taken = o.y_offset + o.height;
        // Both branches move y as part of the test, so y has changed even when the column is not
        // full.
        const bool full = top_mode ? work.bottom <= (y += taken) : (y -= taken) <= own;
        if (full) {
            // Stops at a lower bound; from there on, further columns share the same x.
            right = std::max(right - col_width, w->width - max_x_ofs);
            y = column_start;
        }
    }
    const int32_t x = right - w->width - max_x_ofs, top = y - own;
    if (immediate) {
        // A glide still running would otherwise carry the window away again.
        w->stop_glide();
        w->move_to(x, top);
    } else {
        w->glide_to(x, top);
    }
}

void arrange_status_windows()
{
    const std::vector<window_ref> windows = status_windows_copy();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) status_window_arrange(*it, false);
}

void rearrange_if_auto()
{
    if (autoarrange_active()) arrange_status_windows();
}

void set_auto_arrange(int32_t value)
{
    // Stored before arranging, because status_window_arrange reads the direction bit from the
    // settings.
    window_settings().autoarrange = value;
    write_autoarrange(value);
    if (autoarrange_active()) arrange_status_windows();
}

void auto_arrange_off()
{
    // fetch_and returns the old value, so the bit is masked off once more: 3 is stored as 2 and
    // also written as 2.
    const int32_t value = window_settings().autoarrange.fetch_and(~1) & ~1;
    write_autoarrange(value);
}

void default_position_by_name(std::u16string_view name)
{
    window_ref w = find_status_window_by_name(name);
    if (!w) return;
    status_window_arrange(w, false);
    w->save_position();
}

void status_windows_tick()
{
    bool changed;
    {
        monitor_list& list = status_monitor_list();
        std::lock_guard<std::mutex> guard(list.lock);
        // The lock ends with this block, since arranging locks the same mutex in primary_work_area
        // and would otherwise deadlock.
        changed = refresh_monitor_list(list, true);
    }
    if (changed && autoarrange_active()) arrange_status_windows();
    gui::point cursor;
    if (gui::get_cursor_pos(&cursor)) hover_test_all(cursor);
}

}  // namespace demon
