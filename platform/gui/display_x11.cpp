// display_x11.cpp: the X11 display back end through libxcb: every shown
// top-level window is one X window on a 32-bit ARGB visual showing the
// window's pixels, X input becomes the window system's mouse and key input,
// monitors come from RandR, topmost and foreground go through the EWMH
// hints, click-through is an empty input shape, and notification-area icons
// dock into the freedesktop system tray (XEmbed).
#include <poll.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/gui/display.h"
#include "platform/gui/headless.h"
#include "platform/gui/system_events.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_state.h"
#include "platform/gui/window_system.h"

namespace gui::detail {

namespace {

// The notification area's icons are 16 × 16 pixels, as the icons made for
// it; a tray that gives more room gets them scaled up.
constexpr uint16_t icon_size = 16;
// GetDoubleClickTime's and SM_CXDOUBLECLK's defaults: a second press within
// 500 ms and 4 pixels is a double click.
constexpr uint32_t double_click_ms = 500;
constexpr int32_t double_click_distance = 2;

// What one X window shows now.
struct x_mirror {
    xcb_window_t id = 0;
    xcb_gcontext_t gc = 0;
    rect area;
    bool mapped = false, click_through = false, topmost = false;
    uint64_t pixel_version = ~uint64_t(0);
};

// A notification-area icon docked into the tray: its window shows the
// image scaled to the size the tray gives it, and keeps the image to paint
// again when that size changes.
struct x_tray_icon {
    xcb_window_t id = 0;
    hwnd owner = nullptr;
    uint32_t icon_id = 0;
    uint32_t callback = 0;
    std::vector<uint32_t> image;   // straight alpha, as the icon holds it
    int32_t image_width = 0, image_height = 0;
    uint16_t width = icon_size, height = icon_size;
    // The last left press, for telling a double click (server time, ms).
    uint32_t press_time = 0;
    int16_t press_x = 0, press_y = 0;
    bool pressed_once = false;
};

class x11_display {
public:
    bool connect(system_state& s);
    // Something shown changed: the threads waiting for their queues wake
    // and show it.
    void changed();
    // A reply read outside a wait may have taken events into the
    // connection's own queue, where a thread waiting for the descriptor
    // does not see them: the waiting threads wake and read them.
    void wake_waiters();
    // Shows what changed, then waits for the queue's descriptor and the
    // connection; what arrives becomes input.
    bool wait(thread_queue& q, std::unique_lock<std::mutex>& guard, int32_t timeout_ms);
    void sync();
    bool notify_icon(uint32_t message, const notify_icon_data_w& d);

private:
    xcb_atom_t atom(const char* name);
    void read_monitors(system_state& s);
    // _NET_WORKAREA of the current desktop; the whole screen without one.
    rect work_area();
    void mirror_all();
    void show_changes();
    bool read_events();
    void show_pixels(xcb_window_t window, xcb_gcontext_t gc, uint8_t depth, const std::vector<uint32_t>& pixels,
                     int32_t width, int32_t height);
    void handle(xcb_generic_event_t* e);
    void paint_tray_icon(const x_tray_icon& t);
    void keep_image(x_tray_icon& t, hicon icon);
    void set_state_above(xcb_window_t w, bool on);
    // The tray manager: the owner of the system-tray selection, watched so
    // that its end is noticed; XCB_NONE while the desktop has none.
    xcb_window_t find_tray_manager();
    void watch_tray_manager(xcb_window_t manager);
    // The tray ended: its icons are gone, as when the shell ends.
    void tray_lost();
    // A tray manager (again): every top-level window hears "TaskbarCreated".
    void tray_started(xcb_window_t manager);
    void tray_button(xcb_button_press_event_t* b, const std::pair<hwnd, uint32_t>& icon, bool down);
    // The server closed the connection: the desktop session is over.
    void session_lost();

public:
    hwnd foreground();
    bool foreign_rect(xcb_window_t w, rect& out);
    int32_t foreign_class(xcb_window_t w, char* out, int32_t size);

private:

    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    int screen_number = 0;
    xcb_visualid_t argb_visual = 0;
    xcb_atom_t workarea_atom = XCB_ATOM_NONE, current_desktop_atom = XCB_ATOM_NONE;
    xcb_atom_t manager_atom = XCB_ATOM_NONE, tray_selection = XCB_ATOM_NONE;
    xcb_window_t tray_manager = XCB_NONE;   // under lock
    std::atomic<bool> session_ended{false};
    int32_t randr_events = -1;   // RandR's first event number, -1 without RandR
    xcb_colormap_t argb_colormap = 0;
    uint32_t max_request = 0;
    std::atomic<uint64_t> generation{1};
    uint64_t shown_generation = 0;   // under show_lock

    // One thread at a time makes the X windows follow the window system.
    std::mutex show_lock;
    // The mirrors and tray icons; taken after the window system's lock when
    // both are held.
    std::mutex lock;
    std::map<uintptr_t, x_mirror> mirrors;
    std::map<xcb_window_t, hwnd> by_x;
    std::vector<xcb_window_t> stacking;
    std::map<std::pair<hwnd, uint32_t>, x_tray_icon> tray;
    std::map<xcb_window_t, std::pair<hwnd, uint32_t>> tray_by_x;
    std::map<uint8_t, uint32_t> keymap;   // keycode to virtual key

public:
    std::mutex fds_lock;
    std::vector<int> queue_fds;   // under fds_lock: the descriptors of the threads' queues
};

x11_display* display = nullptr;

xcb_atom_t x11_display::atom(const char* name)
{
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    return a;
}

// X keysyms of the keys the programs react to, as virtual keys.
uint32_t virtual_key(xcb_keysym_t k)
{
    if (k >= 'a' && k <= 'z') return uint32_t(k - 'a' + 'A');
    if ((k >= 'A' && k <= 'Z') || (k >= '0' && k <= '9')) return k;
    switch (k) {
    case 0xff1b: return vk_escape;
    case 0xff0d: return vk_return;
    case 0xff08: return vk_back;
    case 0xff09: return vk_tab;
    case 0x20: return vk_space;
    case 0xffe1: return vk_lshift;
    case 0xffe2: return vk_rshift;
    case 0xffe3: return vk_lcontrol;
    case 0xffe4: return vk_rcontrol;
    default: return 0;
    }
}

bool x11_display::connect(system_state& s)
{
    c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        c = nullptr;
        return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    screen = it.data;
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        if (d.data->depth != 32) continue;
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) {
                argb_visual = v.data->visual_id;
                break;
            }
        if (argb_visual) break;
    }
    if (!argb_visual) {
        xcb_disconnect(c);
        c = nullptr;
        return false;
    }
    argb_colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, argb_colormap, screen->root, argb_visual);
    max_request = xcb_get_maximum_request_length(c) * 4;
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_get_keyboard_mapping_reply_t* km = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    if (km) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(km);
        for (int code = setup->min_keycode; code <= setup->max_keycode; ++code) {
            const uint32_t vk = virtual_key(syms[size_t(code - setup->min_keycode) * km->keysyms_per_keycode]);
            if (vk) keymap[uint8_t(code)] = vk;
        }
        free(km);
    }
    read_monitors(s);
    // The window manager's work area and RandR's screen changes come as
    // events: the monitors are read again then.
    workarea_atom = atom("_NET_WORKAREA");
    current_desktop_atom = atom("_NET_CURRENT_DESKTOP");
    // A tray manager that starts announces itself with MANAGER to the root
    // window's structure listeners.
    manager_atom = atom("MANAGER");
    tray_selection = atom(("_NET_SYSTEM_TRAY_S" + std::to_string(screen_number)).c_str());
    watch_tray_manager(find_tray_manager());
    const uint32_t root_events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &root_events);
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
        randr_events = randr->first_event;
        xcb_randr_select_input(c, screen->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }
    xcb_flush(c);
    return true;
}

void x11_display::read_monitors(system_state& s)
{
    std::vector<rect> areas;
    xcb_randr_get_monitors_reply_t* r =
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr);
    if (r) {
        // The primary monitor comes first, as the platform lists them.
        for (xcb_randr_monitor_info_iterator_t m = xcb_randr_get_monitors_monitors_iterator(r); m.rem;
             xcb_randr_monitor_info_next(&m)) {
            const rect a{m.data->x, m.data->y, m.data->x + m.data->width, m.data->y + m.data->height};
            if (m.data->primary)
                areas.insert(areas.begin(), a);
            else
                areas.push_back(a);
        }
        free(r);
    }
    if (areas.empty()) areas.push_back(rect{0, 0, screen->width_in_pixels, screen->height_in_pixels});
    const rect desk = work_area();
    std::lock_guard<std::mutex> guard(s.lock);
    s.monitors.clear();
    for (size_t i = 0; i < areas.size(); ++i) {
        monitor_data m;
        m.area = m.work = areas[i];
        // The window manager's work area, where it reaches into the monitor.
        const rect common{std::max(m.area.left, desk.left), std::max(m.area.top, desk.top),
                          std::min(m.area.right, desk.right), std::min(m.area.bottom, desk.bottom)};
        if (!rect_empty(common)) m.work = common;
        m.device = u"\\\\.\\DISPLAY" + std::u16string(1, char16_t(u'1' + i % 9));
        s.monitors.push_back(m);
    }
    // An X desktop has no taskbar window of the shell: its panels are other
    // programs' windows, and their struts shape the work area.
    remove_shell_windows(s);
}

rect x11_display::work_area()
{
    rect out{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    uint32_t desktop = 0;
    xcb_get_property_reply_t* current = xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (current && xcb_get_property_value_length(current) >= 4)
        std::memcpy(&desktop, xcb_get_property_value(current), 4);
    free(current);
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL, desktop * 4, 4), nullptr);
    if (r && xcb_get_property_value_length(r) >= 16) {
        uint32_t v[4];
        std::memcpy(v, xcb_get_property_value(r), 16);
        out = rect{int32_t(v[0]), int32_t(v[1]), int32_t(v[0] + v[2]), int32_t(v[1] + v[3])};
    }
    free(r);
    return out;
}

hwnd x11_display::foreground()
{
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, screen->root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t active = XCB_NONE;
    if (r && xcb_get_property_value_length(r) >= 4) std::memcpy(&active, xcb_get_property_value(r), 4);
    free(r);
    wake_waiters();
    if (active == XCB_NONE) return nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto own = by_x.find(active);
        if (own != by_x.end()) return own->second;
    }
    return reinterpret_cast<hwnd>(foreign_handle_tag | active);
}

bool x11_display::foreign_rect(xcb_window_t w, rect& out)
{
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    if (!g) return false;
    xcb_translate_coordinates_reply_t* t =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, screen->root, 0, 0), nullptr);
    const bool ok = t != nullptr;
    if (ok) out = rect{t->dst_x, t->dst_y, t->dst_x + g->width, t->dst_y + g->height};
    free(t);
    free(g);
    wake_waiters();
    return ok;
}

int32_t x11_display::foreign_class(xcb_window_t w, char* out, int32_t size)
{
    if (!out || size <= 0) return 0;
    out[0] = 0;
    // WM_CLASS holds the instance and then the class, each NUL-terminated.
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
    int32_t n = 0;
    if (r) {
        const auto* text = static_cast<const char*>(xcb_get_property_value(r));
        const size_t length = size_t(xcb_get_property_value_length(r));
        const size_t instance_end = std::find(text, text + length, '\0') - text;
        if (instance_end < length) {
            const char* cls = text + instance_end + 1;
            const size_t cls_length = std::find(cls, text + length, '\0') - cls;
            for (; n + 1 < size && size_t(n) < cls_length; ++n) out[n] = cls[n];
            out[n] = 0;
        }
    }
    free(r);
    wake_waiters();
    return n;
}

void x11_display::set_state_above(xcb_window_t w, bool on)
{
    const xcb_atom_t state = atom("_NET_WM_STATE"), above = atom("_NET_WM_STATE_ABOVE");
    if (on)
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM, 32, 1, &above);
    else
        xcb_delete_property(c, w, state);
}

void x11_display::show_pixels(xcb_window_t window, xcb_gcontext_t gc, uint8_t depth,
                              const std::vector<uint32_t>& pixels, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0) return;
    // Strips of whole rows that fit one request.
    const uint32_t row_bytes = uint32_t(width) * 4;
    const int32_t rows = std::max<int32_t>(1, int32_t((max_request - 64) / row_bytes));
    for (int32_t y = 0; y < height; y += rows) {
        const int32_t n = std::min(rows, height - y);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, uint16_t(width), uint16_t(n), 0, int16_t(y), 0,
                      depth, row_bytes * uint32_t(n),
                      reinterpret_cast<const uint8_t*>(pixels.data() + size_t(y) * size_t(width)));
    }
}

void x11_display::mirror_all()
{
    struct snapshot {
        uintptr_t key;
        rect area;
        bool visible, click_through, topmost;
        uint64_t version;
        std::vector<uint32_t> pixels;
        int32_t width, height;
    };
    std::vector<snapshot> shown;
    hwnd foreground = nullptr;
    {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        std::lock_guard<std::mutex> mine(lock);
        for (auto it = s.zorder.rbegin(); it != s.zorder.rend(); ++it) {
            window_data* w = find_window(s, *it);
            if (!w || !w->queue) continue;   // the shell's own windows stay virtual
            snapshot sn{w->key, w->area, w->visible,
                        (w->ex_style & ws_ex_layered) && (w->ex_style & ws_ex_transparent), w->topmost,
                        composed_version(s, *w), {}, w->pixels_width, w->pixels_height};
            // Child windows have no X window of their own: they show drawn
            // into their top-level window's picture.
            auto m = mirrors.find(w->key);
            if (m == mirrors.end() || m->second.pixel_version != sn.version) sn.pixels = composed_pixels(s, *w);
            shown.push_back(std::move(sn));
        }
        foreground = s.foreground;
    }
    std::lock_guard<std::mutex> mine(lock);
    std::map<uintptr_t, x_mirror> kept;
    std::vector<xcb_window_t> order;
    for (snapshot& sn : shown) {
        x_mirror m;
        auto old = mirrors.find(sn.key);
        if (old != mirrors.end()) {
            m = old->second;
            mirrors.erase(old);
        }
        if (!m.id && !sn.visible) continue;   // made only once it shows
        const int32_t cx = std::max(1, rect_width(sn.area)), cy = std::max(1, rect_height(sn.area));
        if (!m.id) {
            m.id = xcb_generate_id(c);
            const uint32_t values[] = {0, 0, 1,
                                       XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                           XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS |
                                           XCB_EVENT_MASK_KEY_RELEASE,
                                       argb_colormap};
            xcb_create_window(c, 32, m.id, screen->root, int16_t(sn.area.left), int16_t(sn.area.top), uint16_t(cx),
                              uint16_t(cy), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, argb_visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                                  XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                              values);
            m.gc = xcb_generate_id(c);
            xcb_create_gc(c, m.gc, m.id, 0, nullptr);
            m.area = sn.area;
            by_x[m.id] = reinterpret_cast<hwnd>(sn.key);
        }
        if (sn.area.left != m.area.left || sn.area.top != m.area.top || rect_width(sn.area) != rect_width(m.area) ||
            rect_height(sn.area) != rect_height(m.area)) {
            const uint32_t geometry[] = {uint32_t(sn.area.left), uint32_t(sn.area.top), uint32_t(cx), uint32_t(cy)};
            xcb_configure_window(c, m.id,
                                 XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                     XCB_CONFIG_WINDOW_HEIGHT,
                                 geometry);
            m.area = sn.area;
        }
        if (sn.click_through != m.click_through) {
            if (sn.click_through)
                xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, m.id, 0, 0,
                                     0, nullptr);
            else
                xcb_shape_mask(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, m.id, 0, 0, XCB_NONE);
            m.click_through = sn.click_through;
        }
        if (sn.topmost != m.topmost) {
            set_state_above(m.id, sn.topmost);
            m.topmost = sn.topmost;
        }
        if (sn.visible != m.mapped) {
            if (sn.visible)
                xcb_map_window(c, m.id);
            else
                xcb_unmap_window(c, m.id);
            m.mapped = sn.visible;
        }
        if (m.pixel_version != sn.version && !sn.pixels.empty()) {
            show_pixels(m.id, m.gc, 32, sn.pixels, sn.width, sn.height);
            m.pixel_version = sn.version;
        }
        if (m.mapped) order.push_back(m.id);
        kept[sn.key] = m;
    }
    for (auto& [key, gone] : mirrors) {
        by_x.erase(gone.id);
        xcb_free_gc(c, gone.gc);
        xcb_destroy_window(c, gone.id);
    }
    mirrors.swap(kept);
    // Back to front: each window goes above the ones before it.
    if (order != stacking) {
        for (xcb_window_t w : order) {
            const uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        }
        stacking = order;
    }
    auto fg = mirrors.find(reinterpret_cast<uintptr_t>(foreground));
    if (fg != mirrors.end() && fg->second.mapped) {
        // For a window manager: the window asks to be the active one.
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = fg->second.id;
        e.type = atom("_NET_ACTIVE_WINDOW");
        e.data.data32[0] = 1;
        xcb_send_event(c, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&e));
    }
}

void x11_display::handle(xcb_generic_event_t* e)
{
    const uint8_t type = e->response_type & 0x7F;
    auto tray_target = [this](xcb_window_t w, std::pair<hwnd, uint32_t>& out) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = tray_by_x.find(w);
        if (it == tray_by_x.end()) return false;
        out = it->second;
        return true;
    };
    auto tray_post = [this](const std::pair<hwnd, uint32_t>& key, uint32_t mouse_message) {
        uint32_t callback = 0, id = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            auto it = tray.find(key);
            if (it == tray.end()) return;
            callback = it->second.callback;
            id = it->second.icon_id;
        }
        post_message_w(key.first, callback, id, lparam(mouse_message));
    };
    std::pair<hwnd, uint32_t> icon;
    switch (type) {
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE: {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        if (b->detail < 1 || b->detail > 3) break;
        const uint32_t button = b->detail == 1 ? 0 : b->detail == 3 ? 1 : 2;
        const bool down = type == XCB_BUTTON_PRESS;
        if (tray_target(b->event, icon)) {
            tray_button(b, icon, down);
            break;
        }
        headless_mouse_move(b->root_x, b->root_y);
        headless_mouse_button(button, down);
        break;
    }
    case XCB_MOTION_NOTIFY: {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
        headless_mouse_move(m->root_x, m->root_y);
        if (tray_target(m->event, icon)) tray_post(icon, wm_mousemove);
        break;
    }
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        auto it = keymap.find(k->detail);
        if (it != keymap.end()) headless_key(it->second, type == XCB_KEY_PRESS);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        // The tray gave an icon its size: the image is painted at it.
        auto* n = reinterpret_cast<xcb_configure_notify_event_t*>(e);
        std::lock_guard<std::mutex> guard(lock);
        auto at = tray_by_x.find(n->window);
        if (at == tray_by_x.end() || n->event != n->window) break;
        x_tray_icon& t = tray[at->second];
        if (n->width == t.width && n->height == t.height) break;
        t.width = n->width;
        t.height = n->height;
        paint_tray_icon(t);
        xcb_flush(c);
        break;
    }
    case XCB_CLIENT_MESSAGE: {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->window == screen->root && m->type == manager_atom && m->format == 32 &&
            m->data.data32[1] == tray_selection)
            tray_started(m->data.data32[2]);
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        auto* d = reinterpret_cast<xcb_destroy_notify_event_t*>(e);
        bool manager_gone = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            manager_gone = d->window == tray_manager && tray_manager != XCB_NONE;
            if (manager_gone) tray_manager = XCB_NONE;
        }
        if (manager_gone) tray_lost();
        break;
    }
    case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        if (p->window == screen->root && (p->atom == workarea_atom || p->atom == current_desktop_atom))
            read_monitors(sys());
        break;
    }
    default:
        if (randr_events >= 0 && type == uint8_t(randr_events + XCB_RANDR_SCREEN_CHANGE_NOTIFY)) {
            // The connection's setup keeps the size the screen had at connect.
            const auto* n = reinterpret_cast<const xcb_randr_screen_change_notify_event_t*>(e);
            screen->width_in_pixels = n->width;
            screen->height_in_pixels = n->height;
            read_monitors(sys());
            broadcast_display_change();
        }
        break;
    }
}

void x11_display::tray_button(xcb_button_press_event_t* b, const std::pair<hwnd, uint32_t>& icon, bool down)
{
    static const uint32_t downs[] = {wm_lbuttondown, wm_rbuttondown, wm_mbuttondown};
    static const uint32_t ups[] = {wm_lbuttonup, wm_rbuttonup, wm_mbuttonup};
    const uint32_t button = b->detail == 1 ? 0 : b->detail == 3 ? 1 : 2;
    uint32_t mouse_message = down ? downs[button] : ups[button], callback = 0, id = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = tray.find(icon);
        if (it == tray.end()) return;
        x_tray_icon& t = it->second;
        callback = t.callback;
        id = t.icon_id;
        // X reports every press alike; the notification area reports the
        // second left press close in time and place as a double click, and
        // a third starts over.
        if (down && button == 0) {
            const bool second = t.pressed_once && uint32_t(b->time - t.press_time) <= double_click_ms &&
                                std::abs(b->root_x - t.press_x) <= double_click_distance &&
                                std::abs(b->root_y - t.press_y) <= double_click_distance;
            if (second) mouse_message = wm_lbuttondblclk;
            t.pressed_once = !second;
            t.press_time = b->time;
            t.press_x = b->root_x;
            t.press_y = b->root_y;
        }
    }
    // The program asks where the cursor is (a menu opens there).
    headless_mouse_move(b->root_x, b->root_y);
    post_message_w(icon.first, callback, id, lparam(mouse_message));
}

xcb_window_t x11_display::find_tray_manager()
{
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, tray_selection), nullptr);
    const xcb_window_t manager = owner ? owner->owner : XCB_NONE;
    free(owner);
    return manager;
}

void x11_display::watch_tray_manager(xcb_window_t manager)
{
    std::lock_guard<std::mutex> guard(lock);
    if (manager == tray_manager) return;
    tray_manager = manager;
    if (manager == XCB_NONE) return;
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, manager, XCB_CW_EVENT_MASK, &events);
    xcb_flush(c);
}

void x11_display::tray_lost()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Icons the tray kept in its save-set come back to the root window
        // when it ends: they go, and are made anew for the next tray.
        for (auto& [key, t] : tray) xcb_destroy_window(c, t.id);
        tray.clear();
        tray_by_x.clear();
        xcb_flush(c);
    }
    notify_area_lost();
}

void x11_display::tray_started(xcb_window_t manager)
{
    tray_lost();
    watch_tray_manager(manager);
    notify_area_started();
}

void x11_display::session_lost()
{
    // One thread ends the session; the others go on serving the messages
    // it sends their windows.
    if (!session_ended.exchange(true)) end_desktop_session();
}

void x11_display::changed()
{
    ++generation;
    wake_waiters();
}

void x11_display::wake_waiters()
{
    // Called with the window system's lock held or not: the queues are
    // woken through their descriptors alone. The writes do not block, and
    // under the lock no descriptor closes meanwhile.
    const uint64_t one = 1;
    std::lock_guard<std::mutex> guard(fds_lock);
    for (int fd : queue_fds) [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void x11_display::show_changes()
{
    std::lock_guard<std::mutex> guard(show_lock);
    const uint64_t now = generation.load();
    if (now == shown_generation) return;
    mirror_all();
    xcb_flush(c);
    shown_generation = now;
}

bool x11_display::read_events()
{
    bool any = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        handle(e);
        free(e);
        any = true;
    }
    return any;
}

bool x11_display::wait(thread_queue& q, std::unique_lock<std::mutex>& guard, int32_t timeout_ms)
{
    guard.unlock();
    show_changes();
    // Events read along with a reply wait in the connection's own queue,
    // where the descriptor no longer tells of them.
    bool woke = read_events();
    if (!woke) {
        // A connection the server has closed is left out of the wait: it
        // would report itself ready for ever.
        const bool connected = !xcb_connection_has_error(c);
        pollfd fds[2] = {{q.wake_fd, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
        woke = poll(fds, connected ? 2 : 1, timeout_ms) > 0;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t r = ::read(q.wake_fd, &count, sizeof count);
        }
        if (connected && fds[1].revents) read_events();
    }
    if (xcb_connection_has_error(c)) session_lost();
    guard.lock();
    return woke;
}

void x11_display::sync()
{
    show_changes();
    std::lock_guard<std::mutex> guard(show_lock);
    // A round trip: the server has done every request sent before it.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    wake_waiters();
}

void x11_display::keep_image(x_tray_icon& t, hicon icon)
{
    t.image_width = t.image_height = 0;
    t.image = icon ? icon_pixels(icon, &t.image_width, &t.image_height) : std::vector<uint32_t>();
    if (t.image.size() != size_t(t.image_width) * size_t(t.image_height)) t.image.clear();
}

void x11_display::paint_tray_icon(const x_tray_icon& t)
{
    // The picture becomes the window's background, which the server paints
    // itself whenever the tray shows or uncovers the icon.
    const int32_t w = std::max<int32_t>(1, t.width), h = std::max<int32_t>(1, t.height);
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(out);
    cairo_set_source_rgb(cr, 0.25, 0.25, 0.25);
    cairo_paint(cr);
    if (!t.image.empty()) {
        std::vector<uint32_t> premultiplied(t.image.size());
        for (size_t i = 0; i < t.image.size(); ++i) {
            const uint32_t p = t.image[i], a = p >> 24;
            auto channel = [&](int shift) { return ((p >> shift & 0xFF) * a + 127) / 255 << shift; };
            premultiplied[i] = a << 24 | channel(16) | channel(8) | channel(0);
        }
        cairo_surface_t* image = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(premultiplied.data()), CAIRO_FORMAT_ARGB32, t.image_width,
            t.image_height, t.image_width * 4);
        // Scaled to the square that fits, in the middle.
        const double side = std::min(w, h), scale = side / std::max(t.image_width, t.image_height);
        cairo_translate(cr, (w - t.image_width * scale) / 2, (h - t.image_height * scale) / 2);
        cairo_scale(cr, scale, scale);
        cairo_set_source_surface(cr, image, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_rectangle(cr, 0, 0, t.image_width, t.image_height);
        cairo_fill(cr);
        cairo_surface_destroy(image);
    }
    cairo_destroy(cr);
    cairo_surface_flush(out);
    const auto* data = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(out));
    const int32_t stride = cairo_image_surface_get_stride(out) / 4;
    std::vector<uint32_t> pixels(size_t(w) * size_t(h));
    for (int32_t y = 0; y < h; ++y)
        std::copy(data + size_t(y) * stride, data + size_t(y) * stride + w, pixels.begin() + size_t(y) * w);
    cairo_surface_destroy(out);
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pixmap, t.id, uint16_t(w), uint16_t(h));
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, pixmap, 0, nullptr);
    show_pixels(pixmap, gc, screen->root_depth, pixels, w, h);
    xcb_free_gc(c, gc);
    xcb_change_window_attributes(c, t.id, XCB_CW_BACK_PIXMAP, &pixmap);
    xcb_free_pixmap(c, pixmap);   // the window keeps it as long as it needs it
    xcb_clear_area(c, 0, t.id, 0, 0, 0, 0);
}

bool x11_display::notify_icon(uint32_t message, const notify_icon_data_w& d)
{
    const auto key = std::make_pair(d.window, d.id);
    // Without a tray manager (the owner of the system-tray selection) there
    // is no notification area to add to.
    const xcb_window_t manager = message == nim_add ? find_tray_manager() : XCB_NONE;
    if (manager != XCB_NONE) watch_tray_manager(manager);
    std::unique_lock<std::mutex> guard(lock);
    auto it = tray.find(key);
    if (message == nim_delete) {
        if (it != tray.end()) {
            tray_by_x.erase(it->second.id);
            xcb_destroy_window(c, it->second.id);
            tray.erase(it);
        }
        xcb_flush(c);
        return true;
    }
    if (message == nim_modify) {
        if (it == tray.end()) return false;
        it->second.callback = d.callback_message;
        keep_image(it->second, d.icon);
        paint_tray_icon(it->second);
        xcb_flush(c);
        return true;
    }
    if (manager == XCB_NONE) return false;
    x_tray_icon t;
    t.id = xcb_generate_id(c);
    t.owner = d.window;
    t.icon_id = d.id;
    t.callback = d.callback_message;
    keep_image(t, d.icon);
    const uint32_t values[] = {XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                               XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, t.id, screen->root, 0, 0, icon_size, icon_size, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, values);
    // WM_NORMAL_HINTS: the tray sizes the icon from them; without them it
    // may give the icon a single pixel. Flags PSize, PMinSize, PBaseSize.
    uint32_t hints[18] = {};
    hints[0] = 8 | 16 | 256;
    hints[3] = hints[5] = hints[15] = icon_size;
    hints[4] = hints[6] = hints[16] = icon_size;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, t.id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
    const xcb_atom_t xembed_info = atom("_XEMBED_INFO");
    const uint32_t info[] = {0, 1};   // protocol version 0, mapped
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, t.id, xembed_info, xembed_info, 32, 2, info);
    paint_tray_icon(t);
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = manager;
    e.type = atom("_NET_SYSTEM_TRAY_OPCODE");
    e.data.data32[0] = XCB_CURRENT_TIME;
    e.data.data32[1] = 0;   // SYSTEM_TRAY_REQUEST_DOCK
    e.data.data32[2] = t.id;
    xcb_send_event(c, 0, manager, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    xcb_flush(c);
    tray_by_x[t.id] = key;
    tray[key] = std::move(t);
    wake_waiters();
    return true;
}

}  // namespace

void backend_start(system_state& s)
{
    const char* gui_env = std::getenv("KORVALUNE_GUI");
    const char* display_env = std::getenv("DISPLAY");
    if (!gui_env || std::string(gui_env) != "x11" || !display_env || !*display_env) return;
    auto* d = new x11_display;   // lives as long as the process
    if (!d->connect(s)) {
        delete d;
        return;
    }
    display = d;
    start_system_events();
}

void backend_changed()
{
    note_screen_changed();
    if (display) display->changed();
}

bool backend_active() { return display != nullptr; }

hwnd backend_foreground() { return display ? display->foreground() : nullptr; }

bool backend_foreign_rect(hwnd window, rect& out)
{
    return display && display->foreign_rect(xcb_window_t(reinterpret_cast<uintptr_t>(window) & 0xFFFFFFFF), out);
}

int32_t backend_foreign_class(hwnd window, char* out, int32_t size)
{
    return display ? display->foreign_class(xcb_window_t(reinterpret_cast<uintptr_t>(window) & 0xFFFFFFFF), out, size)
                   : 0;
}

void backend_queue_fd(int fd, bool add)
{
    if (!display) return;
    std::lock_guard<std::mutex> guard(display->fds_lock);
    auto& fds = display->queue_fds;
    if (add)
        fds.push_back(fd);
    else
        fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
}

bool backend_wait(thread_queue& q, std::unique_lock<std::mutex>& guard, int32_t timeout_ms)
{
    if (display && q.wake_fd >= 0) return display->wait(q, guard, timeout_ms);
    return wait_for_wake(q, guard, timeout_ms);
}

bool backend_notify_icon(uint32_t message, const notify_icon_data_w& d, bool& ok)
{
    if (!display) return false;
    ok = display->notify_icon(message, d);
    return true;
}

}  // namespace gui::detail

namespace gui {

const char* display_backend_name()
{
    detail::sys();
    return detail::display ? "x11" : "headless";
}

bool display_sync(uint32_t)
{
    detail::sys();
    if (detail::display) detail::display->sync();
    return true;
}

}  // namespace gui
