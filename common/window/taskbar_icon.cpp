// taskbar_icon.cpp: the notification-area icon, the icon mode of a library
// window (its mouse events, the hit test against the shell's icon grid and
// its image taken from what the window painted).
#include "common/window/taskbar_icon.h"

#if !KORVALUNE_KERNEL
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "common/strutil/bounded.h"
#include "common/sysinfo/os_info.h"
#include "common/system/system_helpers.h"
#include "common/timer/global_timers.h"
#include "common/window/window.h"
#include "platform/gui/shell_notify.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_system.h"

namespace cl {

namespace {

// Icon ids are never reused in a process; the map finds the icon of an id.
struct icon_ids {
    // Guards both the counter and the map.
    std::mutex lock;
    int32_t next = 0;
    std::map<int32_t, taskbar_icon*> icons;
};

icon_ids& ids()
{
    // Allocated once and not deleted, so an icon destroyed during process exit still finds the
    // lock and the map.
    static icon_ids* i = new icon_ids;
    return *i;
}

// Holds 0 until the first create; registering the same name again yields the same number, so later
// icons store an equal value.
std::atomic<uint32_t> taskbar_created{0};

constexpr size_t icon_bits_size = 1056;   // 32-byte AND mask, then 16 × 16 × 4 colour bytes
constexpr size_t icon_mask_size = 32;

}  // namespace

uint32_t taskbar_created_message() { return taskbar_created; }

taskbar_icon::taskbar_icon() = default;

taskbar_icon::~taskbar_icon()
{
    // The delete needs the window and id still held in icon_data. A current_image of -1 means the
    // shell was given no icon, and there is nothing to delete.
    if (current_image != -1) shell_call(gui::nim_delete, gui::nif_message | gui::nif_icon | gui::nif_tip);
    images.reset();
    if (owner) owner->remove_msg_hook(this);
    icon_ids& i = ids();
    std::lock_guard<std::mutex> guard(i.lock);
    // Searches by pointer, not by id: an icon that was never created has no id of its own, and
    // looking up its default one could hit another icon's entry.
    for (auto it = i.icons.begin(); it != i.icons.end();)
        it = it->second == this ? i.icons.erase(it) : std::next(it);
}

// Sets the flags on a copy, so icon_data keeps the full state and a call names just the fields the
// shell should take from it. Returns whether the shell accepted the call.
bool taskbar_icon::shell_call(uint32_t message, uint32_t flags)
{
    gui::notify_icon_data_w copy = icon_data;
    copy.flags = flags;
    return gui::shell_notify_icon_w(message, &copy);
}

void taskbar_icon::create(window* owner_window, const char16_t* title_text, uint32_t image_count)
{
    icon_owner = owner_window;
    icon_data = gui::notify_icon_data_w{};
    icon_data.window = owner_window->hwnd;
    {
        icon_ids& i = ids();
        std::lock_guard<std::mutex> guard(i.lock);
        // The id is drawn and entered under one lock, so two icons created at the same time cannot
        // share one.
        icon_data.id = uint32_t(i.next++);
        i.icons[int32_t(icon_data.id)] = this;
    }
    // The object's address makes the name, and with it the callback message, differ between icons
    // that live at the same time.
    const std::string name = "taskbar_icon" + std::to_string(reinterpret_cast<uintptr_t>(this));
    icon_data.callback_message = uint32_t(owner_window->private_message_id(name.c_str()));
    // Must be set before update_tip, which copies it into icon_data.
    title = title_text ? title_text : u"";
    update_tip();
    // The handles start out null; the caller fills them and then shows one with set_icon.
    images = std::make_unique<gui::hicon[]>(image_count);
    count = image_count;
    owner_window->add_msg_hook(this, icon_data.callback_message);
    taskbar_created = gui::register_window_message_a("TaskbarCreated");
    owner_window->add_msg_hook(this, taskbar_created);
}

// Shows image index, or removes the icon for -1; other indexes outside the array are ignored.
// force sends the image again under an unchanged index, which icon_from_dc needs after replacing
// the handle in slot 0.
void taskbar_icon::set_icon(int32_t index, bool force)
{
    if (!force && index == current_image) return;
    const uint32_t flags = gui::nif_message | gui::nif_icon | gui::nif_tip;
    if (index == -1) {
        if (current_image != -1) shell_call(gui::nim_delete, flags);
        current_image = -1;
        return;
    }
    if (index < 0 || uint32_t(index) >= count) return;
    icon_data.icon = images[size_t(index)];
    uint32_t message = gui::nim_add;
    if (current_image != -1) {
        message = gui::nim_modify;
        // The last add failed, so the shell has no icon to modify and this call must add it.
        if (readd_pending) {
            readd_pending = false;
            message = gui::nim_add;
        }
    }
    // current_image advances even when the add fails, so it tells which image is wanted, while
    // readd_pending tells that the shell still lacks the icon. After a failed add of image 0,
    // set_icon(1) therefore sends an add, not a modify.
    if (!shell_call(message, flags) && message == gui::nim_add) readd_pending = true;
    current_image = index;
}

void taskbar_icon::update_tip()
{
    wcsncpy_z(icon_data.tip, tip_on ? title.c_str() : u"", 128);
    // With no icon shown the text just waits in icon_data; the next set_icon sends it along, since
    // its flags include the tip.
    if (current_image == -1) return;
    if (readd_pending) {
        readd_pending = false;
        // An add carries the image and the callback message too: an icon
        // added with its tip alone would show no image and report nothing.
        if (!shell_call(gui::nim_add, gui::nif_message | gui::nif_icon | gui::nif_tip)) readd_pending = true;
        return;
    }
    shell_call(gui::nim_modify, gui::nif_tip);
}

gui::lresult taskbar_icon::handle(uint32_t message, gui::wparam w, gui::lparam l, bool& handled)
{
    if (message == taskbar_created && message != icon_data.callback_message) {
        // The shell started again: other hooks and the window see it too.
        if (current_image >= 0 && uint32_t(current_image) < count) {
            // A new shell knows none of the old icons, so this has to be an add with image, tip
            // and callback message, not a modify.
            icon_data.icon = images[size_t(current_image)];
            if (!shell_call(gui::nim_add, gui::nif_message | gui::nif_icon | gui::nif_tip)) readd_pending = true;
        }
        return 0;
    }
    if (message != icon_data.callback_message) return 0;
    // Set before the id is checked, so a callback message with an unknown id goes no further
    // either.
    handled = true;
    {
        icon_ids& i = ids();
        std::lock_guard<std::mutex> guard(i.lock);
        // w carries the icon id and l the mouse message. The lock ends with this block because the
        // handlers below may create or destroy icons, which takes the same non-recursive mutex.
        auto it = i.icons.find(int32_t(w));
        if (it == i.icons.end() || it->second != this) return 0;
    }
    // A context menu request counts as a right press, and a middle press as a double click.
    switch (uint32_t(l)) {
    case gui::wm_mousemove: on_mousemove(w, l); break;
    case gui::wm_lbuttondown: on_lbuttondown(w, l); break;
    case gui::wm_lbuttonup: on_lbuttonup(w, l); break;
    case gui::wm_rbuttondown:
    case gui::wm_contextmenu: on_rbuttondown(w, l); break;
    case gui::wm_lbuttondblclk:
    case gui::wm_mbuttondown: on_lbuttondblclk(w, l); break;
    default: break;
    }
    return 0;
}

// --- icon mode of the library window ---

window::_icw_tbi::~_icw_tbi()
{
    // The hover timer's function captures this object, so it has to be cancelled or finished
    // before the members go away.
    cancel_timer(&hover_slot, true);
}

// Turns a notification into a client mouse message with the position inside the icon. A miss is
// passed on too, as 0xFFFFFFFF; on_mousemove drops it instead.
void window::_icw_tbi::forward(uint32_t message, uint32_t buttons)
{
    if (!icon_window) return;
    const uint32_t where = icon_hit_test();
    icon_window->dispatch(message, mouse_key_flags() | buttons, gui::lparam(where));
}

void window::_icw_tbi::on_mousemove(gui::wparam, gui::lparam)
{
    if (!icon_window) return;
    const uint32_t where = icon_hit_test();
    if (where == 0xFFFFFFFF) return;
    icon_window->dispatch(gui::wm_mousemove, mouse_key_flags(), gui::lparam(where));
    // The shell's notifications handled here include none for the cursor leaving, so the hit test
    // is repeated every 200 ms. It cancels the timer itself once the cursor is off the icon.
    add_timer(&slow_timer, &hover_slot, [this] { icon_hit_test(); }, 200, 0);
}

void window::_icw_tbi::on_lbuttondown(gui::wparam, gui::lparam) { forward(gui::wm_lbuttondown, gui::mk_lbutton); }
void window::_icw_tbi::on_lbuttonup(gui::wparam, gui::lparam) { forward(gui::wm_lbuttonup, 0); }
void window::_icw_tbi::on_rbuttondown(gui::wparam, gui::lparam) { forward(gui::wm_rbuttondown, gui::mk_rbutton); }
void window::_icw_tbi::on_lbuttondblclk(gui::wparam, gui::lparam)
{
    forward(gui::wm_lbuttondblclk, gui::mk_lbutton);
}

// Works out where in a 16 × 16 icon a point of the notification area lies, assuming the icons sit
// centred in equal cells. Returns false and leaves ix and iy alone when the window's size does not
// fit such a grid. A point in a cell's margin gives values below 0 or above 15.
bool icon_grid_position(const gui::rect& target, int32_t rx, int32_t ry, bool overflow, bool windows10, int32_t& ix,
                        int32_t& iy)
{
    const int32_t h = gui::rect_height(target), wd = gui::rect_width(target);
    auto row_height = [h](int32_t a, int32_t b, int32_t c) {
        // The first height that divides h wins, so order matters: 120 is divisible by 40, 30 and
        // 24 and counts as three rows of 40.
        for (int32_t e : {a, b, c})
            if (e > 0 && h % e == 0) return e;
        return 0;
    };
    if (windows10) {
        const int32_t e = row_height(40, 30, 24);
        const int32_t g = overflow ? 40 : 24;
        if (!e || wd % g != 0) return false;
        // With 40-pixel rows the margin is (40 - 16) / 2 = 12, so ry 20 gives iy 8; with 24-pixel
        // columns it is 4, so rx 30 gives 30 % 24 - 4 = 2.
        iy = ry % e - (e - 16) / 2;
        ix = rx % g - (g - 16) / 2;
        return true;
    }
    const int32_t e = row_height(38, 28, 24);
    // This layout has 6 extra pixels at the left, then columns of 24 with the icon at the column's
    // left edge: rx 32 gives (32 - 6) % 24 = 2.
    if (!e || (wd - 6) % 24 != 0) return false;
    iy = (ry - (e - 16) / 2) % e;
    ix = (rx - 6) % 24;
    return true;
}

namespace {

// Packs the position as mouse messages do, x in the low and y in the high half: 2 and 8 give
// 0x00080002. The masks keep a negative x from spilling into y.
uint32_t icon_point(int32_t ix, int32_t iy) { return uint32_t(iy & 0xFFFF) << 16 | uint32_t(ix & 0xFFFF); }

// Finds the notification-area window under the cursor, from the taskbar
// down, and the cursor's place in its icon grid.
bool find_in_taskbar(gui::point cursor, int32_t& ix, int32_t& iy)
{
    const bool windows10 = os_record().at_least_604;
    bool overflow = false;
    gui::rect r;
    gui::hwnd w = gui::find_window_a("Shell_TrayWnd", nullptr);
    // Descends one child per round until the window under the cursor has no deeper child. r then
    // holds that window's rectangle, which the grid computation below relies on.
    for (;;) {
        if (!w) return false;
        gui::get_window_rect(w, &r);
        const gui::hwnd c = gui::child_window_from_point_ex(
            w, gui::point{cursor.x - r.left, cursor.y - r.top},
            gui::cwp_skipinvisible | gui::cwp_skipdisabled | gui::cwp_skiptransparent);
        if (c == w) break;
        if (c) {
            w = c;
            continue;
        }
        // Windows 10 shows icons that do not fit in an overflow window of
        // its own, outside the taskbar.
        if (!windows10) return false;
        w = gui::window_from_point(cursor);
        if (!w) return false;
        gui::get_window_rect(w, &r);
        overflow = true;
        break;
    }
    return icon_grid_position(r, cursor.x - r.left, cursor.y - r.top, overflow, windows10, ix, iy);
}

}  // namespace

// Returns the cursor's place in the icon, or 0xFFFFFFFF when it is elsewhere. The first hit
// searches the taskbar and remembers the icon's rectangle; later calls only compare with it.
// Leaving the rectangle forgets it, so the next call searches afresh.
uint32_t window::_icw_tbi::icon_hit_test()
{
    gui::point cursor;
    gui::get_cursor_pos(&cursor);
    int32_t ix = 0, iy = 0;
    {
        std::lock_guard<std::mutex> guard(rect_lock);
        const bool known = !gui::rect_empty(icon_rect);
        if (known && gui::point_in_rect(icon_rect, cursor))
            return icon_point(cursor.x - icon_rect.left, cursor.y - icon_rect.top);
        if (!known && find_in_taskbar(cursor, ix, iy)) {
            // Subtracting the place in the icon from the cursor gives the icon's corner: cursor
            // 1000, 1060 with ix 2 and iy 8 gives left 998 and top 1052.
            icon_rect = gui::rect{cursor.x - ix, cursor.y - iy, cursor.x - ix + 16, cursor.y - iy + 16};
            return icon_point(ix, iy);
        }
        icon_rect = gui::rect{};
    }
    // Not over the icon: hovering ends and the window hears that the
    // cursor left.
    cancel_timer(&hover_slot, true);
    // Posted, not dispatched, so the window handles it from its own message queue even when the
    // timer found the cursor gone.
    if (icon_window) gui::post_message_w(icon_window->hwnd, gui::wm_mouseleave, ~gui::wparam(0), ~gui::lparam(0));
    return 0xFFFFFFFF;
}

void window::init_taskbar_icon()
{
    // Set before the first return, because windows that do not become icons use the throttle as
    // well. 40 ms allows at most 25 paints a second.
    throttle.function = [this] { paint(); };
    throttle.min_interval = 40;
    throttle.last_call = 0;
    const gui::hdc screen = gui::get_dc(nullptr);
    const int32_t bits = gui::get_device_caps(screen, gui::bitspixel);
    gui::release_dc(nullptr, screen);
    if (bits != 16 && bits != 32) return;
    if (gui::rect_width(area) != gui::get_system_metrics(gui::sm_cxsmicon) ||
        gui::rect_height(area) != gui::get_system_metrics(gui::sm_cysmicon))
        return;
    // The icon's notifications go to the owner window; without one there
    // is nobody to receive them, and the window stays a desktop window.
    if (!owner) return;
    tbi.icon_window = this;
    icon_bits = std::make_unique<uint8_t[]>(icon_bits_size);   // zeroed: the AND mask too
    // Starts with a blank image, so slot 0 holds a valid handle before anything is painted. It is
    // stored only after create, which allocates the array.
    const gui::hicon first = gui::create_icon(main_module_handle(), 16, 16, 1, uint8_t(bits), icon_bits.get(),
                                              icon_bits.get() + icon_mask_size);
    tbi.create(owner, nullptr, 1);
    tbi.images[0] = first;
    // Set last, once the icon has its id, its hooks and its first image.
    icon_mode = true;
}

// Builds a new icon from the bitmap selected into dc and puts it in slot 0. Does nothing unless
// exactly 16 × 16 pixels were painted on a 16 or 32 bit screen.
void window::icon_from_dc(const gui::size* painted, gui::hdc dc, gui::blend_function blend)
{
    if (!painted || painted->cx != 16 || painted->cy != 16) return;
    const gui::hdc screen = gui::get_dc(nullptr);
    const int32_t bits = gui::get_device_caps(screen, gui::bitspixel);
    gui::release_dc(nullptr, screen);
    if (bits != 16 && bits != 32) return;
    const auto bitmap = static_cast<gui::hbitmap>(gui::get_current_object(dc, gui::obj_bitmap));
    if (!bitmap) return;
    auto buffer = std::make_unique<uint8_t[]>(icon_bits_size);
    uint8_t* mask = buffer.get();
    uint8_t* colour = buffer.get() + icon_mask_size;
    gui::bitmap_info_header info;
    info.width = 16;
    // A negative height asks for the top row first, so pixel p is at column p % 16 of row p / 16,
    // in the same order as the mask bits.
    info.height = -16;
    gui::get_di_bits(dc, bitmap, 0, 16, colour, &info, gui::dib_rgb_colors);
    // Scales each pixel's alpha by the window's own: 255 with a = 128 gives 256 * 128 >> 8 = 128.
    const uint32_t a = blend.source_constant_alpha;
    if (a != 255)
        for (size_t p = 0; p < 256; ++p) colour[p * 4 + 3] = uint8_t(((colour[p * 4 + 3] + 1) * a) >> 8);
    gui::hicon image;
    if (bits == 32) {
        // Alpha 0 everywhere would make the shell take the picture as one
        // without an alpha channel.
        for (size_t p = 0; p < 256; ++p)
            if (colour[p * 4 + 3] == 0) colour[p * 4 + 3] = 1;
        image = gui::create_icon(main_module_handle(), 16, 16, 1, 32, mask, colour);
    } else {
        for (size_t p = 0; p < 256; ++p) {
            // All four bytes are read before the 16-bit pixel is written over them. Writing at p *
            // 2 never overtakes reading at p * 4, so one buffer is enough.
            const uint8_t b = colour[p * 4], g = colour[p * 4 + 1], r = colour[p * 4 + 2], al = colour[p * 4 + 3];
            // Without an alpha channel, pixels with alpha below 30 are masked out. The leftmost
            // pixel is the highest bit: p = 10 sets 0x20 in byte 1.
            if (al < 30) mask[p / 8] |= uint8_t(0x80 >> (p % 8));
            // Packs 5 bits of red, 6 of green and 5 of blue; pure red becomes 0xF800, stored low
            // byte first.
            const uint16_t v = uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
            colour[p * 2] = uint8_t(v);
            colour[p * 2 + 1] = uint8_t(v >> 8);
        }
        image = gui::create_icon(main_module_handle(), 16, 16, 1, 16, mask, colour);
    }
    if (!tbi.images || tbi.count == 0) {
        // With no slot to take it, the new icon would leak.
        gui::destroy_icon(image);
        return;
    }
    const gui::hicon old = tbi.images[0];
    tbi.images[0] = image;
    // The shell gets the new image before the old handle is destroyed below. It is forced because
    // the index stays 0 and set_icon would otherwise return at once.
    if (tbi.current_image == 0) tbi.set_icon(0, true);
    if (old) gui::destroy_icon(old);
    icon_bits = std::move(buffer);
}

}  // namespace cl
#endif
