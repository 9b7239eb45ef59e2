// headless_screen.cpp: what the headless screen shows (windows composed back
// to front over the desktop colour), its notification area, and the
// in-process COMCTL32.DLL that offers leave tracking.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/gui/headless.h"
#include "platform/gui/shell_notify.h"
#include "platform/gui/window_state.h"
#include "platform/gui/window_system.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

using namespace detail;

namespace {

constexpr uint32_t desktop_colour = 0xFF1E3C5A;

// dst = src + dst × (1 − src alpha), src scaled by the constant alpha first;
// all channels premultiplied.
uint32_t over(uint32_t src, uint32_t dst, uint32_t constant)
{
    // Division by 255 with rounding: a factor of 255 returns the value unchanged and 0 gives 0, so
    // opaque and fully transparent pixels stay exact.
    auto scale = [](uint32_t v, uint32_t a) { return (v * a + 127) / 255; };
    uint32_t out = 0;
    const uint32_t sa = scale(src >> 24, constant);
    // Half-transparent red 0x80800000 over opaque blue 0xFF0000FF gives red 128, blue 127 and
    // alpha 128 + 127 = 255, so 0xFF80007F. The cap at 255 keeps a source whose colour exceeds its
    // alpha from carrying into the next channel.
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t s = scale((src >> shift) & 0xFF, constant);
        const uint32_t d = (dst >> shift) & 0xFF;
        out |= std::min<uint32_t>(255, s + scale(d, 255 - sa)) << shift;
    }
    return out;
}

// Draws the window and its children within clip (screen coordinates): a
// child shows only inside its parent, as the mouse reaches it only there.
void draw_window(system_state& s, const window_data& w, screen_image& img, rect clip)
{
    // A hidden window ends the descent, so its children are not drawn either, whatever their own
    // visible flag says.
    if (!w.visible) return;
    if ((w.ex_style & ws_ex_layered) && !w.layered_content) return;   // nothing to show yet
    const rect r = screen_rect(s, w);
    // The clip shrinks to what the ancestors, this window and the image have in common. Staying
    // inside the image area also keeps the pixel index below in range.
    clip = rect{std::max(clip.left, std::max(r.left, img.area.left)), std::max(clip.top, std::max(r.top, img.area.top)),
                std::min(clip.right, std::min(r.right, img.area.right)),
                std::min(clip.bottom, std::min(r.bottom, img.area.bottom))};
    if (clip.left >= clip.right || clip.top >= clip.bottom) return;
    const int32_t width = rect_width(img.area);
    const bool blend = w.layered_content;
    // The pixel buffer can be smaller than the window's rectangle; drawing stops at its edge, and
    // what lies behind shows in the rest.
    const int32_t x_end = std::min(clip.right, r.left + w.pixels_width);
    const int32_t y_end = std::min(clip.bottom, r.top + w.pixels_height);
    for (int32_t sy = clip.top; sy < y_end; ++sy) {
        for (int32_t sx = clip.left; sx < x_end; ++sx) {
            // Both indexes are relative to their own origin, as screen coordinates can be
            // negative: with an area starting at -1280, the pixel at x = -1280 goes to column 0.
            uint32_t& d = img.pixels[size_t(sy - img.area.top) * width + size_t(sx - img.area.left)];
            const uint32_t p = w.pixels[size_t(sy - r.top) * w.pixels_width + size_t(sx - r.left)];
            d = blend ? over(p, d, w.constant_alpha) : p;
        }
    }
    // The list runs front to back, so it is walked in reverse and the frontmost child is drawn
    // last. Children come after the parent's own pixels and inherit its narrowed clip.
    for (auto it = w.children.rbegin(); it != w.children.rend(); ++it)
        if (const window_data* c = find_window(s, *it)) draw_window(s, *c, img, clip);
}

// An icon is identified by window and id together. The pointer goes into the vector and holds only
// until an icon is added or removed; the caller must hold the lock.
notify_record* find_icon(system_state& s, hwnd window, uint32_t id)
{
    for (notify_record& r : s.notify_icons)
        if (r.window == window && r.id == id) return &r;
    return nullptr;
}

// Fields whose flag is not set keep their recorded value, so a modify call can change the tip
// alone.
void apply_fields(notify_record& r, const notify_icon_data_w& d)
{
    if (d.flags & nif_message) r.callback_message = d.callback_message;
    if (d.flags & nif_icon) r.icon = d.icon;
    if (d.flags & nif_tip) {
        size_t n = 0;
        while (n < 128 && d.tip[n]) ++n;
        // The scan stops after 128 characters even without a terminator, and at most 127 are kept.
        r.tip.assign(d.tip, std::min<size_t>(n, 127));
    }
}

int32_t track_mouse_event_export(track_mouse_event_t* request) { return track_mouse_event(request) ? 1 : 0; }

// The initialiser is there for its side effect: it registers the export during static
// initialisation, and the comma expression then yields true.
[[maybe_unused]] const bool comctl32_present =
    (win::add_virtual_library_exports(win::system_library_path(u"COMCTL32.DLL"),
                                      {{"_TrackMouseEvent", reinterpret_cast<void*>(&track_mouse_event_export)}}),
     true);

}  // namespace

namespace detail {

namespace {

// Starts at 1 while the writer's own count starts at 0, so a first picture is written before
// anything changes.
std::atomic<uint64_t> screen_generation{1};

// The program's file name without its folder.
std::string program_name()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminator, so the string is built from the returned length.
    if (n <= 0) return "program";
    const std::string whole(path, size_t(n));
    return whole.substr(whole.rfind('/') + 1);
}

bool write_png(const std::string& file, const screen_image& img)
{
    png_image out{};
    out.version = PNG_IMAGE_VERSION;
    out.width = uint32_t(rect_width(img.area));
    out.height = uint32_t(rect_height(img.area));
    out.format = PNG_FORMAT_BGRA;
    // The picture is written beside the target and then renamed over it, so a reader of the file
    // meets a complete old or new image, not half of one.
    const std::string aside = file + ".new";
    if (!png_image_write_to_file(&out, aside.c_str(), 0, img.pixels.data(), 0, nullptr)) {
        png_image_free(&out);
        return false;
    }
    return std::rename(aside.c_str(), file.c_str()) == 0;
}

}  // namespace

// Only counts, without drawing or taking the lock, so it is cheap to call often; several changes
// between two polls of the writer lead to one picture.
void note_screen_changed() { ++screen_generation; }

void start_screen_writer()
{
    const char* folder = std::getenv("KORVALUNE_SCREEN_PNG");
    if (!folder || !*folder) return;
    const std::string file = std::string(folder) + "/" + program_name() + ".png";
    // The thread is detached and loops until the process ends, so it captures the file name by
    // value.
    std::thread([file] {
        uint64_t written = 0;
        for (;;) {
            // The number is read before the screen is composed. A change that arrives during the
            // drawing leaves a newer number behind and is picked up in the next round.
            const uint64_t now = screen_generation.load();
            if (now != written) {
                write_png(file, headless_screen_image());
                written = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }).detach();
}

// Expects the caller to hold the lock. It starts from the window's own pixels without testing its
// visibility, so a hidden window still has a picture; the area is set in screen coordinates
// because draw_window works in them.
std::vector<uint32_t> composed_pixels(system_state& s, const window_data& w)
{
    screen_image img;
    img.area.left = screen_rect(s, w).left;
    img.area.top = screen_rect(s, w).top;
    img.area.right = img.area.left + w.pixels_width;
    img.area.bottom = img.area.top + w.pixels_height;
    img.pixels = w.pixels;
    for (auto it = w.children.rbegin(); it != w.children.rend(); ++it)
        if (const window_data* c = find_window(s, *it)) draw_window(s, *c, img, img.area);
    return img.pixels;
}

// The mixing depends on order, so restacked children change the number as well. Calling itself for
// each child brings in windows nested at greater depth.
uint64_t composed_version(system_state& s, const window_data& w)
{
    // Mixed with each child's place, visibility and picture: a child that
    // moves, hides or repaints changes the number as its own pixels would.
    auto mix = [](uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; };
    uint64_t h = mix(0xCBF29CE484222325ull, w.pixel_version);
    for (hwnd child : w.children) {
        const window_data* c = find_window(s, child);
        if (!c) continue;
        const rect r = screen_rect(s, *c);
        h = mix(h, reinterpret_cast<uintptr_t>(child));
        h = mix(h, c->visible);
        // The casts to 32 bits keep a negative top from spreading its sign over left's half: left
        // -1 and top 5 pack to 0xFFFFFFFF00000005.
        h = mix(h, uint64_t(uint32_t(r.left)) << 32 | uint32_t(r.top));
        h = mix(h, uint64_t(uint32_t(r.right)) << 32 | uint32_t(r.bottom));
        h = mix(h, composed_version(s, *c));
    }
    return h;
}

}  // namespace detail

screen_image headless_screen_image()
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    screen_image img;
    // The image spans the bounding box of all monitors: one from 0 to 1920 and one from -1280 to 0
    // give a width of 3200. Places no monitor covers show the desktop colour. At least one monitor
    // must exist.
    img.area = s.monitors.front().area;
    for (const monitor_data& m : s.monitors) {
        img.area.left = std::min(img.area.left, m.area.left);
        img.area.top = std::min(img.area.top, m.area.top);
        img.area.right = std::max(img.area.right, m.area.right);
        img.area.bottom = std::max(img.area.bottom, m.area.bottom);
    }
    img.pixels.assign(size_t(rect_width(img.area)) * size_t(rect_height(img.area)), desktop_colour);
    for (auto it = s.zorder.rbegin(); it != s.zorder.rend(); ++it)
        if (const window_data* w = find_window(s, *it)) draw_window(s, *w, img, img.area);
    return img;
}

screen_image headless_window_image(hwnd window)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    screen_image img;
    window_data* w = find_window(s, window);
    // An unknown window gives an image with no pixels.
    if (!w) return img;
    img.area = rect{0, 0, w->pixels_width, w->pixels_height};
    img.pixels = composed_pixels(s, *w);
    return img;
}

bool shell_notify_icon_w(uint32_t message, const notify_icon_data_w* data)
{
    if (!data || data->size != sizeof(notify_icon_data_w)) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // Calls that fail further down count too; only those with missing data or a wrong size do not.
    ++s.notify_calls;
    notify_record* r = find_icon(s, data->window, data->id);
    switch (message) {
    case nim_add: {
        // An icon can be added once per window and id, and only for a window that exists.
        if (r || !find_window(s, data->window)) return false;
        // A requested fault is used up only by an add that passed the checks above.
        if (s.notify_add_failures) {
            --s.notify_add_failures;
            return false;
        }
        bool shown = true;
        // The add fails only when the back end took the call and reports the icon as not shown;
        // otherwise the icon is recorded.
        if (backend_notify_icon(message, *data, shown) && !shown) return false;
        s.notify_icons.emplace_back();
        s.notify_icons.back().window = data->window;
        s.notify_icons.back().id = data->id;
        apply_fields(s.notify_icons.back(), *data);
        return true;
    }
    case nim_modify: {
        if (!r) return false;
        apply_fields(*r, *data);
        // The back end redraws from the whole record, not from the fields
        // this call set.
        notify_icon_data_w whole = *data;
        whole.icon = r->icon;
        whole.callback_message = r->callback_message;
        bool shown = true;
        backend_notify_icon(message, whole, shown);
        return true;
    }
    case nim_delete:
        if (!r) return false;
        // The pointer is turned into an index for the erase and is stale afterwards; the back end
        // is told below from the caller's data.
        s.notify_icons.erase(s.notify_icons.begin() + (r - s.notify_icons.data()));
        break;
    default: win::set_last_error(win::error_invalid_parameter); return false;
    }
    bool shown = true;
    backend_notify_icon(message, *data, shown);
    return true;
}

std::vector<notify_icon_record> headless_notify_icons()
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<notify_icon_record> out;
    for (const notify_record& r : s.notify_icons)
        out.push_back(notify_icon_record{r.window, r.id, r.callback_message, r.icon, r.tip});
    return out;
}

uint32_t headless_notify_calls()
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.notify_calls;
}

void headless_notify_fail_adds(uint32_t count)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // Replaces what was left of an earlier request, so 0 switches the faults off.
    s.notify_add_failures = count;
}

namespace detail {

void notify_area_lost()
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    s.notify_icons.clear();
}

void notify_area_started() { post_message_w(hwnd_broadcast, register_window_message_a("TaskbarCreated"), 0, 0); }

}  // namespace detail

void headless_shell_restart()
{
    // The icons go first: a program that adds its icon again on "TaskbarCreated" would otherwise
    // be refused as a duplicate. The lock is free again before the broadcast is posted.
    detail::notify_area_lost();
    detail::notify_area_started();
}

}  // namespace gui
