// dialog.cpp: the dialog manager: dialogs made from in-memory templates,
// their controls with the state each keeps (texts, check marks, combo items,
// positions, images, list items) and what the mouse and keys do to them,
// window texts, enabling, timers on the platform clock, beeps and message
// boxes.
#include "platform/gui/dialog.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/gui/combo_list.h"
#include "platform/gui/dialog_paint.h"
#include "platform/gui/gdi_objects.h"
#include "platform/gui/dialog_template.h"
#include "platform/gui/window_remote_wire.h"
#include "platform/gui/window_state.h"
#include "platform/gui/window_system.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

// Runs dialogs and their controls on one locked map from window to managed state. create_dialog
// reads a template, makes and records the windows, then sends WM_INITDIALOG. Messages reach
// dialog_proc, which asks the dialog's own procedure first, or control_proc, which changes the
// state and tells the parent by WM_COMMAND or WM_NOTIFY. lookup hands out a copy and with runs a
// short function under the lock; the lock is not recursive, so messages are sent outside it.
// Timers share the lock, and post_due_timers turns them into WM_TIMER messages.
enum class kind { dialog, button, edit, text, combo, progress, link, list_view, other };

struct list_item {
    std::u16string text;
    // State bits as the list view messages pass them, with the check box in the state image bits.
    // Which row is selected is answered from managed::selected.
    uint32_t state = 0;
    lparam param = 0;
};

struct list_column {
    std::u16string title;
    int32_t width = 0;
};

// One struct serves the different kinds of window, and each kind uses only the fields it needs.
// lookup copies it whole, so a field added here must be copyable.
struct managed {
    kind k = kind::other;
    std::u16string class_name;
    int32_t id = 0;
    std::u16string text;
    uint32_t check = 0;
    std::vector<std::u16string> items;
    // Index into items, or -1 for none. Readers test only for a negative value before indexing, so
    // it must never reach items.size().
    int32_t selection = -1;
    int32_t position = 0;
    int32_t range_low = 0, range_high = 100;   // progress bars
    // Handles given by the program, kept as they are; the control does not free them.
    void* image = nullptr;
    void* font = nullptr;   // set by WM_SETFONT; the dialog font when null
    std::vector<list_item> list;
    uint32_t list_ex_style = 0;
    std::vector<list_column> columns;
    // The selected row of a list view, or -1. It has to move when a row is inserted at or before
    // it.
    int32_t selected = -1;
    // Multi-line edits and list views: the first line or row shown, the
    // pixels scrolled to the left, and the scroll bar whose thumb the mouse
    // drags (0 none, 1 vertical, 2 horizontal) with the grip's place on it.
    int32_t top = 0, left = 0;
    int32_t drag = 0, drag_offset = 0;
    // Dialogs: their controls in template order and the font's base units.
    std::vector<detail::dialog_child> children;
    // Pixels per 4 horizontal and per 8 vertical dialog units; the defaults are what create_dialog
    // computes for font size 8.
    int32_t base_x = 6, base_y = 13;
    // Modal dialogs: end_dialog marks the end and its value; the modal loop
    // that runs the dialog sees it and destroys the window.
    bool modal = false, ended = false;
    // Means something only once ended is true.
    intptr_t end_result = 0;
};

struct timer {
    hwnd window = nullptr;
    uintptr_t id = 0;
    // The period as the caller gave it; the 10 ms minimum is applied when due is computed.
    uint32_t period = 0;
    uint64_t due = 0;
};

struct manager {
    // Guards the other members. It is not recursive: code holding it must not send a message or
    // call a function here that locks again.
    std::mutex lock;
    std::map<hwnd, managed> windows;
    std::vector<timer> timers;
    uint32_t last_beep = 0xFFFFFFFF;
    detail::message_box_answerer answerer = nullptr;
};

manager& mgr()
{
    static manager m;
    return m;
}

// Copies the whole entry, so the caller can call window functions without the lock. The copy may
// be out of date by then, so changes go through with. False for a window not in the map.
bool lookup(hwnd w, managed& out)
{
    manager& m = mgr();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.windows.find(w);
    if (it == m.windows.end()) return false;
    out = it->second;
    return true;
}

// Runs f on the window's entry under the lock and returns its answer. For an unknown window f is
// not called and the result is the value-initialised one: 0, false, null or empty. That needs a
// non-void result, which is why lambdas with nothing to say return 0.
template <typename F>
auto with(hwnd w, F f) -> decltype(f(std::declval<managed&>()))
{
    manager& m = mgr();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.windows.find(w);
    if (it == m.windows.end()) return decltype(f(std::declval<managed&>()))();
    return f(it->second);
}

// Folds only the letters A to Z; other characters compare by code unit.
bool less_ignoring_case(const std::u16string& a, const std::u16string& b)
{
    auto low = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char16_t x, char16_t y) { return low(x) < low(y); });
}

// The size counts the closing NUL and the result does not: "hello" into 4 characters writes "hel"
// and a NUL and returns 3.
intptr_t copy_text(const std::u16string& text, char16_t* out, size_t size)
{
    if (!out || size == 0) return 0;
    size_t n = std::min(text.size(), size - 1);
    std::copy_n(text.data(), n, out);
    out[n] = 0;
    return intptr_t(n);
}

// The header lives on this stack frame, so it has to be sent, not posted. The caller must not hold
// the lock, as the parent may ask the control for its state while it answers.
void notify_parent(hwnd control, uint32_t code)
{
    hwnd parent = get_parent(control);
    int32_t id = get_dlg_ctrl_id(control);
    nmhdr h{control, uintptr_t(id), code};
    send_message_w(parent, wm_notify, wparam(id), reinterpret_cast<lparam>(&h));
}

void command_parent(hwnd control, uint32_t code)
{
    int32_t id = get_dlg_ctrl_id(control);
    // The id goes in the low word and the code in the high word: id 5 with code 1 is 0x10005.
    send_message_w(get_parent(control), wm_command, wparam(uint32_t(id & 0xFFFF) | code << 16),
                   reinterpret_cast<lparam>(control));
}

// Text messages of every managed window.
bool text_message(hwnd window, uint32_t message, wparam w, lparam l, lresult& result)
{
    switch (message) {
    case wm_settext: {
        const char16_t* text = reinterpret_cast<const char16_t*>(l);
        with(window, [&](managed& m) {
            m.text = text ? text : u"";
            // The scroll offsets belong to the old text, so new text is shown from its start.
            m.top = m.left = 0;
            return 0;
        });
        // Called after the lock is let go; the title kept by the window system then agrees with
        // the text here.
        detail::set_window_title(window, text ? text : u"");
        invalidate_rect(window, nullptr, true);
        result = 1;
        return true;
    }
    case wm_gettext: {
        managed m;
        // False lets the caller go on to its default handling for a window without an entry.
        if (!lookup(window, m)) return false;
        // A combo box answers with the text of its selected item, or an empty text with none
        // selected; its own text field is passed over.
        std::u16string text = m.k == kind::combo ? (m.selection >= 0 ? m.items[size_t(m.selection)] : u"") : m.text;
        result = copy_text(text, reinterpret_cast<char16_t*>(l), size_t(w));
        return true;
    }
    case wm_gettextlength: {
        managed m;
        if (!lookup(window, m)) return false;
        result = intptr_t(m.k == kind::combo ? (m.selection >= 0 ? m.items[size_t(m.selection)].size() : 0)
                                             : m.text.size());
        return true;
    }
    case wm_setfont:
        with(window, [&](managed& m) {
            m.font = reinterpret_cast<void*>(w);
            return 0;
        });
        if (l) invalidate_rect(window, nullptr, true);
        result = 0;
        return true;
    case wm_getfont: {
        managed m;
        if (!lookup(window, m)) return false;
        result = reinterpret_cast<lresult>(m.font);
        return true;
    }
    default: return false;
    }
}

// Carries out a click from the mouse, the space key or BM_CLICK. Only buttons and links react, and
// a disabled control does nothing.
void clicked(hwnd control)
{
    managed m;
    if (!lookup(control, m)) return;
    if (!is_window_enabled(control)) return;
    if (m.k == kind::button) {
        uint32_t style = uint32_t(get_window_long_ptr_w(control, gwl_style));
        if ((style & bs_typemask) == bs_autocheckbox) {
            with(control, [](managed& s) {
                // The mark changes before the parent is told, so a BM_GETCHECK from its BN_CLICKED
                // handler reads the new state. Other button styles leave the mark to the program.
                s.check = s.check == bst_checked ? bst_unchecked : bst_checked;
                return 0;
            });
            invalidate_rect(control, nullptr, true);
        }
        command_parent(control, bn_clicked);
    } else if (m.k == kind::link) {
        notify_parent(control, nm_click);
    }
}

// Edit and list view styles the pictures follow.
constexpr uint32_t es_multiline = 0x4, es_autohscroll = 0x80, ws_hscroll = 0x00100000;

// Gathers from a copied entry and the window's style what painting and hit testing need. It calls
// window functions, so it must run without the lock.
detail::control_look look_of(hwnd window, const managed& m)
{
    detail::control_look look;
    const uint32_t style = uint32_t(get_window_long_ptr_w(window, gwl_style));
    switch (m.k) {
    case kind::dialog: look.kind = detail::look_kind::dialog; break;
    case kind::button:
        look.kind = (style & bs_typemask) == bs_autocheckbox ? detail::look_kind::check_box : detail::look_kind::button;
        break;
    case kind::edit: look.kind = detail::look_kind::edit; break;
    case kind::text:
        look.kind = ((style & ss_typemask) == ss_icon || (style & ss_typemask) == ss_bitmap) ? detail::look_kind::icon
                                                                                             : detail::look_kind::text;
        break;
    case kind::combo: look.kind = detail::look_kind::combo; break;
    case kind::progress: look.kind = detail::look_kind::progress; break;
    case kind::link: look.kind = detail::look_kind::link; break;
    case kind::list_view: look.kind = detail::look_kind::list_view; break;
    default: break;
    }
    look.text = m.k == kind::combo ? (m.selection >= 0 ? m.items[size_t(m.selection)] : u"") : m.text;
    // The painter gets no text for a dialog itself, though the text stays in the entry.
    if (m.k == kind::dialog) look.text.clear();
    look.checked = m.check == bst_checked;
    look.position = m.position;
    look.has_image = m.image != nullptr;
    look.enabled = (style & ws_disabled) == 0;
    // A font deleted meanwhile reads as none: the dialog font is used.
    look.has_font = m.font && get_object_w(m.font, sizeof look.font, &look.font) == int32_t(sizeof look.font);
    // A multi-line edit wraps its lines unless it scrolls sideways.
    look.multiline = m.k == kind::edit && (style & es_multiline);
    look.wrap = look.multiline && !(style & (es_autohscroll | ws_hscroll));
    if (m.k == kind::list_view) {
        for (const list_item& item : m.list) look.rows.push_back({item.text, item.state});
        look.check_boxes = (m.list_ex_style & lvs_ex_checkboxes) != 0;
        // Only the first column's width is handed on; a list without columns gives 0.
        look.column_width = m.columns.empty() ? 0 : m.columns.front().width;
        look.selected = m.selected;
    }
    look.top = m.top;
    look.left = m.left;
    look.framed = m.k == kind::dialog && m.modal;
    return look;
}

void paint(hwnd window)
{
    managed m;
    detail::control_look look;
    // A window without an entry is painted with the default look.
    if (lookup(window, m)) look = look_of(window, m);
    detail::paint_control(window, look);
}

// A row's state with its check box's state image the other one (1
// unchecked, 2 checked).
uint32_t toggled(uint32_t state)
{
    // Anything but the checked image becomes checked: 0x2000 turns into 0x1000, while 0x1000 and 0
    // both turn into 0x2000. The other bits are kept.
    return (state & ~lvis_stateimagemask) | ((state & lvis_stateimagemask) == 0x2000 ? 0x1000 : 0x2000);
}

// Multi-line edits and list views scroll their content.
bool scrolls(const managed& m, hwnd window)
{
    return m.k == kind::list_view ||
           (m.k == kind::edit && (get_window_long_ptr_w(window, gwl_style) & es_multiline) != 0);
}

// A press in a scrolling control: its scroll bars move the content (a line,
// a page, or the thumb follows the mouse until the button is let go); in a
// list view it selects the row, and on a row's check box it ticks or
// clears it. True when the press was on a list view's row.
bool press_in_content(hwnd window, point p)
{
    managed m;
    if (!lookup(window, m)) return false;
    rect client;
    get_client_rect(window, &client);
    const int32_t w = rect_width(client), h = rect_height(client);
    const detail::control_look look = look_of(window, m);
    // The same measurement serves hit testing, paging and the limits below, so they agree on one
    // state of the content.
    const detail::scroll_view v = detail::measure_scroll(look, w, h);
    const detail::bar_hit hit = detail::hit_scroll_bar(v, look, w, h, p);
    if (hit.part != detail::bar_part::none) {
        // Lines up and down; sideways a line's height of pixels, or the view.
        const int32_t line = hit.vertical ? 1 : std::max(1, v.line);
        const int32_t page = hit.vertical ? v.page : std::max(1, v.view_width);
        int32_t delta = 0;
        switch (hit.part) {
        case detail::bar_part::line_back: delta = -line; break;
        case detail::bar_part::line_forward: delta = line; break;
        case detail::bar_part::page_back: delta = -page; break;
        case detail::bar_part::page_forward: delta = page; break;
        default: break;
        }
        with(window, [&](managed& s) {
            int32_t& at = hit.vertical ? s.top : s.left;
            // The offset is brought into range before the step is added. If the content shrank to
            // a maximum of 10 while top stayed 50, one line back gives 9 instead of appearing to
            // do nothing at 10.
            at = std::clamp(std::clamp(at, 0, hit.vertical ? v.max_top() : v.max_left()) + delta, 0,
                            hit.vertical ? v.max_top() : v.max_left());
            if (hit.part == detail::bar_part::thumb) {
                // A press on the thumb moves nothing yet (delta is 0); it records the bar and the
                // grip for drag_thumb.
                s.drag = hit.vertical ? 1 : 2;
                s.drag_offset = hit.thumb_offset;
            }
            return 0;
        });
        // With the mouse captured, moves and the release reach this window even when the pointer
        // leaves it.
        if (hit.part == detail::bar_part::thumb) set_capture(window);
        invalidate_rect(window, nullptr, true);
        return false;
    }
    if (m.k != kind::list_view) return false;
    bool on_check_box = false;
    const int32_t row = detail::list_row_at(v, look, p, on_check_box);
    with(window, [&](managed& s) {
        // The row was found on a copy, so it is checked again against the list as it is now under
        // the lock.
        if (row < 0 || size_t(row) >= s.list.size()) return 0;
        s.selected = row;
        uint32_t& state = s.list[size_t(row)].state;
        if (on_check_box) state = toggled(state);
        return 0;
    });
    invalidate_rect(window, nullptr, true);
    return row >= 0;
}

// The dragged thumb follows the mouse.
void drag_thumb(hwnd window, point p)
{
    managed m;
    // Each mouse move over a control comes here; without a drag under way nothing is done.
    if (!lookup(window, m) || !m.drag) return;
    rect client;
    get_client_rect(window, &client);
    const int32_t w = rect_width(client), h = rect_height(client);
    const detail::control_look look = look_of(window, m);
    const detail::scroll_view v = detail::measure_scroll(look, w, h);
    // The grip's place on the thumb is passed along, so the thumb stays under the pointer where it
    // was taken.
    const int32_t at = detail::thumb_drag_position(v, look, m.drag == 1, w, h, p, m.drag_offset);
    with(window, [&](managed& s) {
        (m.drag == 1 ? s.top : s.left) = at;
        return 0;
    });
    invalidate_rect(window, nullptr, true);
}

// Space in a list view ticks or clears the selected row.
void toggle_selected_row(hwnd window)
{
    with(window, [&](managed& s) {
        // Nothing changes without a selected row or without the check-box style.
        if (s.selected < 0 || size_t(s.selected) >= s.list.size() || !(s.list_ex_style & lvs_ex_checkboxes)) return 0;
        uint32_t& state = s.list[size_t(s.selected)].state;
        state = toggled(state);
        return 0;
    });
    invalidate_rect(window, nullptr, true);
}

// The words are read as signed, because a captured mouse can be left of or above the window:
// 0xFFFF is -1, not 65535.
point mouse_point(lparam l) { return point{int16_t(loword(uintptr_t(l))), int16_t(hiword(uintptr_t(l)))}; }

// A press on a drop-down combo box drops its list below the field. The item
// chosen, when it is another, becomes the selection and the dialog is told
// (CBN_SELCHANGE).
void drop_list(hwnd combo)
{
    managed m;
    if (!lookup(combo, m) || m.items.empty() || !is_window_enabled(combo)) return;
    rect r{};
    get_window_rect(combo, &r);
    // The list runs its own message loop, so the lock must be free and the state may have changed
    // when it returns.
    const int32_t chosen = detail::drop_combo_list(combo, m.items, m.selection, point{r.left, r.bottom});
    const bool changed = with(combo, [&](managed& s) {
        // Covers a dismissed list (-1), items removed meanwhile and the choice of the item already
        // selected; the parent is told of none of these.
        if (chosen < 0 || size_t(chosen) >= s.items.size() || chosen == s.selection) return false;
        s.selection = chosen;
        return true;
    });
    if (!changed) return;
    invalidate_rect(combo, nullptr, true);
    // Sent after the selection is stored, so CB_GETCURSEL in the parent's handler gives the new
    // item.
    command_parent(combo, cbn_selchange);
}

// Handles the messages of the control classes in the table, text messages first. For a control not
// recorded yet, with gives its default answer, so messages during creation do no harm to the map.
lresult control_proc(hwnd window, uint32_t message, wparam w, lparam l)
{
    lresult result = 0;
    if (text_message(window, message, w, l, result)) return result;
    switch (message) {
    case wm_paint: paint(window); return 0;
    // The last message of the window: its state goes now, and later lookups of the handle fail.
    case wm_ncdestroy: {
        manager& m = mgr();
        std::lock_guard<std::mutex> guard(m.lock);
        m.windows.erase(window);
        return 0;
    }
    case bm_getcheck: return with(window, [](managed& m) { return lresult(m.check); });
    // Sets the mark without telling the parent, unlike a click.
    case bm_setcheck:
        with(window, [&](managed& m) {
            m.check = uint32_t(w);
            return 0;
        });
        invalidate_rect(window, nullptr, true);
        return 0;
    case bm_click: clicked(window); return 0;
    case wm_lbuttondown:
    case wm_lbuttondblclk: {
        managed m;
        if (lookup(window, m) && m.k == kind::combo && message == wm_lbuttondown) drop_list(window);
        // Looked up again, because dropping the list ran a message loop in which the window may
        // have been destroyed.
        if (!lookup(window, m) || !scrolls(m, window)) return 0;
        const bool on_row = press_in_content(window, mouse_point(l));
        // A list view tells its dialog of a click or a double click on a row.
        if (on_row) notify_parent(window, message == wm_lbuttondown ? nm_click : nm_dblclk);
        return 0;
    }
    case wm_mousemove: drag_thumb(window, mouse_point(l)); return 0;
    case wm_lbuttonup:
        // Reads and clears the drag in one step under the lock. A release that ends a drag only
        // frees the mouse and does not count as a click.
        if (with(window, [](managed& m) { return std::exchange(m.drag, 0) != 0; })) {
            release_capture();
            return 0;
        }
        // Buttons and links act on the release of the mouse button, not on the press.
        clicked(window);
        return 0;
    case wm_char:
        if (w == vk_space && with(window, [](managed& m) { return m.k == kind::list_view; })) {
            toggle_selected_row(window);
            return 0;
        }
        if (w == vk_space) clicked(window);
        if (w == vk_return && with(window, [](managed& m) { return m.k == kind::link; }))
            notify_parent(window, nm_return);
        return 0;
    case cb_addstring: {
        const char16_t* text = reinterpret_cast<const char16_t*>(l);
        bool sorted = (get_window_long_ptr_w(window, gwl_style) & 0x100) != 0;
        return with(window, [&](managed& m) -> lresult {
            std::u16string s = text ? text : u"";
            // upper_bound puts a new text behind equal ones, and it relies on the items already
            // being in this order.
            auto at = sorted ? std::upper_bound(m.items.begin(), m.items.end(), s, less_ignoring_case) : m.items.end();
            intptr_t index = at - m.items.begin();
            m.items.insert(at, s);
            // The selection stays with its item: with 2 selected, an insert at 1 makes it 3. With
            // no selection, -1 is below any index and stays.
            if (m.selection >= index) ++m.selection;
            return index;
        });
    }
    case cb_getcount: return with(window, [](managed& m) { return lresult(m.items.size()); });
    case cb_getcursel: return with(window, [](managed& m) { return lresult(m.selection); });
    case cb_setcursel:
        return with(window, [&](managed& m) -> lresult {
            intptr_t i = intptr_t(w);
            // An index out of range, -1 included, clears the selection and answers CB_ERR. The
            // parent gets no CBN_SELCHANGE for either outcome.
            if (i < 0 || size_t(i) >= m.items.size()) {
                m.selection = -1;
                return cb_err;
            }
            m.selection = int32_t(i);
            return i;
        });
    case cb_getlbtextlen:
    case cb_getlbtext:
        return with(window, [&](managed& m) -> lresult {
            if (w >= m.items.size()) return cb_err;
            const std::u16string& s = m.items[w];
            if (message == cb_getlbtextlen) return lresult(s.size());
            char16_t* out = reinterpret_cast<char16_t*>(l);
            if (!out) return cb_err;
            // No size comes with this message: the caller's buffer must hold the text and its NUL,
            // as CB_GETLBTEXTLEN plus one tells.
            std::copy(s.begin(), s.end(), out);
            out[s.size()] = 0;
            return lresult(s.size());
        });
    case stm_setimage: {
        invalidate_rect(window, nullptr, true);
        // The previous handle is returned and not freed, so it is the caller's to deal with.
        const lresult old = with(window, [&](managed& m) {
            void* previous = m.image;
            m.image = reinterpret_cast<void*>(l);
            return reinterpret_cast<lresult>(previous);
        });
        // A bitmap static takes the size of its bitmap.
        bitmap b{};
        // Runs after the lock is released, since resizing can send messages to this window. A
        // negative bitmap height is turned positive for the window's size.
        if (w == image_bitmap && l && (get_window_long_ptr_w(window, gwl_style) & ss_typemask) == ss_bitmap &&
            get_object_w(reinterpret_cast<void*>(l), sizeof b, &b) == int32_t(sizeof b))
            set_window_pos(window, nullptr, 0, 0, b.width, b.height < 0 ? -b.height : b.height,
                           swp_nomove | swp_nozorder | swp_noactivate);
        return old;
    }
    case stm_getimage: return with(window, [](managed& m) { return reinterpret_cast<lresult>(m.image); });
    case pbm_setpos:
        invalidate_rect(window, nullptr, true);
        return with(window, [&](managed& m) {
            int32_t old = m.position;
            // std::clamp needs a lower bound no greater than the upper one, so a reversed range
            // counts as the single value range_low.
            m.position = std::clamp(int32_t(w), m.range_low, std::max(m.range_low, m.range_high));
            return lresult(old);
        });
    case pbm_setrange:
        // The low word the lower bound, the high word the upper one; the old
        // range comes back in the same form.
        invalidate_rect(window, nullptr, true);
        return with(window, [&](managed& m) {
            // A range of 0 to 100 comes back as 100 << 16, which is 0x00640000.
            const lresult old = lresult(uint32_t(uint16_t(m.range_low)) | uint32_t(uint16_t(m.range_high)) << 16);
            m.range_low = int32_t(uint16_t(uint32_t(l)));
            m.range_high = int32_t(uint16_t(uint32_t(l) >> 16));
            // The position is pulled into the new range: at 80, a new range of 0 to 50 leaves 50.
            m.position = std::clamp(m.position, m.range_low, std::max(m.range_low, m.range_high));
            return old;
        });
    case pbm_getpos: return with(window, [](managed& m) { return lresult(m.position); });
    case lvm_setextendedlistviewstyle:
        invalidate_rect(window, nullptr, true);
        return with(window, [&](managed& m) {
            uint32_t old = m.list_ex_style;
            // The mask names the bits to change, and a mask of 0 means all of them.
            uint32_t mask = w ? uint32_t(w) : 0xFFFFFFFF;
            m.list_ex_style = (m.list_ex_style & ~mask) | (uint32_t(l) & mask);
            return lresult(old);
        });
    case lvm_insertcolumnw:
    case lvm_setcolumnw: {
        const lv_column_w* column = reinterpret_cast<const lv_column_w*>(l);
        invalidate_rect(window, nullptr, true);
        return with(window, [&](managed& m) -> lresult {
            list_column c;
            if (message == lvm_setcolumnw) {
                if (w >= m.columns.size() || !column) return 0;
                // Starting from the present column keeps whatever the mask does not name.
                c = m.columns[w];
            }
            if (column && (column->mask & lvcf_width)) c.width = column->cx;
            if (column && (column->mask & lvcf_text)) c.title = column->text ? column->text : u"";
            if (message == lvm_setcolumnw) {
                m.columns[w] = c;
                return 1;
            }
            // An index past the end appends: 9 with two columns inserts at 2, and that is the
            // index returned.
            const size_t at = std::min(size_t(w), m.columns.size());
            m.columns.insert(m.columns.begin() + intptr_t(at), c);
            return lresult(at);
        });
    }
    case lvm_getcolumnwidth:
        return with(window, [&](managed& m) { return w < m.columns.size() ? lresult(m.columns[w].width) : 0; });
    case lvm_getitemcount: return with(window, [](managed& m) { return lresult(m.list.size()); });
    case lvm_insertitemw: {
        const lv_item_w* item = reinterpret_cast<const lv_item_w*>(l);
        if (!item) return -1;
        bool sorted = (get_window_long_ptr_w(window, gwl_style) & 0x10) != 0;
        invalidate_rect(window, nullptr, true);
        return with(window, [&](managed& m) -> lresult {
            list_item li;
            if ((item->mask & lvif_text) && item->text) li.text = item->text;
            // New items of a check-box list start unchecked (state image 1).
            if (m.list_ex_style & lvs_ex_checkboxes) li.state = 0x1000;
            // Only bits in state_mask are taken, so an item that does not name the state image
            // bits keeps the unchecked image.
            if (item->mask & lvif_state) li.state = (li.state & ~item->state_mask) | (item->state & item->state_mask);
            if (item->mask & lvif_param) li.param = item->param;
            // A sorted list ignores the index asked for and places the row by its text, after
            // equal ones; otherwise the index is clamped to the list's ends.
            auto at = sorted ? std::upper_bound(m.list.begin(), m.list.end(), li,
                                                [](const list_item& a, const list_item& b) {
                                                    return less_ignoring_case(a.text, b.text);
                                                })
                             : m.list.begin() + std::clamp<intptr_t>(item->item, 0, intptr_t(m.list.size()));
            intptr_t index = at - m.list.begin();
            m.list.insert(at, li);
            // Rows at or after the new one move down, and the selected index moves with its row.
            if (m.selected >= index) ++m.selected;
            return index;
        });
    }
    case lvm_getitemw:
        return with(window, [&](managed& m) -> lresult {
            lv_item_w* item = reinterpret_cast<lv_item_w*>(l);
            if (!item || item->item < 0 || size_t(item->item) >= m.list.size()) return 0;
            const list_item& li = m.list[size_t(item->item)];
            // The text is cut to the caller's buffer; a negative text_max counts as 0 and copies
            // nothing.
            if (item->mask & lvif_text) copy_text(li.text, item->text, size_t(std::max(item->text_max, 0)));
            if (item->mask & lvif_state) item->state = li.state & item->state_mask;
            if (item->mask & lvif_param) item->param = li.param;
            return 1;
        });
    case lvm_setitemstate:
    case lvm_getitemstate:
    case lvm_getitemtextw:
        if (message == lvm_setitemstate) invalidate_rect(window, nullptr, true);
        return with(window, [&](managed& m) -> lresult {
            if (w >= m.list.size()) return 0;
            list_item& li = m.list[w];
            // The selected bit is worked out from the one selected index, so two rows cannot both
            // report it here.
            const uint32_t selected = m.selected == intptr_t(w) ? lvis_selected : 0;
            if (message == lvm_getitemstate) return lresult(((li.state & ~lvis_selected) | selected) & uint32_t(l));
            lv_item_w* item = reinterpret_cast<lv_item_w*>(l);
            if (!item) return 0;
            if (message == lvm_setitemstate) {
                // The selected bit is kept out of the row's stored state; the lines below put it
                // into m.selected instead.
                li.state = (li.state & ~item->state_mask) | (item->state & item->state_mask & ~lvis_selected);
                if (item->state_mask & lvis_selected) {
                    // Selecting a row replaces the earlier selection. Clearing the bit has an
                    // effect only on the row that is selected.
                    if (item->state & lvis_selected) m.selected = int32_t(w);
                    else if (selected) m.selected = -1;
                }
                return 1;
            }
            return copy_text(li.text, item->text, size_t(std::max(item->text_max, 0)));
        });
    case lvm_getnextitem:
        // Only the search for the selected item, which follows start.
        return with(window, [&](managed& m) -> lresult {
            // The search starts after row w: with row 0 selected, a start of -1 finds it and a
            // start of 0 answers -1.
            if (!(l & lvni_selected) || m.selected < 0 || m.selected <= intptr_t(w)) return -1;
            return m.selected;
        });
    case lvm_deleteallitems:
        invalidate_rect(window, nullptr, true);
        return with(window, [](managed& m) -> lresult {
            m.list.clear();
            // An index or scroll offset left over would point into rows that are gone.
            m.selected = -1;
            m.top = m.left = 0;
            return 1;
        });
    default: return def_window_proc_w(window, message, w, l);
    }
}

// Gives the dialog's own procedure the first say and falls back to text handling, painting and the
// default procedure. The lock is not held while that procedure runs, so it may call back into the
// functions here.
lresult dialog_proc(hwnd window, uint32_t message, wparam w, lparam l)
{
    // Windows of the class that the dialog manager did not make (the
    // message box's) keep the default handling.
    if (!with(window, [](managed&) { return true; })) return def_window_proc_w(window, message, w, l);
    // Null until create_dialog stores it after making the controls, so messages sent during
    // creation pass the program's procedure by.
    auto proc = reinterpret_cast<dlg_proc>(get_window_long_ptr_w(window, dwlp_dlgproc));
    if (message == wm_ncdestroy) {
        // The program's procedure sees this message while the dialog's entry still exists; the
        // entry is erased only afterwards.
        if (proc) proc(window, message, w, l);
        manager& m = mgr();
        std::lock_guard<std::mutex> guard(m.lock);
        m.windows.erase(window);
        // The dialog's timers go with it, so no more WM_TIMER is posted for a dead handle.
        m.timers.erase(std::remove_if(m.timers.begin(), m.timers.end(), [&](const timer& t) { return t.window == window; }),
                       m.timers.end());
        return 0;
    }
    if (proc) {
        intptr_t handled = proc(window, message, w, l);
        if (handled) {
            // For these two messages the procedure only says that it handled them; the sender's
            // answer is the one it stored under dwlp_msgresult.
            if (message == wm_notify || message == wm_command) return get_window_long_ptr_w(window, dwlp_msgresult);
            return handled;
        }
    }
    lresult result = 0;
    if (text_message(window, message, w, l, result)) return result;
    if (message == wm_close) return 0;   // a dialog closes through its procedure only
    if (message == wm_paint) {
        paint(window);
        return 0;
    }
    return def_window_proc_w(window, message, w, l);
}

// Ties a class name to its kind and its window procedure; both registration and kind_of walk the
// table of these.
struct class_names {
    const char16_t* name;
    kind k;
    wnd_proc proc;
};
const class_names control_classes[] = {
    {u"#32770", kind::dialog, dialog_proc},          {u"Button", kind::button, control_proc},
    {u"Edit", kind::edit, control_proc},             {u"Static", kind::text, control_proc},
    {u"ComboBox", kind::combo, control_proc},        {u"msctls_progress32", kind::progress, control_proc},
    {u"SysLink", kind::link, control_proc},          {u"SysListView32", kind::list_view, control_proc},
    {u"ListBox", kind::other, control_proc},         {u"ScrollBar", kind::other, control_proc},
};

// Can be called any number of times and from any thread; call_once does the work the first time
// only.
void register_classes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const class_names& c : control_classes) {
            wnd_class_ex_w cls;
            cls.proc = c.proc;
            cls.class_name = c.name;
            // Dialog windows need extra bytes for the values stored at the dwlp_ offsets, such as
            // the procedure and the message result.
            cls.wnd_extra = c.k == kind::dialog ? 24 : 0;
            // Without this style the second press of a double click would arrive as a plain press,
            // and NM_DBLCLK would never be sent.
            if (c.k == kind::list_view) cls.style = cs_dblclks;
            register_class_ex_w(&cls);
        }
    });
}

kind kind_of(std::u16string_view name)
{
    for (const class_names& c : control_classes) {
        std::u16string_view n = c.name;
        // The sizes are compared first, so std::equal cannot read past the end of name.
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char16_t a, char16_t b) {
                auto low = [](char16_t x) { return (x >= u'A' && x <= u'Z') ? char16_t(x + 32) : x; };
                return low(a) == low(b);
            }))
            return c.k;
    }
    // An unknown class gets the same kind as the list box and scroll bar: its state is kept but
    // has no special look.
    return kind::other;
}

// Templates may name the six predefined classes by number; another number gives an empty name.
std::u16string class_of_ordinal(uint16_t atom)
{
    switch (atom) {
    case 0x80: return u"Button";
    case 0x81: return u"Edit";
    case 0x82: return u"Static";
    case 0x83: return u"ListBox";
    case 0x84: return u"ScrollBar";
    case 0x85: return u"ComboBox";
    default: return {};
    }
}

// The selection field of a drop-down combo box at the dialog font, pixels.
constexpr int32_t combo_field_height = 21;

// Builds the dialog hidden, then its controls in template order, then sends WM_INITDIALOG and
// shows it if the template asks for that. Null when the template cannot be read or a window cannot
// be made. With as_child it becomes a page inside its parent; modal only marks the entry, and the
// loop is run elsewhere.
hwnd create_dialog(hinstance instance, const void* dialog_template, hwnd parent, dlg_proc proc, lparam param,
                   bool as_child, bool modal = false)
{
    register_classes();
    // The template's size is not passed; the reader stops at its last item.
    constexpr size_t template_bound = size_t(1) << 20;
    auto layout = read_dialog_template(static_cast<const uint8_t*>(dialog_template), template_bound);
    if (!layout) return nullptr;
    const int32_t size = layout->font_size ? layout->font_size : 8;
    // Scaled from 6 by 13 pixels at size 8, with 4 added to round to nearest: size 9 gives (54 +
    // 4) / 8 = 7 and (117 + 4) / 8 = 15.
    const int32_t base_x = std::max(1, (6 * size + 4) / 8), base_y = std::max(1, (13 * size + 4) / 8);
    // At size 8 a width of 50 units is 50 * 6 / 4 = 75 pixels, and a height of 14 is 14 * 13 / 8 =
    // 22.
    auto px = [&](int32_t v) { return v * base_x / 4; };
    auto py = [&](int32_t v) { return v * base_y / 8; };

    constexpr uint32_t frame = ws_popup | 0x00C00000 | 0x00080000;   // pop-up, caption, system menu
    // The visible bit is held back so that the dialog does not appear before WM_INITDIALOG has
    // filled it. A page also loses its frame bits and becomes a child window.
    const uint32_t style = as_child ? ((layout->style & ~(ws_visible | frame)) | ws_child) : layout->style & ~ws_visible;
    hwnd dialog = create_window_ex_w(layout->ex_style, u"#32770", layout->title.c_str(), style, px(layout->x),
                                     py(layout->y), px(layout->cx), py(layout->cy), parent, nullptr, instance,
                                     nullptr);
    if (!dialog) return nullptr;
    {
        manager& m = mgr();
        std::lock_guard<std::mutex> guard(m.lock);
        // The dialog's entry must exist before the loop below, which appends each control to its
        // children.
        managed& d = m.windows[dialog];
        d.k = kind::dialog;
        d.class_name = u"#32770";
        d.text = layout->title;
        d.base_x = base_x;
        d.base_y = base_y;
        d.modal = modal;
    }
    for (const dialog_item& item : layout->items) {
        std::u16string cls = item.class_name.is_ordinal ? class_of_ordinal(item.class_name.ordinal)
                                                         : item.class_name.text;
        // A title given as a number is not looked up here; the control starts with an empty text.
        std::u16string title = item.title.is_ordinal ? std::u16string() : item.title.text;
        // A drop-down combo box's height in the template is its list's; the
        // window is its selection field, as high as the font makes it.
        const int32_t height = kind_of(cls) == kind::combo ? combo_field_height : py(item.cy);
        hwnd control = create_window_ex_w(item.ex_style, cls.c_str(), title.c_str(), item.style, px(item.x),
                                          py(item.y), px(item.cx), height, dialog,
                                          reinterpret_cast<hmenu>(uintptr_t(item.id)), instance, nullptr);
        if (!control) {
            // Done before the lock is taken in this pass, because destroying the dialog makes
            // dialog_proc lock it to erase the entry.
            destroy_window(dialog);
            return nullptr;
        }
        manager& m = mgr();
        // Locked only after the control is made, as creating a window runs its procedure, which
        // takes the same lock.
        std::lock_guard<std::mutex> guard(m.lock);
        managed& c = m.windows[control];
        c.k = kind_of(cls);
        c.class_name = cls;
        c.id = item.id;
        c.text = title;
        m.windows[dialog].children.push_back({item.id, control});
    }
    // Stored only now, so the procedure's first message is WM_INITDIALOG, with the controls in
    // place for get_dlg_item.
    set_window_long_ptr_w(dialog, dwlp_dlgproc, reinterpret_cast<intptr_t>(proc));
    send_message_w(dialog, wm_initdialog, 0, param);
    // Showing waits until initialisation has returned; the answer to WM_INITDIALOG is not looked
    // at.
    if (layout->style & ws_visible) show_window(dialog, sw_show);
    return dialog;
}

}  // namespace

hwnd create_dialog_indirect_param_w(hinstance instance, const void* dialog_template, hwnd parent, dlg_proc proc,
                                    lparam param)
{
    return create_dialog(instance, dialog_template, parent, proc, param, false);
}

// Only marks the dialog; the loop that runs it reads the mark through modal_dialog_ended and
// destroys the window. False for a dialog that is not modal or not in the map.
bool end_dialog(hwnd dialog, intptr_t result)
{
    const bool marked = with(dialog, [&](managed& d) {
        if (d.k != kind::dialog || !d.modal) return false;
        // The first call decides the result; later ones still return true but change nothing.
        if (!d.ended) {
            d.ended = true;
            d.end_result = result;
        }
        return true;
    });
    // Wakes the modal loop, which may wait for a message on its own thread.
    if (marked) post_message_w(dialog, wm_null, 0, 0);
    return marked;
}

// Converts dialog units to pixels with the base units stored at creation, so it agrees with the
// placing of the controls: at size 8 a left of 7 becomes 7 * 6 / 4 = 10.
bool map_dialog_rect(hwnd dialog, rect* r)
{
    managed d;
    if (!r || !lookup(dialog, d) || d.k != kind::dialog) return false;
    r->left = r->left * d.base_x / 4;
    r->right = r->right * d.base_x / 4;
    r->top = r->top * d.base_y / 8;
    r->bottom = r->bottom * d.base_y / 8;
    return true;
}

// Finds the first child with the id, in the order the children were recorded; null when there is
// none or the dialog is unknown.
hwnd get_dlg_item(hwnd dialog, int32_t id)
{
    return with(dialog, [&](managed& d) -> hwnd {
        for (const detail::dialog_child& c : d.children)
            if (c.id == id) return c.window;
        return nullptr;
    });
}

// 0 for a window without an entry, which looks the same as an id of 0.
int32_t get_dlg_ctrl_id(hwnd control)
{
    return with(control, [](managed& c) { return c.id; });
}

bool set_window_text_w(hwnd window, const char16_t* text)
{
    return send_message_w(window, wm_settext, 0, reinterpret_cast<lparam>(text)) != 0;
}

int32_t get_window_text_w(hwnd window, char16_t* out, int32_t size)
{
    if (!out || size <= 0) return 0;
    // Cleared first, so the caller finds an empty text if the window gives none.
    out[0] = 0;
    // Another process's window answers no text messages here: its title is
    // the one it was made with.
    if (detail::is_remote_handle(window)) {
        std::u16string title;
        if (!detail::remote_window_record(window, nullptr, nullptr, &title)) {
            win::set_last_error(error_invalid_window_handle);
            return 0;
        }
        const size_t n = std::min(title.size(), size_t(size - 1));
        std::copy_n(title.begin(), n, out);
        out[n] = 0;
        return int32_t(n);
    }
    return int32_t(send_message_w(window, wm_gettext, wparam(size), reinterpret_cast<lparam>(out)));
}

std::u16string window_text(hwnd window)
{
    // One character more than the length leaves room for the NUL that WM_GETTEXT writes; a
    // negative answer counts as 0.
    std::u16string text(size_t(std::max<lresult>(send_message_w(window, wm_gettextlength, 0, 0), 0)) + 1, u'\0');
    // Cut to the number of characters copied, which drops the NUL and allows for a text that got
    // shorter between the two messages.
    text.resize(size_t(get_window_text_w(window, text.data(), int32_t(text.size()))));
    return text;
}

// The result tells whether the window was disabled before, not whether the call worked.
bool enable_window(hwnd window, bool enable)
{
    if (!is_window(window)) return false;
    uint32_t style = uint32_t(get_window_long_ptr_w(window, gwl_style));
    bool was_disabled = (style & ws_disabled) != 0;
    style = enable ? (style & ~ws_disabled) : (style | ws_disabled);
    set_window_long_ptr_w(window, gwl_style, intptr_t(style));
    // True only when the state really changes; enabling an enabled window sends no WM_ENABLE and
    // repaints nothing.
    if (was_disabled != !enable) {
        send_message_w(window, wm_enable, enable ? 1 : 0, 0);
        invalidate_rect(window, nullptr, true);
    }
    return was_disabled;
}

bool is_window_enabled(hwnd window)
{
    return is_window(window) && (get_window_long_ptr_w(window, gwl_style) & ws_disabled) == 0;
}

uintptr_t set_timer(hwnd window, uintptr_t id, uint32_t period_ms)
{
    if (!is_window(window)) return 0;
    manager& m = mgr();
    std::lock_guard<std::mutex> guard(m.lock);
    // At least 10 ms ahead, so a period of 0 does not come due on each pass of the message loop.
    const uint64_t due = win::get_tick_count64() + std::max<uint32_t>(period_ms, 10);
    for (timer& t : m.timers)
        if (t.window == window && t.id == id) {
            // The same window and id restart the timer already there instead of adding a second
            // one.
            t.period = period_ms;
            t.due = due;
            return id;
        }
    m.timers.push_back({window, id, period_ms, due});
    return id;
}

// Removes the timer only; a WM_TIMER already posted for it stays in the queue.
bool kill_timer(hwnd window, uintptr_t id)
{
    manager& m = mgr();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = std::find_if(m.timers.begin(), m.timers.end(),
                           [&](const timer& t) { return t.window == window && t.id == id; });
    if (it == m.timers.end()) return false;
    m.timers.erase(it);
    return true;
}

// Posts WM_TIMER for the due timers whose windows belong to the calling thread, so each thread
// with timers has to call it for its own.
void post_due_timers()
{
    const uint64_t now = win::get_tick_count64();
    const uint32_t self = get_current_thread_id();
    std::vector<timer> due;
    {
        manager& m = mgr();
        std::lock_guard<std::mutex> guard(m.lock);
        for (timer& t : m.timers)
            if (t.due <= now && get_window_thread_id(t.window) == self) {
                due.push_back(t);
                // Counted from now, so missed periods are not made up: with a period of 100 and
                // due 1000, a call at 1350 posts one message and sets 1450.
                t.due = now + std::max<uint32_t>(t.period, 10);
            }
    }
    // Works on copies after the lock is released, so posting never happens while it is held.
    for (const timer& t : due) post_message_w(t.window, wm_timer, t.id, 0);
}

bool init_common_controls_ex(const init_common_controls_ex_t* controls)
{
    // The size must match exactly. The classes asked for are not looked at: the whole table is
    // registered.
    if (!controls || controls->size != sizeof *controls) return false;
    register_classes();
    return true;
}

bool message_beep(uint32_t type)
{
    manager& m = mgr();
    std::lock_guard<std::mutex> guard(m.lock);
    // The beep is only recorded, for last_message_beep to read; no sound is made here.
    m.last_beep = type;
    return true;
}

uint32_t last_message_beep()
{
    manager& m = mgr();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.last_beep;
}

int32_t message_box_w(hwnd owner, const char16_t* text, const char16_t* caption, uint32_t type)
{
    detail::message_box_answerer answerer;
    {
        manager& m = mgr();
        std::lock_guard<std::mutex> guard(m.lock);
        // Copied under the lock and called without it, so the answerer may itself use dialogs and
        // controls.
        answerer = m.answerer;
    }
    int32_t answer = 0;
    // An answerer that returns false declines, and the box goes the ordinary way.
    if (answerer && answerer(owner, text, caption, type, answer)) return answer;
    // On a desktop the user sees the box; without one it is recorded.
    msgbox_params_w params;
    params.owner = owner;
    params.text = text;
    params.caption = caption;
    params.style = type;
    return message_box_indirect_w(&params);
}

namespace detail {

void register_dialog_classes() { register_classes(); }

void paint_dialog_window(hwnd window) { paint(window); }

// Makes a dialog as a child of the sheet, without its own pop-up frame.
hwnd create_page_dialog(hinstance instance, const void* dialog_template, hwnd sheet, dlg_proc proc, lparam param)
{
    return create_dialog(instance, dialog_template, sheet, proc, param, true);
}

// Makes the dialog and returns at once; the caller has to run the loop and destroy the window when
// modal_dialog_ended says so.
hwnd create_modal_dialog(hinstance instance, const void* dialog_template, hwnd owner, dlg_proc proc, lparam param)
{
    return create_dialog(instance, dialog_template, owner, proc, param, false, true);
}

bool modal_dialog_ended(hwnd dialog, intptr_t& result)
{
    return with(dialog, [&](managed& d) {
        // False leaves result untouched. A dialog missing from the map also gives false, so a loop
        // cannot learn from this alone that its window is gone.
        if (!d.ended) return false;
        result = d.end_result;
        return true;
    });
}

// Records a window that was not made from a template, so that the text, id and control functions
// work on it too.
void register_dialog_window(hwnd window, int32_t id, std::u16string_view class_name, std::u16string_view text)
{
    // Asked before the lock is taken, as in the rest of the code that calls the window system
    // first.
    hwnd parent = get_parent(window);
    manager& m = mgr();
    std::lock_guard<std::mutex> guard(m.lock);
    managed& c = m.windows[window];
    c.k = kind_of(class_name);
    c.class_name = class_name;
    c.id = id;
    c.text = text;
    // The count check keeps operator[] from adding an entry for a parent that is not managed.
    if (parent && m.windows.count(parent)) m.windows[parent].children.push_back({id, window});
}

void set_message_box_answerer(message_box_answerer answerer)
{
    manager& m = mgr();
    std::lock_guard<std::mutex> guard(m.lock);
    m.answerer = answerer;
}

// Fills the view from a copy of the entry; false, with out unchanged, for a window without one.
bool read_control(hwnd control, control_view& out)
{
    managed m;
    if (!lookup(control, m)) return false;
    out.class_name = m.class_name;
    out.text = m.k == kind::combo ? (m.selection >= 0 ? m.items[size_t(m.selection)] : u"") : m.text;
    out.check = m.check;
    out.position = m.position;
    out.image = m.image;
    return true;
}

std::vector<dialog_child> dialog_children(hwnd dialog)
{
    // Returns a copy, so the caller can walk it while controls are added; empty for an unknown
    // window.
    return with(dialog, [](managed& d) { return d.children; });
}

}  // namespace detail

}  // namespace gui
