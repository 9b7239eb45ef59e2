// disp_active.cpp: reading, mouse, states, cross-fades and painting of the
// active area; the activate, fader and delta elements.
#include "dll/skin/disp_active.h"

#include <algorithm>
#include <vector>

#include "common/strutil/edit.h"
#include "common/timer/global_timers.h"
#include "dll/skin/bitmap_cache.h"
#include "dll/skin/canvas.h"
#include "dll/skin/disp_frame.h"
#include "dll/skin/element_factory.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "platform/gui/region.h"
#include "platform/gui/window_system.h"
#include "platform/win32/sync/time.h"

namespace skin {

namespace {

// Turns mouse input into area states and paints the frame for the current state, and steers other
// elements from numeric values. For the active area, on_mouse hit-tests against the region of the
// current state and calls set_state, which repaints at once or starts a timer; fade_tick then
// moves two alphas that paint uses to draw the old and new frames. When a fade ends, the pointer
// is fed back into on_mouse. The value-driven kinds work through set_value: one enables or
// disables targets by range, one steps their alpha, one passes a difference to an inner element.
constexpr uint64_t fade_period_ms = 25;
constexpr int32_t max_delta_nesting = 8;

// The opaque pixels of a cropped frame as a region where the frame is
// drawn, relative to the rect's corner; null without any.
gui::hrgn frame_region(const canvas& strip, uint32_t frame, int32_t area)
{
    // A strip with fewer frames than asked for gives no region, which region_of then replaces by a
    // fallback.
    if (frame >= strip.frame_boxes.size()) return nullptr;
    const frame_box& box = strip.frame_boxes[frame];
    if (box.width == 0) return nullptr;
    // Each frame keeps a slot of area pixels after cropping, with the box's rows packed at its
    // start. In a 20 × 10 area, frame 2 starts at pixel 400, and its row length is the box width,
    // not 20.
    gui::hrgn region =
        build_area_regions(strip.pixels + size_t(frame) * size_t(area), box.width, box.width, box.height);
    // The region was built from the box's own corner; the shift puts it back where the box lies in
    // the frame.
    if (region) gui::offset_rgn(region, box.x, box.y);
    return region;
}

}  // namespace

disp_activearea::~disp_activearea()
{
    if (fading) end_fade();
    // end_fade replays the pointer and may start a new fade, so the timer is cancelled again here,
    // before the bitmap and regions that a tick could use are gone.
    cl::cancel_timer(&fade_job, true);
    bitmap_cache::release(bitmap);
    for (gui::hrgn region : {normal_region, hover_region, latched_region})
        if (region) gui::delete_object(region);
}

void disp_activearea::read_params(skin_section& reader)
{
    disp_element::read_params(reader);
    reader.get_rect(u"rect", r, true);
    // Pixels per frame, used as the distance between frames in the strip, so it must be set before
    // the regions are built.
    area = r.width() * r.height();
    std::u16string file = reader.get_string(u"bitmap");
    cl::trim_w(file);
    if (!file.empty()) {
        uint32_t count = 0;
        bitmap = load_frame_strip(reader, file, params, r, u"Unable to load bitmap for active area", count);
        frames = int32_t(count);
        const int32_t regions = reader.get_int(u"regions", 1);
        // With regions=2 and three frames, hover comes from frame 2 and normal from frame 0, while
        // latched stays null and borrows the normal region.
        if (regions >= 1) hover_region = frame_region(*bitmap, frames < 3 ? 0 : 2, area);
        if (regions >= 2) normal_region = frame_region(*bitmap, 0, area);
        if (regions >= 3) latched_region = frame_region(*bitmap, frames < 4 ? 0 : 3, area);
    }
    const uint32_t alpha = params.effective_alpha();
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295 and fails like
    // 256 does.
    blend_in = uint32_t(reader.get_int(u"blend_in", 0));
    if (blend_in >= 256) throw skin_error(&reader, u"blend_in not in range [0-255]");
    blend_out = uint32_t(reader.get_int(u"blend_out", int32_t(alpha)));
    if (blend_out >= 256) throw skin_error(&reader, u"blend_out not in range [0-255]");
    blend_time = reader.get_int(u"blend_time", 0);
    // A fade that starts at the final alpha has nothing to ramp.
    if (blend_in == alpha) blend_time = 0;
    mouse_over_action = reader.get_int(u"mouse_over_action", 0) != 0;
    fading = false;
    // These look reversed because set_state swaps them: the first fade then starts with the
    // incoming frame at blend_in and the outgoing one at blend_out.
    incoming_alpha = int32_t(blend_out);
    outgoing_alpha = int32_t(blend_in);
    state = previous_state = area_normal;
    // Needs the rect and the regions, so it comes after both are read.
    choose_press_point();
    invalidate();
}

// A display key moves the pointer onto the area in its normal state, then
// presses and releases it in the pressed state, where the hover region
// decides. A shaped button leaves its corners transparent and a press
// there would miss: the key presses the rect's centre when both regions
// answer there, else the topmost, then leftmost, corner of a piece both
// regions share, else of a piece of the hover region.
void disp_activearea::choose_press_point()
{
    // Region pieces are few for a picture drawn as a button; a hostile one
    // of many small pieces is searched only so far.
    constexpr size_t searched = 256;
    const gui::hrgn moved_region = region_of(area_normal), pressed_region = region_of(area_pressed);
    const int32_t w = r.width(), h = r.height();
    // A missing region is the whole rect.
    auto pieces = [&](gui::hrgn region) {
        if (!region) return std::vector<gui::region_rect>{{0, 0, w, h}};
        std::vector<gui::region_rect> rects = gui::region_rects(region);
        // This order makes the cut below keep the topmost pieces and makes front() the topmost,
        // then leftmost, one.
        std::sort(rects.begin(), rects.end(), [](const gui::region_rect& a, const gui::region_rect& b) {
            return a.top != b.top ? a.top < b.top : a.left < b.left;
        });
        // Bounds the pair search below to 256 × 256 = 65536 steps.
        if (rects.size() > searched) rects.resize(searched);
        return rects;
    };
    const std::vector<gui::region_rect> moved = pieces(moved_region), pressed = pieces(pressed_region);
    auto inside = [](const std::vector<gui::region_rect>& rects, int32_t x, int32_t y) {
        return std::any_of(rects.begin(), rects.end(), [&](const gui::region_rect& c) {
            return x >= c.left && x < c.right && y >= c.top && y < c.bottom;
        });
    };
    press_x = press_y = 0;
    if (inside(moved, w / 2, h / 2) && inside(pressed, w / 2, h / 2)) {
        press_x = w / 2;
        press_y = h / 2;
        return;
    }
    if (pressed.empty()) return;
    bool found = false;
    for (const gui::region_rect& p : pressed)
        for (const gui::region_rect& m : moved) {
            // Two overlapping pieces share a rectangle whose corner is the larger left and the
            // larger top: (0,0)-(10,4) and (6,2)-(20,8) give (6,2). Pieces that only touch share
            // no pixel and are skipped.
            const int32_t x = std::max(p.left, m.left), y = std::max(p.top, m.top);
            if (x >= std::min(p.right, m.right) || y >= std::min(p.bottom, m.bottom)) continue;
            if (!found || y < press_y || (y == press_y && x < press_x)) {
                press_x = x;
                press_y = y;
                found = true;
            }
        }
    if (found) return;
    press_x = pressed.front().left;
    press_y = pressed.front().top;
}

void disp_activearea::press_point(int32_t& x, int32_t& y) const
{
    x = r.left + press_x;
    y = r.top + press_y;
}

void disp_activearea::invalidate()
{
    invalidate_rect();
}

bool disp_activearea::toggle()
{
    on = !on;
    invalidate();
    return on;
}

// Setting the current state again does nothing, so repeated mouse moves neither repaint nor
// restart a fade.
void disp_activearea::set_state(int32_t n)
{
    const int32_t old = state;
    if (n == old) return;
    previous_state = old;
    state = n;
    // Only normal to hover, hover to normal and latched to normal fade; a press shows at once.
    const bool fades = (old == area_normal && n == area_hover) || (old == area_hover && n == area_normal) ||
                       (old == area_latched && n == area_normal);
    if (!fades || blend_time < 1) {
        invalidate();
        return;
    }
    // The alphas swap roles, so a fade reversed halfway goes on from
    // where it stood.
    const int32_t effective = params.effective_alpha();
    // Both values are saved first, as the next two lines overwrite them. Reversing at incoming 100
    // and outgoing 155 goes on with outgoing 100 and incoming 155.
    const int32_t was_incoming = incoming_alpha, was_outgoing = outgoing_alpha;
    outgoing_alpha = std::max(was_incoming, 0);
    incoming_alpha = std::min(was_outgoing, effective);
    // At least one unit per tick: a smaller step would never end the fade.
    alpha_step = std::max((effective - int32_t(blend_in)) / std::max(blend_time / 25, 1), 1);
    fading = true;
    if (window && window->destroying) return;
    cl::add_timer(&cl::fast_timer, &fade_job, [this] { fade_tick(); }, fade_period_ms, 0);
}

void disp_activearea::fade_tick()
{
    // Read once, so both alphas move by the same amount even if set_state changes the step
    // meanwhile.
    const int32_t step = alpha_step;
    outgoing_alpha = std::max(outgoing_alpha - step, 0);
    incoming_alpha = incoming_alpha + step;
    // The incoming alpha alone decides the end. With alpha 255, blend_in 0 and blend_time 250 the
    // step is 25, and the eleventh tick reaches 275 and stops.
    if (incoming_alpha >= int32_t(params.effective_alpha()))
        end_fade();
    else
        invalidate();
}

void disp_activearea::end_fade()
{
    // Must precede the replay below, which can start a new fade on the same handle; cancelling
    // later would stop that one.
    cl::cancel_timer(&fade_job, true);
    fading = false;
    invalidate();
    if (!window || window->off_screen || window->icon_mode || window->destroying) return;
    // The pointer may have moved while the area faded: it sees it again.
    gui::point p{-1, -1};
    // If the pointer is not tracked or cannot be located, (-1,-1) stands for a pointer outside,
    // which returns an unlatched area to normal.
    if (!window->hover_tracking || !gui::get_cursor_pos(&p) || !gui::screen_to_client(window->hwnd, &p))
        p = gui::point{-1, -1};
    // With mouse_over_action, a pointer still on the area when the fade ends counts as a click and
    // runs on_click.
    on_mouse(p.x, p.y, mouse_over_action ? mouse_click : mouse_move);
}

// Pressed and hover share the hover region. Latched falls back to normal, then hover. The handle
// stays owned by the area.
gui::hrgn disp_activearea::region_of(int32_t s) const
{
    switch (s) {
    case area_latched: return latched_region ? latched_region : normal_region ? normal_region : hover_region;
    case area_normal: return normal_region ? normal_region : hover_region;
    default: return hover_region;
    }
}

bool disp_activearea::hits(int32_t x, int32_t y) const
{
    if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) return false;
    const gui::hrgn region = region_of(state);
    // Regions are relative to the rect's corner, so the point is shifted before the test.
    return !region || gui::pt_in_region(region, x - r.left, y - r.top);
}

bool disp_activearea::on_mouse(int32_t x, int32_t y, int32_t kind)
{
    if (!on) return false;
    if (!hits(x, y)) {
        // A latched area keeps its state when the pointer leaves; other states drop to normal.
        if (state != area_latched) set_state(area_normal);
        return false;
    }
    if (kind == mouse_click) {
        // A click on a latched area only moves it to hover, without the action.
        if (state != area_latched) on_click();
        set_state(area_hover);
    } else if (kind == mouse_down) {
        set_state(area_pressed);
    } else if (kind == mouse_move) {
        // Only normal turns to hover, so moving within a pressed or latched area leaves that state
        // alone.
        if (state == area_normal) set_state(area_hover);
    }
    return true;
}

void disp_activearea::paint(canvas& target, const rect& clip)
{
    if (!on || !bitmap) return;
    const uint32_t f = frame_of(state);
    if (!fading) {
        draw_frame(target, *bitmap, f, r, params, clip);
        return;
    }
    draw_params faded = params;
    // The clamp matters because alphas overshoot: 275 left by one fade becomes the next one's
    // outgoing alpha and would wrap to 19 in a byte.
    faded.alpha = uint8_t(std::clamp<int32_t>(outgoing_alpha, 0, 255));
    draw_frame(target, *bitmap, frame_of(previous_state), r, faded, clip);
    faded.alpha = uint8_t(std::clamp<int32_t>(incoming_alpha, 0, 255));
    draw_frame(target, *bitmap, f, r, faded, clip);
}

void disp_activate::read_params(skin_section& reader)
{
    disp_element::read_params(reader);
    targets = reader.get_string(u"target");
    cl::trim_w(targets);
    min = reader.get_int(u"min", -2147483647);
    max = reader.get_int(u"max", 2147483647);
    catch_mouse = reader.get_int(u"catch_mouse", 0);
    if (max < min) throw skin_error(&reader, u"min > max");
    // A section without targets is still useful as a mouse blocker, see blocks_mouse.
    if (targets.empty() && catch_mouse == 0) throw skin_error(&reader, u"Missing target to activate");
    // Marks that no value has arrived; it lies just below the default min.
    last_value = INT_MIN;
    active = false;
}

void disp_activate::set_value(int32_t v)
{
    // The filter is on the value, not the range: with 10 to 20, going from 12 to 15 sends the
    // enable action again.
    if (v == last_value) return;
    last_value = v;
    active = min <= v && v <= max;
    if (window) window->do_element_action(targets, false, active ? action_enable : action_disable, 0);
}

void disp_fader::read_params(skin_section& reader)
{
    // The common element keys are not read here, so the window has to be set directly.
    window = reader.window;
    blend_time = uint32_t(reader.get_int(u"blend_time", 1000));
    min = reader.get_int(u"min", 0);
    max = reader.get_int(u"max", 0);
    invert = reader.get_int(u"invert", 0) != 0;
    min_alpha = reader.get_int(u"min_alpha", 0);
    max_alpha = reader.get_int(u"max_alpha", 255);
    // The default lies one below the lowest target, so the first set_value always finds a
    // difference and writes an alpha to the targets.
    const int32_t start_alpha = reader.get_int(u"start_alpha", min_alpha - 1);
    targets = reader.get_string(u"target");
    cl::trim_w(targets);
    if (max < min) throw skin_error(&reader, u"max must be >= min");
    last_value = int32_t(int64_t(min) - 1);
    if (uint32_t(min_alpha) > 255) throw skin_error(&reader, u"min_alpha must be within [0..255]");
    if (uint32_t(max_alpha) > 255) throw skin_error(&reader, u"max_alpha must be within [0..255]");
    if (max_alpha < min_alpha) throw skin_error(&reader, u"max_alpha must be >= min_alpha");
    current_alpha = start_alpha;
    if (targets.empty()) throw skin_error(&reader, u"missing target");
    alpha_range = max_alpha - min_alpha;
    // A window without a value period (-1) reads as a very long one; a
    // period of 0 would divide by zero and counts as 1 ms.
    const uint32_t period = window ? uint32_t(window->refresh_period) : uint32_t(-1);
    // One pass is one set_value call. A blend_time of 1000 with a period of 50 gives 20 passes,
    // and an alpha range of 255 then steps by 12.
    const uint32_t passes = std::max<uint32_t>(blend_time / std::max<uint32_t>(period, 1), 1);
    alpha_step = std::max(alpha_range / int32_t(std::min<uint32_t>(passes, INT32_MAX)), 1);
    // Equal min and max would otherwise divide by zero in set_value.
    value_range = max != min ? max - min : 1;
}

void disp_fader::set_value(int32_t v)
{
    if (v != last_value) {
        last_value = v;
        // Maps the value linearly onto the alpha range: with 0 to 100 onto 0 to 255, 50 gives 127.
        // The 64-bit product cannot overflow, and the clamp handles values outside min and max.
        const int64_t t = min_alpha + (int64_t(v) - min) * alpha_range / value_range;
        target_alpha = int32_t(std::clamp<int64_t>(t, min_alpha, max_alpha));
    }
    // Reached for unchanged values too: the fade advances one step per call, so it needs repeated
    // calls to finish.
    if (current_alpha == target_alpha) return;
    if (current_alpha < target_alpha)
        current_alpha = std::min(current_alpha + alpha_step, target_alpha);
    else
        current_alpha = std::max(current_alpha - alpha_step, target_alpha);
    if (!window) return;
    const uint8_t alpha = uint8_t(invert ? 255 - current_alpha : current_alpha);
    for_each_name(targets, [&](const std::u16string& name) {
        if (value_binding* b = window->find_element(name)) {
            b->element->params.alpha = alpha;
            b->element->invalidate();
        }
    });
}

void disp_delta::read_params(skin_section& reader)
{
    window = reader.window;
    updatetime = uint32_t(reader.get_int(u"updatetime", 1000));
    current = previous = reader.get_int(u"start", 0);
    invert = uint32_t(reader.get_int(u"invert", 0));
    std::u16string disp = reader.get_string(u"disp");
    cl::trim_w(disp);
    if (disp.empty()) throw skin_error(&reader, u"need disp section for DELTA method");
    // A delta's inner section may be a delta again; a chain that comes back
    // to itself would never end.
    static thread_local int32_t depth = 0;
    inner = create_inner_element(reader, disp, depth, max_delta_nesting, u"DELTA disp sections nested too deeply");
}

void disp_delta::set_value(int32_t v)
{
    // Passes on the difference between the last two samples, before v is considered: samples 100
    // then 130 show 30, or -30 inverted. Unsigned subtraction wraps where signed would overflow.
    if (inner) inner->set_value(int32_t(invert ? uint32_t(previous) - uint32_t(current)
                                               : uint32_t(current) - uint32_t(previous)));
    const uint32_t tick = update_tick.load();
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: from
    // 0xFFFFFF00 to 0x100 is 512.
    if (tick - last_sample >= updatetime) {
        previous = current;
        current = v;
        last_sample = tick;
    }
}

void disp_delta::paint(canvas& target, const rect& clip)
{
    if (inner) inner->paint(target, clip);
}

void disp_delta::restart_timing()
{
    last_sample = win::get_tick_count();
}

}  // namespace skin
