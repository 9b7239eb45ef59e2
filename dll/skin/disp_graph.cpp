// disp_graph.cpp: the history graph's keys, its points and averages, the
// scale that follows the data, and the line or point painting.
#include "dll/skin/disp_graph.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/strutil/edit.h"
#include "common/text/int_text.h"
#include "common/text/number_scan.h"
#include "dll/skin/element_factory.h"
#include "dll/skin/skin_error.h"
#include "platform/win32/sync/time.h"

namespace skin {

namespace {

// A graph's points may be graphs again; a section that names itself, or a
// deeper chain, would make elements without end.
constexpr int32_t max_graph_nesting = 2;

// Comma-separated integers: runs of commas one separator, items trimmed,
// empty items skipped.
std::vector<int32_t> read_steps(const std::u16string& value)
{
    std::vector<int32_t> steps;
    size_t at = 0;
    // The bound includes the size itself, which lets an empty tail after a final comma pass as an
    // empty item. The last item sets at to size + 1, and that ends the loop.
    while (at <= value.size()) {
        size_t end = value.find(u',', at);
        if (end == std::u16string::npos) end = value.size();
        std::u16string item = value.substr(at, end - at);
        cl::trim_w(item);
        if (!item.empty()) steps.push_back(cl::str_to_int(item, false));
        at = end + 1;
    }
    return steps;
}

}  // namespace

// A 100x50 rect has a diagonal of about 111.8, rounded up to 112, which gives 226. The result is
// at least 2, so capping a positive line_size with it cannot switch line mode off.
int32_t disp_graph::widest_line(const rect& area)
{
    const double diagonal = std::hypot(double(area.width()), double(area.height()));
    return int32_t(std::ceil(diagonal)) * 2 + 2;
}

std::unique_ptr<disp_element> disp_graph::make_embedded(skin_section& reader, const std::u16string& section)
{
    // One counter serves all graphs read on the same thread: an embedded graph comes through here
    // again while the outer one is still being read, and a counter in each object would not see
    // that.
    static thread_local int32_t depth = 0;
    return create_inner_element(reader, section, depth, max_graph_nesting, u"History sections nested too deeply");
}

// Sets up one of two forms. A positive line_size gives the pen a width, which is what line_mode
// tests; otherwise the width stays 0 and one element is made for every point.
void disp_graph::read_params(skin_section& reader)
{
    disp_element::read_params(reader);
    updatetime = uint32_t(reader.get_int(u"updatetime", 1));
    if (updatetime == 0) throw skin_error(&reader, u"Invalid updatetime");
    updateinterval = uint32_t(reader.get_int(u"updateinterval", 1));
    inactivevalue = reader.get_int(u"inactivevalue", 0);
    // The sign carries the direction: -20 means 20 points with the newest on the left. Held in 64
    // bits so that the smallest int can be negated.
    const int64_t size = reader.get_int(u"historysize", 1);
    if (size == 0) throw skin_error(&reader, u"History must be at least 1");
    reversed = size < 0;
    points_count = uint32_t(std::min<int64_t>(size < 0 ? -size : size, max_history_points));
    max = reader.get_int(u"max", 0);
    maxadjusttime = uint32_t(reader.get_int(u"maxadjusttime", 0));
    minmax = reader.get_int(u"minmax", 0);
    if (max < minmax) throw skin_error(&reader, u"Max must be at least minmax");
    maxsteps = read_steps(reader.get_string(u"maxsteps"));
    // step_for returns the first step that is large enough, which is the smallest one only when
    // the list ascends.
    for (size_t i = 1; i < maxsteps.size(); ++i)
        if (maxsteps[i] <= maxsteps[i - 1]) throw skin_error(&reader, u"Maxstep values must be in ascending order");
    if (!maxsteps.empty()) step_index = step_for(minmax);

    for (int32_t n = 1; n <= 2; ++n) {
        std::u16string name = reader.get_string(n == 1 ? u"maxdisp1" : u"maxdisp2");
        cl::trim_w(name);
        if (name.empty()) continue;
        // A leading minus is not part of the section name; it asks for the scale display to be
        // painted beneath the graph.
        const bool below = name[0] == u'-';
        if (below) name.erase(0, 1);
        (n == 1 ? scale1_below : scale2_below) = below;
        (n == 1 ? scale_element1 : scale_element2) = make_embedded(reader, name);
    }

    const int32_t line_size = reader.get_int(u"line_size", 0);
    if (line_size > 0) {
        // The rect has to be known before the pen, whose width is limited by it, and before the
        // canvas made from it below.
        reader.get_rect(u"rect", r, true);
        uint8_t red = 0, green = 0, blue = 0;
        reader.get_color(u"line_color", red, green, blue);   // black when missing
        pen.color = 0xFF000000u | uint32_t(red) << 16 | uint32_t(green) << 8 | blue;
        pen.end_cap = reader.get_int(u"line_cap", gui::line_cap_round);
        pen.line_join = gui::line_join_round;
        pen.width = float(std::min(line_size, widest_line(r)));
        zero_blank = reader.get_int(u"zero_blank", 0) != 0;
    } else {
        for (uint32_t i = 1; i <= points_count; ++i) {
            // The keys count from 1 and the history from 0, so hdisp1 shows the oldest point.
            std::u16string name = reader.get_string(u"hdisp" + cl::to_wstring_uint(i));
            cl::trim_w(name);
            if (name.empty()) throw skin_error(&reader, u"Missing name for hdisp section");
            point_elements.push_back(make_embedded(reader, name));
        }
    }

    if (line_mode()) {
        if (line.create_dib(r.width(), r.height())) line.attach_dc();
        line.has_alpha = true;
        const int32_t w = r.width();
        points.assign(points_count, gui::point{});
        // The x positions are fixed here, and drawing later changes only y. Five points in a width
        // of 100 lie at 0, 25, 50, 75 and 100; the last is set to the full width directly, and
        // reversed mirrors them all.
        for (uint32_t i = 0; i < points_count; ++i) {
            int32_t x = w;
            if (points_count > 1 && i + 1 < points_count)
                x = int32_t(double(i) * double(w) / double(points_count - 1));
            points[i].x = reversed ? w - x : x;
        }
    }
    scale = max;
    sum = 0;
    samples = 0;
    // Starting at the full interval makes the first point take an average and not inactivevalue.
    interval_counter = updateinterval;
    history.assign(points_count, 0);
}

int32_t disp_graph::step_for(int32_t v) const
{
    for (size_t i = 0; i < maxsteps.size(); ++i)
        if (maxsteps[i] >= v) return int32_t(i);
    // Above the last step the last one is used: with steps 10, 50 and 100, 30 gives index 1 and
    // 500 gives index 2. An empty list would give -1, so callers test for that before using the
    // result as an index.
    return int32_t(maxsteps.size()) - 1;
}

// With h 50 and d 200, a value of 100 gives l = 25 and row 25, the full 200 gives row 0, and 1
// gives l = 0 and so the bottom row, 49. The caller must not pass d as 0.
int32_t disp_graph::row_of(int32_t value, int32_t h, int32_t d)
{
    // Unsigned 64-bit: a negative value counts as very large and lands on
    // the bottom row, as values above the scale and 0 do.
    const uint64_t l = uint64_t(int64_t(h)) * uint64_t(int64_t(value)) / uint64_t(int64_t(d));
    return l >= 1 && l <= uint64_t(h) ? h - int32_t(l) : h - 1;
}

// Each call adds to the running sum, but a point is stored only once updatetime has passed. The
// scale and the displays are served on every call, so a scale that is waiting to fall can do so
// between points.
void disp_graph::set_value(int32_t v)
{
    sum += v;
    ++samples;
    const uint32_t tick = update_tick.load();
    if (tick - last_point_time >= updatetime) {
        last_point_time = tick;
        std::move(history.begin() + 1, history.end(), history.begin());
        // With updateinterval 3 the points run average, inactive, inactive, average. The sum is
        // cleared after each point, so values that arrive before an inactive point are dropped. A
        // graph of one point is exempt, as it would otherwise show inactivevalue most of the time.
        if (interval_counter == updateinterval || points_count == 1) {
            history.back() = samples ? int32_t(sum / samples) : 0;
            interval_counter = 1;
        } else {
            history.back() = inactivevalue;
            ++interval_counter;
        }
        sum = 0;
        samples = 0;
    }
    if (maxadjusttime != 0) adjust_scale();
    // With steps the scale shown comes from step_index, so that index must be changed together
    // with scale.
    const int32_t s = maxsteps.empty() ? scale : maxsteps[size_t(step_index)];
    for (disp_element* e : {scale_element1.get(), scale_element2.get()})
        if (e) e->set_value(s);
    if (!line_mode()) {
        // Elements get their value on every call, not only when a point is added: an embedded
        // slider, for one, needs repeated calls to reach its target.
        for (size_t i = 0; i < point_elements.size(); ++i) point_elements[i]->set_value(history[i]);
        return;
    }
    draw_line_mode(s);
}

void disp_graph::draw_line_mode(int32_t s)
{
    if (!line.pixels) return;
    // The canvas shows these points at this scale already: nothing to draw
    // or to repaint. A status window gives its values 25 times a second,
    // while a point is added a few times a second at most, and on an idle
    // line not even the scale moves: drawn again each time, the whole
    // window was composed and put on the screen 25 times a second.
    if (!drawn_history.empty() && s == drawn_scale && history == drawn_history) return;
    drawn_history = history;
    drawn_scale = s;
    std::memset(line.pixels, 0, line.pixel_count() * 4);
    if (!line.graphics) return;
    // The memset wrote to the pixels behind cairo's back, so cairo has to be told before it draws
    // on them again.
    cairo_surface_mark_dirty(cairo_get_target(line.graphics->context()));
    const int32_t h = r.height();
    // A scale of 0 is possible, since max defaults to 0, and row_of divides by this.
    const int32_t d = s == 0 ? 1 : s;
    for (uint32_t i = 0; i < points_count; ++i) points[i].y = row_of(history[i], h, d);
    gui::graphics& g = *line.graphics;
    if (points_count == 1) {
        // A single point has no neighbour to join, so it becomes a level line across the whole
        // rect.
        if (!(history[0] == 0 && zero_blank)) {
            const gui::point across[] = {{0, points[0].y}, {r.width(), points[0].y}};
            gui::draw_lines(g, pen, across, 2);
        }
    } else if (!zero_blank) {
        gui::draw_lines(g, pen, points.data(), int32_t(points_count));
    } else {
        // Each run of non-zero points, with the zero point before and after
        // it where there is one.
        for (uint32_t i = 0; i < points_count;) {
            if (history[i] == 0) {
                ++i;
                continue;
            }
            uint32_t end = i;
            while (end < points_count && history[end] != 0) ++end;
            // For a history of 0, 0, 5, 7, 0, 0 the run covers 2 and 3, and the line goes from
            // point 1 to point 4, so it rises from the bottom row and returns to it.
            const uint32_t first = i > 0 ? i - 1 : i;
            const uint32_t last = end < points_count ? end : end - 1;
            if (last > first) gui::draw_lines(g, pen, points.data() + first, int32_t(last - first + 1));
            i = end;
        }
    }
    invalidate_rect();
}

void disp_graph::adjust_scale()
{
    const uint32_t tick = update_tick.load();
    const int32_t newest = history.back();
    // A rise does not wait, since the newest point would otherwise lie above the scale.
    if (scale < newest) {
        if (maxsteps.empty()) {
            apply_scale(newest);
        } else {
            step_index = step_for(newest);
            apply_scale(maxsteps[size_t(step_index)]);
        }
        return;
    }
    // Starting from minmax keeps the scale from falling below it, even when the whole history is
    // 0.
    int32_t m = minmax;
    for (int32_t p : history) m = std::max(m, p);
    const int32_t target_index = maxsteps.empty() ? 0 : step_for(m);
    const int32_t target = maxsteps.empty() ? m : maxsteps[size_t(target_index)];
    if (target >= scale) {
        // Restarting the clock whenever the scale is still needed means that it falls only after
        // maxadjusttime has passed without such a need.
        last_scale_check = tick;   // the scale fits
        return;
    }
    if (tick - last_scale_check < maxadjusttime) return;
    if (!maxsteps.empty()) step_index = target_index;
    apply_scale(target);
}

// The point elements are told the new maximum so that they can map their values again; a line
// graph has none and picks up the change when it is next drawn. The clock restarts too, so a
// further fall waits the full time again.
void disp_graph::apply_scale(int32_t new_scale)
{
    scale = new_scale;
    for (auto& e : point_elements) e->step(new_scale);
    last_scale_check = update_tick.load();
}

void disp_graph::paint(canvas& target, const rect& clip)
{
    if (!on) return;
    if (scale_element1 && scale1_below) scale_element1->paint(target, clip);
    if (scale_element2 && scale2_below) scale_element2->paint(target, clip);
    if (line_mode()) {
        if (line.pixels)
            target.draw_clipped(r.left, r.top, line.width, line.height, line, 0, line.width, params, clip);
    } else if (reversed) {
        // The order matters where elements overlap, as later ones cover earlier ones. Reversed,
        // the oldest point is painted last and ends on top; otherwise the newest does.
        for (auto e = point_elements.rbegin(); e != point_elements.rend(); ++e) (*e)->paint(target, clip);
    } else {
        for (auto& e : point_elements) e->paint(target, clip);
    }
    if (scale_element1 && !scale1_below) scale_element1->paint(target, clip);
    if (scale_element2 && !scale2_below) scale_element2->paint(target, clip);
}

// The embedded elements flip a state of their own and are not given one, so they match the graph
// only as long as nothing else toggles them separately.
bool disp_graph::toggle()
{
    on = !on;
    for (auto& e : point_elements) e->toggle();
    if (scale_element1) scale_element1->toggle();
    if (scale_element2) scale_element2->toggle();
    return on;
}

void disp_graph::invalidate()
{
    // With point elements the graph reads no rect of its own, and repainting is left to the
    // elements.
    if (line_mode()) invalidate_rect();
}

void disp_graph::restart_timing()
{
    // Restarts the wait for the next point and the wait before the scale may fall.
    last_point_time = last_scale_check = win::get_tick_count();
}

}  // namespace skin
