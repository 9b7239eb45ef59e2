// menu_loop.cpp: the interactive menu loop. Each open menu is a topmost
// layered window of the window layer, drawn with cairo; a nearly clear
// window over the whole screen below them takes the clicks outside, which
// dismiss the menu. Mouse: moving over a submenu item opens it, releasing a
// button on an item chooses it. Keyboard: up and down move, right or Enter
// open a submenu, left or Escape close one, Enter chooses.
#include "platform/gui/menu_internal.h"
#include "platform/gui/layered_canvas.h"

#include <cairo.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/gui/graphics.h"
#include "platform/gui/memory_dc.h"
#include "platform/gui/menu.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_system.h"
#include "platform/machine/text.h"

namespace gui::detail {

namespace {

// Runs an open menu as a stack of levels: the first is the tracked menu, and each further one is
// the submenu of the hot item in the level before it. run opens the first level and then passes
// messages to handle until that answers false; hovering and keys change the hot item, and enter
// opens a submenu or settles the choice. Each level draws from its own copy of the items, while
// the caller's record gets a nested copy of what was opened. The first level stays open until the
// menu_loop object is destroyed, which run relies on.
constexpr int32_t item_height = 22, separator_height = 7, side = 26, min_width = 100;
constexpr uint32_t msgf_menu = 2;
constexpr uint32_t vk_left = 0x25, vk_up = 0x26, vk_right = 0x27, vk_down = 0x28;
const char16_t* const popup_class = u"#32768";

// tops has one entry per item, and hot is an index into items or -1 for none. shown points into
// the caller's record, not into another level, so it stays valid when the vector of levels grows.
struct level {
    hmenu menu = nullptr;
    hwnd window = nullptr;
    rect area;
    std::vector<menu_item_record> items;
    std::vector<int32_t> tops;   // each item's top in the popup
    int32_t hot = -1;
    std::vector<menu_item_record>* shown = nullptr;   // where the record keeps this menu's items
};

// The 1 by 1 surface serves only to measure text. A widest text of 80.6 gives 80 + 52 = 132, while
// one of 30 gives 82 and is raised to 100.
int32_t measure_width(const std::vector<menu_item_record>& items)
{
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    double widest = 0;
    for (const auto& item : items) {
        if (item.separator) continue;
        set_font(cr, item.is_default);
        cairo_text_extents_t e;
        cairo_text_extents(cr, utf8(item.text).c_str(), &e);
        widest = std::max(widest, e.x_advance);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return std::max(min_width, int32_t(widest) + 2 * side);
}

void draw(level& l)
{
    const int32_t width = rect_width(l.area), height = rect_height(l.area);
    layered_canvas c(width, height);
    cairo_t* cr = c.cr();
    if (cr) {
        cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, 0.5, 0.5, width - 1, height - 1);
        cairo_stroke(cr);
        for (size_t i = 0; i < l.items.size(); ++i) {
            const menu_item_record& item = l.items[i];
            const double top = l.tops[i];
            if (item.separator) {
                cairo_set_source_rgb(cr, 0.7, 0.7, 0.7);
                cairo_move_to(cr, 4, top + 3.5);
                cairo_line_to(cr, width - 4, top + 3.5);
                cairo_stroke(cr);
                continue;
            }
            const bool hot = int32_t(i) == l.hot && !item.grayed;
            if (hot) {
                cairo_set_source_rgb(cr, 0.2, 0.5, 0.9);
                cairo_rectangle(cr, 2, top, width - 4, item_height);
                cairo_fill(cr);
            }
            if (item.grayed)
                cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
            else if (hot)
                cairo_set_source_rgb(cr, 1, 1, 1);
            else
                cairo_set_source_rgb(cr, 0, 0, 0);
            if (item.checked) {
                cairo_move_to(cr, 8, top + 11);
                cairo_line_to(cr, 12, top + 15);
                cairo_line_to(cr, 18, top + 7);
                cairo_stroke(cr);
            }
            if (item.popup) {
                cairo_move_to(cr, width - 14, top + 7);
                cairo_line_to(cr, width - 9, top + 11);
                cairo_line_to(cr, width - 14, top + 15);
                cairo_close_path(cr);
                cairo_fill(cr);
            }
            set_font(cr, item.is_default);
            cairo_move_to(cr, side, top + 15);
            cairo_show_text(cr, utf8(item.text).c_str());
        }
    }
    c.show_on(l.window, point{l.area.left, l.area.top});
}

class menu_loop {
public:
    menu_loop(hwnd owner, bool notify, menu_track_record& record) : owner(owner), notify(notify), record(record) {}
    // Popups go first and the catcher last; run may return with levels still open and leaves the
    // closing to this.
    ~menu_loop()
    {
        while (!levels.empty()) close_deepest();
        if (catcher) destroy_window(catcher);
    }

    uint32_t run(hmenu menu, uint32_t flags, point at)
    {
        register_popup_class(popup_class);
        // Shown before the first popup, which has to lie above it to get its own clicks.
        make_catcher();
        if (!open(menu, 0, at, (flags & tpm_rightalign) != 0)) return 0;
        for (;;) {
            const msg m = next_modal_message(notify ? owner : nullptr, msgf_menu, levels[0].window);
            if (m.message == wm_quit) {
                post_quit_message(int32_t(m.w));   // the program's loop ends after the menu
                return 0;
            }
            if (!handle(m)) return chosen;
        }
    }

private:
    void make_catcher()
    {
        // The virtual screen spans all monitors, and its origin is negative when one lies left of
        // or above the primary.
        const int32_t x = get_system_metrics(sm_xvirtualscreen), y = get_system_metrics(sm_yvirtualscreen);
        const int32_t cx = get_system_metrics(sm_cxvirtualscreen), cy = get_system_metrics(sm_cyvirtualscreen);
        catcher = create_window_ex_w(ws_ex_topmost | ws_ex_toolwindow | ws_ex_layered, popup_class, u"", ws_popup,
                                     x, y, cx, cy, nullptr, nullptr, nullptr, nullptr);
        if (!catcher) return;
        layered_canvas c(cx, cy);
        if (cairo_t* cr = c.cr()) {
            // Clear enough not to be seen, not clear enough to let clicks through.
            cairo_set_source_rgba(cr, 0, 0, 0, 1.0 / 255);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_paint(cr);
        }
        c.show_on(catcher, point{x, y});
        show_window(catcher, sw_showna);
    }

    // Opens a menu at a point (a submenu beside its parent's item).
    bool open(hmenu menu, int32_t position, point at, bool right_align)
    {
        // Sent before the snapshot, so that the owner can fill or change the menu just before it
        // shows.
        if (notify) send_message_w(owner, wm_initmenupopup, reinterpret_cast<wparam>(menu), lparam(position));
        level l;
        l.menu = menu;
        l.items = menu_snapshot(menu);
        // Three pixels of margin above and below: item, separator, item get tops 3, 25 and 32, and
        // the height is 54 + 3 = 57.
        int32_t y = 3;
        for (const auto& item : l.items) {
            l.tops.push_back(y);
            y += item.separator ? separator_height : item_height;
        }
        const int32_t width = measure_width(l.items), height = y + 3;
        l.area = levels.empty() ? place_at_point(at, width, height, right_align)
                                : place_beside(levels.back().area, at.y, width, height);
        const int32_t left = l.area.left, top = l.area.top;
        l.window = create_window_ex_w(ws_ex_topmost | ws_ex_toolwindow | ws_ex_layered, popup_class, u"", ws_popup,
                                      left, top, width, height, nullptr, nullptr, nullptr, nullptr);
        if (!l.window) return false;
        if (levels.empty()) {
            record.items = l.items;
            l.shown = &record.items;
        } else {
            // The parent's hot item must be the one being opened, as it decides where the record
            // nests the submenu. Opening it again replaces the earlier copy.
            menu_item_record& parent = (*levels.back().shown)[size_t(levels.back().hot)];
            parent.opened = true;
            parent.submenu = l.items;
            l.shown = &parent.submenu;
        }
        levels.push_back(std::move(l));
        draw(levels.back());
        show_window(levels.back().window, sw_show);
        return true;
    }

    // The menu at the point, on the monitor the point is on: one that would
    // pass the monitor's right or bottom edge opens to the left of or above
    // the point instead, and what still does not fit is pushed inside.
    static rect place_at_point(point at, int32_t width, int32_t height, bool right_align)
    {
        // On a monitor 1920 wide, a menu 200 wide at x 1900 flips to 1700. Right-aligned at x 100
        // it would start at -100, so it opens rightwards from 100 instead.
        const rect m = monitor_of(at);
        int32_t left = right_align ? at.x - width : at.x;
        if (!right_align && left + width > m.right) left = at.x - width;
        if (right_align && left < m.left) left = at.x;
        int32_t top = at.y;
        if (top + height > m.bottom) top = at.y - height;
        return inside(m, left, top, width, height);
    }

    // A submenu beside its parent: to the right, or to the left where the
    // monitor ends; from the item's top, moved up as far as the bottom edge
    // needs.
    static rect place_beside(const rect& parent, int32_t item_top, int32_t width, int32_t height)
    {
        // Chosen by the parent's left edge, so a submenu stays on its parent's monitor. With the
        // right end at 1920, a parent from 1700 to 1850 puts a submenu 150 wide at 1550.
        const rect m = monitor_of(point{parent.left, item_top});
        int32_t left = parent.right;
        if (left + width > m.right) left = parent.left - width;
        return inside(m, left, item_top, width, height);
    }

    static rect monitor_of(point p)
    {
        monitor_info_ex_w info;
        if (!get_monitor_info_w(monitor_from_point(p, monitor_defaulttonearest), &info))
            return rect{0, 0, get_system_metrics(sm_cxvirtualscreen), get_system_metrics(sm_cyvirtualscreen)};
        return info.monitor;
    }

    // A menu larger than the monitor keeps its top left corner on it.
    static rect inside(const rect& m, int32_t left, int32_t top, int32_t width, int32_t height)
    {
        left = std::max(m.left, std::min(left, m.right - width));
        top = std::max(m.top, std::min(top, m.bottom - height));
        return rect{left, top, left + width, top + height};
    }

    // Needs at least one open level. The parent's hot item is kept, so Right can open the same
    // submenu again.
    void close_deepest()
    {
        destroy_window(levels.back().window);
        levels.pop_back();
        // Keys go to the menu that is open deepest now.
        if (!levels.empty()) set_foreground_window(levels.back().window);
    }

    int32_t level_of(hwnd window) const
    {
        for (size_t i = 0; i < levels.size(); ++i)
            if (levels[i].window == window) return int32_t(i);
        return -1;
    }

    // y counts from the popup's top. With tops 3, 25 and 32 and a separator in the middle, 24
    // gives item 0, 28 gives -1 and 40 gives item 2; the margins give -1 too.
    static int32_t item_at(const level& l, int32_t y)
    {
        for (size_t i = 0; i < l.items.size(); ++i) {
            const int32_t h = l.items[i].separator ? separator_height : item_height;
            if (y >= l.tops[i] && y < l.tops[i] + h) return l.items[i].separator ? -1 : int32_t(i);
        }
        return -1;
    }

    void set_hot(size_t depth, int32_t item)
    {
        // Without this return, each small move inside the hot item would close its submenu and
        // open it again.
        if (levels[depth].hot == item) return;
        while (levels.size() > depth + 1) close_deepest();
        levels[depth].hot = item;
        draw(levels[depth]);
    }

    // Opens the hot item's submenu or chooses it; false when the loop ends.
    bool enter(size_t depth)
    {
        level& l = levels[depth];
        if (l.hot < 0) return true;
        const menu_item_record& item = l.items[size_t(l.hot)];
        uintptr_t id = 0;
        // The id comes from the menu table as it is now; if the menu is gone or has become too
        // short, the click or key does nothing.
        if (item.grayed || !menu_item_id(l.menu, size_t(l.hot), id)) return true;
        if (!item.popup) {
            chosen = uint32_t(id);
            return false;
        }
        if (levels.size() > depth + 1) return true;   // open already
        // The 3 takes off the submenu's top margin so that its first item lines up: a parent at
        // 100 with the item at 25 gives 122, and 122 + 3 = 125.
        const point at{l.area.right, l.area.top + l.tops[size_t(l.hot)] - 3};
        // open adds to levels, which may move them, so l and item must not be used after this
        // call. A submenu that fails to open leaves the menu running as it was.
        open(reinterpret_cast<hmenu>(id), l.hot, at, false);
        return true;
    }

    // For the deepest level only, as no submenu is closed here. Greyed items are stopped at,
    // separators passed over.
    void step(level& l, int32_t direction)
    {
        const int32_t n = int32_t(l.items.size());
        if (!n) return;
        int32_t i = l.hot;
        for (int32_t tries = 0; tries < n; ++tries) {
            // With nothing hot, down starts at the first item and up at the last. Adding n keeps
            // the remainder from going negative: up from 0 of 3 gives (0 - 1 + 3) % 3 = 2.
            i = i < 0 ? (direction > 0 ? 0 : n - 1) : (i + direction + n) % n;
            if (!l.items[size_t(i)].separator) break;
        }
        if (!l.items[size_t(i)].separator) {
            l.hot = i;
            draw(l);
        }
    }

    bool handle(const msg& m)
    {
        const int32_t depth = level_of(m.window);
        const bool ours = depth >= 0 || m.window == catcher;
        switch (m.message) {
        case wm_mousemove:
            if (depth >= 0) {
                const int32_t item = item_at(levels[size_t(depth)], int16_t(hiword(uintptr_t(m.l))));
                if (item >= 0) {
                    set_hot(size_t(depth), item);
                    if (levels[size_t(depth)].items[size_t(item)].popup) enter(size_t(depth));
                }
            }
            return true;
        case wm_lbuttondown:
        case wm_rbuttondown:
            return depth >= 0;   // anywhere else dismisses
        case wm_lbuttonup:
        case wm_rbuttonup:
            // A release outside is ignored, so letting go of the button that brought up the menu
            // doesn't dismiss it.
            if (depth < 0) return true;
            {
                const int32_t item = item_at(levels[size_t(depth)], int16_t(hiword(uintptr_t(m.l))));
                if (item < 0) return true;
                set_hot(size_t(depth), item);
                return enter(size_t(depth));
            }
        case wm_keydown: {
            // Keys act on the deepest level, whichever window they were sent to.
            level& l = levels.back();
            switch (uint32_t(m.w)) {
            case vk_escape:
                if (levels.size() == 1) return false;
                close_deepest();
                return true;
            case vk_left:
                if (levels.size() > 1) close_deepest();
                return true;
            case vk_up: step(l, -1); return true;
            case vk_down: step(l, 1); return true;
            case vk_right:
                // The popup test keeps Right from reaching enter with a plain item, which would
                // set chosen and let a later Escape return it.
                if (l.hot >= 0 && l.items[size_t(l.hot)].popup) enter(levels.size() - 1);
                return true;
            case vk_return: return enter(levels.size() - 1);
            default: return true;
            }
        }
        case wm_keyup:
        case wm_char:
        case wm_mbuttondown:
        case wm_mbuttonup:
        case wm_lbuttondblclk:
            if (ours) return true;
            break;
        default: break;
        }
        // The rest (the popups' paint messages among them) as usual.
        translate_message(&m);
        dispatch_message_w(&m);
        return true;
    }

    hwnd owner;
    bool notify;
    menu_track_record& record;
    hwnd catcher = nullptr;
    std::vector<level> levels;
    uint32_t chosen = 0;
};

}  // namespace

uint32_t run_menu_loop(hmenu menu, uint32_t flags, point at, hwnd owner, bool notify, menu_track_record& record)
{
    const hwnd foreground = get_foreground_window();
    uint32_t chosen;
    {
        // The inner scope makes the destructor close the windows before the foreground is
        // restored; close_deepest would otherwise hand it to a popup afterwards.
        menu_loop loop(owner, notify, record);
        chosen = loop.run(menu, flags, at);
    }
    if (foreground) set_foreground_window(foreground);
    return chosen;
}

}  // namespace gui::detail
