// skin_window_desk.cpp: a skin window on the desktop among other programs:
// opening and closing on request, gliding to a new place in 20 ms steps,
// click-through and the automatic mode's hover test.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/timer/global_timers.h"
#include "dll/skin/skin_window.h"
#include "platform/gui/window_system.h"

namespace skin {

namespace {

// Moves a skin window smoothly and lets the mouse pass through it. glide_to prepares one
// glide_axis per direction and starts a repeating job; each glide_step advances both axes and
// moves the window until both stand on their targets, then the job cancels itself. Separately,
// set_click_through sets the starting state, and in automatic mode hover_alpha counts calls with
// the mouse over or off the skin before it flips style and opacity. transparent, hover_count and
// params.percent carry that state between calls.
constexpr uint32_t glide_period = 20;   // ms
constexpr int32_t gwl_exstyle = -20;
constexpr uint32_t dimmed_percent = 75;

void start_axis(glide_axis& a, int32_t from, int32_t to)
{
    a = glide_axis{};
    a.start = from;
    a.target = to;
    a.position = float(from);
    a.direction = from < to ? 1.0f : -1.0f;
    // Peak speed, in pixels per step, grows with the distance, so long and short glides take about
    // equally long: 640 pixels give 320 * 20 / 106.67 = 60. The floor of 0.5 keeps a one-pixel
    // move, whose halved distance is 0, from standing still.
    a.max_velocity = std::max(0.5f, float(std::abs(to - from) / 2) * 20.0f / 106.666664f);
}

void step_axis(glide_axis& a)
{
    if (int32_t(a.position) == a.target) {
        a.position = float(a.target);
        return;
    }
    const float accel = std::max(0.5f, a.max_velocity * 3.0f * a.step / a.duration);
    // Braking starts once the distance left is no more than accel_distance, the way covered while
    // speeding up, so the slowdown mirrors the start.
    if (std::fabs(a.position - float(a.start)) >= std::fabs(float(a.target - a.start)) - a.accel_distance) {
        a.velocity -= accel;
        a.accel_distance -= a.velocity;
    } else if (a.velocity < a.max_velocity) {
        a.velocity += accel;
        a.accel_distance += a.velocity;
        if (a.velocity > a.max_velocity) {
            // This step travels only at the capped speed, so the surplus comes off again: 64
            // against a peak of 60 takes back 4.
            a.accel_distance -= a.velocity - a.max_velocity;
            a.velocity = a.max_velocity;
        }
    }
    a.position += a.direction * a.velocity;
    const bool passed = a.direction > 0 ? a.position > float(a.target) : a.position < float(a.target);
    // Braking can end short of the target or beyond it; the snap lets at_target compare floats
    // exactly.
    if (a.velocity <= 0 || passed) a.position = float(a.target);
}

bool at_target(const glide_axis& a) { return a.position == float(a.target); }

}  // namespace

void skin_window::open(bool show, bool automatic)
{
    set_visible(show, automatic, false);
}

void skin_window::glide_to(int32_t x, int32_t y)
{
    if (x == area.left && y == area.top) return;
    stop_glide();
    start_axis(glide_x, area.left, x);
    start_axis(glide_y, area.top, y);
    if (!destroying) cl::add_timer(&cl::fast_timer, &glide_job, [this] { glide_step(); }, glide_period, 0);
}

void skin_window::glide_step()
{
    step_axis(glide_x);
    step_axis(glide_y);
    if (at_target(glide_x) && at_target(glide_y)) {
        // From the job itself the cancel does not wait for it.
        cl::cancel_timer(&glide_job, false);
        move_to(glide_x.target, glide_y.target);
        return;
    }
    move_to(int32_t(glide_x.position), int32_t(glide_y.position));
}

void skin_window::stop_glide()
{
    // Waits for a running step, so glide_to can refill the axes without a step writing them too.
    cl::cancel_timer(&glide_job, true);
}

namespace {

void set_transparent_style(gui::hwnd window, bool on)
{
    if (!window) return;
    const intptr_t style = gui::get_window_long_ptr_w(window, gwl_exstyle);
    const intptr_t wanted = on ? style | intptr_t(gui::ws_ex_transparent) : style & ~intptr_t(gui::ws_ex_transparent);
    if (wanted != style) gui::set_window_long_ptr_w(window, gwl_exstyle, wanted);
}

}  // namespace

void skin_window::set_click_through(bool on)
{
    click_through_on = on;
    click_through = on;
    hover_count = 0;
    transparent = on;
    set_transparent_style(hwnd, on);
    // Plain click-through keeps the opacity the automatic mode left.
    if (on && helper->click_through_setting() == 2) params.percent = dimmed_percent;
    if (!on) params.percent = 100;
    if (hwnd) gui::invalidate_rect(hwnd, nullptr, false);
}

void skin_window::hover_alpha(gui::point p)
{
    if (helper->click_through_setting() != 2 || icon_key || icon_mode) return;
    bool over = false;
    if (is_visible() && gui::point_in_rect(area, p)) {
        const int32_t x = p.x - area.left, y = p.y - area.top;
        std::lock_guard<std::recursive_mutex> guard(window_lock);
        if (composition.pixels && x < composition.width && y < composition.height)
            over = (composition.pixels[size_t(y) * size_t(composition.width) + size_t(x)] >> 24) != 0;
    }
    const int32_t ticks = helper->click_through_ticks();
    bool changed = false;
    if (over) {
        // With ticks at 3, the third call over the skin makes it solid, and three calls off it
        // bring the count back to 0 and make it click-through again. A shorter visit or exit only
        // shifts the count.
        if (++hover_count < ticks) return;
        hover_count = ticks;
        if (transparent) {
            transparent = false;
            params.percent = 100;
            changed = true;
        }
    } else {
        if (--hover_count > 0) return;
        hover_count = 0;
        if (!transparent) {
            transparent = true;
            params.percent = dimmed_percent;
            changed = true;
        }
    }
    if (!changed) return;
    set_transparent_style(hwnd, transparent);
    if (hwnd) gui::invalidate_rect(hwnd, nullptr, false);
}

}  // namespace skin
