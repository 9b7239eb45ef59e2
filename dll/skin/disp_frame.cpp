// disp_frame.cpp: reading, value mapping and painting of the frame family.
#include "dll/skin/disp_frame.h"

#include <cairo.h>

#include <algorithm>
#include <cstdlib>

#include "common/strutil/edit.h"
#include "dll/skin/bitmap_cache.h"
#include "dll/skin/canvas.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "platform/gui/graphics.h"
#include "platform/win32/sync/time.h"

namespace skin {

namespace {

// Handed to set_smoothing_mode before a bar is painted, so that its rectangle edges stay hard
// instead of being blended into neighbouring pixels.
constexpr int32_t smoothing_none = 3;

// Splits a 0xAARRGGBB value into the 0 to 1 channels cairo expects. The colour must be straight,
// not premultiplied, because cairo applies the alpha itself: 0x80FF0000 becomes red 1.0 with alpha
// 128/255, about one half.
void set_source(cairo_t* cr, uint32_t argb)
{
    cairo_set_source_rgba(cr, double(argb >> 16 & 0xFF) / 255.0, double(argb >> 8 & 0xFF) / 255.0,
                          double(argb & 0xFF) / 255.0, double(argb >> 24) / 255.0);
}

}  // namespace

// The frame count is derived from the sizes alone: whichever side of the strip exceeds the rect is
// divided by the rect's side, height tried first. A 20x60 strip in a 20x20 rect has 3 frames, and
// a 100x20 strip has 5. On success the caller holds the strip and must give it back through
// bitmap_cache::release.
const canvas* load_frame_strip(skin_section& reader, const std::u16string& file, const draw_params& p, const rect& r,
                               const char16_t* load_error, uint32_t& frames)
{
    canvas* strip = nullptr;
    const bool boxes = reader.window ? reader.window->error_boxes : false;
    if (!bitmap_cache::load(strip, file, p, reader.transparent_color, boxes) || !strip)
        throw skin_error(&reader, load_error);
    // Raised to at least 1 so that an empty rect cannot cause a division by zero below; the size
    // checks still use the real rect.
    const int32_t rect_height = std::max(r.height(), 1);
    const int32_t rect_width = std::max(r.width(), 1);
    if (r.height() < strip->height)
        frames = uint32_t(strip->height / rect_height);
    else if (r.width() < strip->width)
        frames = uint32_t(strip->width / rect_width);
    else
        frames = 1;
    // A horizontal strip becomes a column of the same frames.
    strip->strip_to_column(r.height(), int32_t(frames));
    // The sizes are checked after the conversion to a column, so one pair of tests serves both
    // strip layouts. The division catches uneven strips: a column 65 high for a rect 20 high
    // counts 3 frames, and 65 / 3 = 21 is refused.
    const char16_t* mismatch = nullptr;
    if (strip->width != r.width())
        mismatch = u"Bitmap width <-> rectangle width mismatch";
    else if (frames == 0 || strip->height / int32_t(frames) != r.height())
        mismatch = u"Bitmap height/frames <-> rectangle height mismatch";
    if (mismatch) {
        // The caller never receives the pointer when this throws, so the strip has to be released
        // here.
        bitmap_cache::release(strip);
        throw skin_error(&reader, mismatch);
    }
    // Cropping comes last because it relies on frames of exactly the rect's size. It supplies the
    // frame_boxes that draw_frame looks up.
    strip->crop_frames(int32_t(frames), r.width(), r.height());
    return strip;
}

void draw_frame(canvas& target, const canvas& strip, uint32_t frame, const rect& r, const draw_params& p,
                const rect& clip)
{
    // A frame number past the end draws nothing, and neither does a frame whose box is empty.
    if (frame >= strip.frame_boxes.size()) return;
    const frame_box& box = strip.frame_boxes[frame];
    if (box.width == 0) return;
    // Each frame keeps a slot of the full rect size even after cropping, so frame 2 of a 10x20
    // rect starts at pixel 400. Within the slot the rows are box.width apart, which is why that is
    // passed as the stride and not the rect's width.
    const size_t start = size_t(frame) * size_t(r.width()) * size_t(r.height());
    target.draw_clipped(r.left + box.x, r.top + box.y, box.width, box.height, strip, start, box.width, p, clip);
}

// Counterpart of load_frame_strip in read_params: a strip comes from the bitmap cache and goes
// back there instead of being deleted. A bar leaves the pointer null.
disp_frame::~disp_frame()
{
    bitmap_cache::release(bitmap);
}

void disp_frame::read_params(skin_section& reader)
{
    // The base must read first: the alpha it puts into params goes into the bar colour, is the
    // default for outline_alpha and is handed to the strip loader.
    disp_element::read_params(reader);
    reader.get_rect(u"rect", r, true);
    height = r.height();
    width = r.width();
    area = width * height;
    std::u16string file = reader.get_string(u"bitmap");
    cl::trim_w(file);
    if (!file.empty()) {
        bitmap = load_frame_strip(reader, file, params, r, u"Unable to load frame bitmap", total);
    } else {
        bar = true;
        outline_alpha = uint8_t(reader.get_int(u"outline_alpha", params.effective_alpha()));
        uint8_t red, green, blue;
        if (!reader.get_color(u"bar_color", red, green, blue)) throw skin_error(&reader, u"Missing or invalid bar_color");
        bar_color = uint32_t(params.effective_alpha()) << 24 | uint32_t(red) << 16 | uint32_t(green) << 8 | blue;
        bar_direction = uint32_t(reader.get_int(u"bar_direction", 0));
        if (bar_direction > 3)
            throw skin_error(&reader, u"Invalid bar_direction. Use 0, 1, 2, 3 for up, right, left, down");
        // Stays 0 without an outline colour, so that paint fills the bar to its full size.
        outline_width = 0;
        if (reader.get_color(u"outline_color", red, green, blue)) {
            outline_width = std::max(reader.get_int(u"outline_width", 1), 1);
            if (outline_width > width || outline_width > height)
                throw skin_error(&reader, u"Outline_width exceeds rectangle");
            outline = true;
            outline_color = uint32_t(outline_alpha) << 24 | uint32_t(red) << 16 | uint32_t(green) << 8 | blue;
        }
        // For a bar, total is the rect's length in pixels along the bar's direction, so current is
        // a length in pixels where a bitmap has a frame number.
        total = uint32_t(bar_direction == 1 || bar_direction == 3 ? width : height);
        bar_mult = reader.get_int(u"bar_mult", 1);
        bar_div = uint32_t(reader.get_int(u"bar_div", 1));
        if (bar_div == 0) throw skin_error(&reader, u"bar_div 0 not allowed");
    }
    current = 0;
}

// The scaling is done in 64 bits because two 32-bit factors can exceed 32. With bar_mult 50 and
// bar_div 4 a value of 3 gives 150 / 4 = 37. Only a bar reads these two keys, so a bitmap takes
// the value as its frame number. While the element is off, current still follows the value but no
// repaint is asked for.
void disp_frame::set_frame(int32_t value)
{
    int64_t v = value;
    if (bar_mult != 1) v *= bar_mult;
    if (bar_div != 1) v /= int64_t(bar_div);
    const uint32_t shown = uint32_t(std::clamp<int64_t>(v, 0, int64_t(total)));
    if (shown == current) return;
    current = shown;
    if (on) invalidate();
}

void disp_frame::invalidate()
{
    invalidate_rect();
}

void disp_frame::paint(canvas& target, const rect& clip)
{
    if (!on) return;
    if (!bar) {
        // The clamp in set_frame lets current reach total, which is a full bar but one past the
        // last frame of a strip; hence the test.
        if (bitmap && current < total) draw_frame(target, *bitmap, current, r, params, clip);
        return;
    }
    // A bar of length 0 draws nothing at all, not even its outline.
    if (current == 0 || !target.dc) return;
    int32_t x = r.left, y = r.top, w = width, h = height;
    const int32_t length = int32_t(current);
    if (bar_direction == 1 || bar_direction == 3) {
        w = length;
        // Directions 1 and 0 are anchored at the far edge, so the start moves as the bar grows.
        // With left 10, total 100 and length 30 the bar begins at x = 80 and ends at 110.
        if (bar_direction == 1) x = r.left + int32_t(total) - length;
    } else {
        h = length;
        if (bar_direction == 0) y = r.top + int32_t(total) - length;
    }
    gui::graphics* g = gui::graphics::from_hdc(target.dc);
    if (!g) return;
    g->set_smoothing_mode(smoothing_none);
    cairo_t* cr = g->context();
    if (outline) {
        set_source(cr, outline_color);
        cairo_set_line_width(cr, outline_width);
        cairo_rectangle(cr, x, y, w, h);
        cairo_stroke(cr);
    }
    // The fill is inset by the outline on both sides. A bar 10 long with an outline of 2 has 6
    // pixels of fill, and one of 4 or less shows the outline alone.
    const int32_t inner_w = w - 2 * outline_width, inner_h = h - 2 * outline_width;
    if (inner_w > 0 && inner_h > 0) {
        set_source(cr, bar_color);
        cairo_rectangle(cr, x + outline_width, y + outline_width, inner_w, inner_h);
        cairo_fill(cr);
    }
    // Pending drawing must reach the surface before the graphics object is destroyed; from_hdc
    // hands that object to this function, which has to delete it.
    cairo_surface_flush(cairo_get_target(cr));
    delete g;
}

bool disp_frame::toggle()
{
    if (on) {
        on = false;
        invalidate();
        return false;
    }
    on = true;
    int64_t v = current;
    if (bar_mult != 1) v *= bar_mult;
    if (bar_div != 1) v /= int64_t(bar_div);
    current = uint32_t(std::clamp<int64_t>(v, 0, int64_t(total)));
    invalidate();
    return true;
}

// Splits min to max into as many as three spans at break1 and break2, each with its own number of
// frames. A break left at max means that the span above it is not used, so its frame count may
// stay 0. The checks keep the spans in order, give each at least as many values as frames so that
// no frame is skipped, and make the counts add up to total.
void disp_animation::read_params(skin_section& reader)
{
    disp_frame::read_params(reader);
    offset = reader.get_int(u"offset", 0);
    mod = reader.get_int(u"mod", 1);
    div = reader.get_int(u"div", 1);
    min = reader.get_int(u"min", 0);
    max = reader.get_int(u"max", 0);
    frames = reader.get_int(u"frames", bar ? int32_t(total) : 0);
    break1 = reader.get_int(u"break1", max);
    break2 = reader.get_int(u"break2", max);
    frames2 = reader.get_int(u"frames2", 0);
    frames3 = reader.get_int(u"frames3", 0);

    if (div == 0) throw skin_error(&reader, u"Invalid divisor");
    // The typo of the message is what skins and their authors know.
    if (frames == 0 || max < min) throw skin_error(&reader, u"Invalid numer of frames");
    if (!(min <= break1 && break1 <= break2 && break2 <= max))
        throw skin_error(&reader, u"Invalid value for break1 or break2");
    if (break1 != max && frames2 <= 0) throw skin_error(&reader, u"Invalid value for frames2");
    if (break2 != max && frames3 <= 0) throw skin_error(&reader, u"Invalid value for frames3");
    // The values as read are kept because step always rescales from them.
    break1_read = break1;
    break2_read = break2;
    max_read = max;
    if (frames3 != 0 && int64_t(max) + 1 - break2 < frames3)
        throw skin_error(&reader, u"max+1-break2 must be >= frames3");
    if (frames2 != 0 && int64_t(break2) + 1 - break1 < frames2)
        throw skin_error(&reader, u"break2+1-break1 must be >= frames2");
    if (int64_t(break1) + 1 - min < frames)
        throw skin_error(&reader, break1 == max ? u"max+1-min must be >= frames" : u"break1+1-min must be >= frames");
    if (int64_t(frames) + frames2 + frames3 != int64_t(total))
        throw skin_error(&reader, u"Number of frames doesn't match bitmap/bar size");
    last_value = INT_MIN;
}

// Each span is mapped in proportion, and the frames of the lower spans are added. The 1 in the
// divisor keeps the span's top value inside its last frame: with min 0, break1 99 and 10 frames,
// 45 gives 10 * 45 / 100 = 4 and 99 gives 9. Higher spans are tried first, so a value equal to a
// break counts for the span above it when that has frames. A second pass serves values that were
// first moved to a bound.
int32_t disp_animation::value_to_frame(int32_t value) const
{
    int64_t v = value;
    for (int pass = 0; pass < 2; ++pass) {
        if (frames3 != 0 && break2 <= v && v <= max)
            return int32_t(int64_t(frames) + frames2 + int64_t(frames3) * (v - break2) / (int64_t(max) - break2 + 1));
        if (frames2 != 0 && break1 <= v && v <= break2)
            return int32_t(int64_t(frames) + int64_t(frames2) * (v - break1) / (int64_t(break2) - break1 + 1));
        if (min <= v && v <= break1) return int32_t(int64_t(frames) * (v - min) / (int64_t(break1) - min + 1));
        // Outside every range: the nearest bound, ties to the earlier one.
        int64_t best = min;
        for (int64_t candidate : {int64_t(break1), int64_t(break2), int64_t(max)})
            if (std::llabs(candidate - v) < std::llabs(best - v)) best = candidate;
        v = best;
    }
    return 0;
}

void disp_animation::set_value(int32_t v)
{
    if (v == last_value) return;
    last_value = v;
    // The sum is taken in 64 bits so that value plus offset cannot overflow. With offset 0, div 60
    // and mod 60 a value of 3725 gives 62, then 2.
    int64_t f = (int64_t(v) + offset) / div;
    if (mod > 1) f %= mod;
    set_frame(value_to_frame(int32_t(f)));
}

// A new maximum below min is ignored and the present one kept, but the value is still shown again.
void disp_animation::step(int32_t m)
{
    if (m >= min)
        max = m;
    else
        m = max;
    // The span as read has no length here, so rescaling would divide by zero.
    if (max_read == min) {
        break1 = break2 = m;
    } else {
        // Spans of the whole int32 range multiply past 64 bits.
        auto rescale = [&](int32_t b) {
            // Scaling from the values as read keeps rounding errors from adding up over many
            // changes. With min 0, a read maximum of 100 and a break of 80, a new maximum of 50
            // puts the break at 40.
            return int32_t(min + (__int128(b) - min) * (__int128(m) - min) / (__int128(max_read) - min));
        };
        break1 = rescale(break1_read);
        break2 = rescale(break2_read);
    }
    // A changed last value makes the value show again on the new scale.
    const int32_t old = last_value;
    // Subtracted as unsigned because last_value may still be INT_MIN, where a signed subtraction
    // would overflow.
    last_value = int32_t(uint32_t(last_value) - 1);
    set_value(old);
}

void disp_slider::read_params(skin_section& reader)
{
    disp_animation::read_params(reader);
    updatetime = uint32_t(reader.get_int(u"updatetime", 1));
    scale = reader.get_int(u"scale", 1);
    stepsize = reader.get_int(u"stepsize", 1);
    stepsize2 = reader.get_int(u"stepsize2", stepsize);
    stepsize3 = reader.get_int(u"stepsize3", stepsize2);
    if (updatetime == 0) throw skin_error(&reader, u"Invalid updatetime");
    if (scale == 0) throw skin_error(&reader, u"Invalid scale");
    if (stepsize == 0) throw skin_error(&reader, u"Invalid stepsize");
    if (frames2 != 0 && stepsize2 == 0) throw skin_error(&reader, u"Invalid stepsize2");
    // Without a second span break1 equals max, yet a position at max still selects stepsize2 in
    // set_value; copying stepsize makes it move there as it does below. The third size is handled
    // likewise.
    if (frames2 == 0) stepsize2 = stepsize;
    if (frames3 != 0 && stepsize3 == 0) throw skin_error(&reader, u"Invalid stepsize3");
    if (frames3 == 0) stepsize3 = stepsize2;
    last_value = int32_t(int64_t(min) - 1);   // the first value always moves it
}

// last_value is the position shown, not the value received. A call within updatetime of the last
// step is dropped without storing its value, so the slider reaches its target only if values keep
// coming.
void disp_slider::set_value(int32_t v)
{
    const uint32_t tick = update_tick.load();
    if (tick - last_step < updatetime) return;
    last_step = tick;
    int64_t t = int64_t(v) / div;
    if (mod > 1) t %= mod;
    t *= scale;
    const int64_t p = last_value;
    if (p == t) return;
    // The step size depends on where the slider is, not on where it is going. The min and max stop
    // it at the target: from 10 toward 25 with a step of 10 it goes to 20, then 25.
    const int64_t size = p >= break2 ? stepsize3 : p >= break1 ? stepsize2 : stepsize;
    const int64_t moved = p < t ? std::min(p + size, t) : std::max(p - size, t);
    last_value = int32_t(moved);
    set_frame(value_to_frame(last_value));
}

void disp_slider::restart_timing()
{
    last_step = win::get_tick_count();
}

void disp_motion::read_params(skin_section& reader)
{
    disp_frame::read_params(reader);
    min = reader.get_int(u"min", INT_MIN);
    max = reader.get_int(u"max", INT_MAX);
    updatetime = reader.get_int(u"updatetime", 1);
    idleframe = reader.get_int(u"idleframe", 0);
    pause = reader.get_int(u"pause", 0);
    pauseframe = reader.get_int(u"pauseframe", idleframe != 0 ? 1 : 0);
    if (pause < 0) throw skin_error(&reader, u"pause must be >= 0");
    if (max < min) throw skin_error(&reader, u"min > max");
    if (updatetime <= 0) throw skin_error(&reader, u"Invalid updatetime");
    // The cast turns a negative pauseframe into a very large number, so one comparison refuses
    // both ends.
    if (uint32_t(pauseframe) >= total) throw skin_error(&reader, u"pauseframe out of range");
    // A non-zero idleframe reserves frame 0 for values out of range, and the loop then runs from
    // frame 1.
    motion_frame = idleframe != 0 ? 1 : 0;
    set_frame(int32_t(motion_frame));
}

void disp_motion::set_value(int32_t v)
{
    const uint32_t tick = update_tick.load();
    const bool in_range = min <= v && v <= max;
    // Leaving the range ends a pause at once, so the idle state does not wait for it.
    if (!in_range) paused = false;
    if (in_range && paused) {
        if (tick - last_step < uint32_t(pause)) return;
        paused = false;
    }
    if (tick - last_step < uint32_t(updatetime)) return;
    last_step = tick;
    if (in_range) {
        ++motion_frame;
        if (motion_frame < total) {
            set_frame(int32_t(motion_frame));
            return;
        }
        // The end of the loop returns to its first frame. With 4 frames and an idle frame the
        // sequence is 1, 2, 3, 1. With a pause, pauseframe is shown in place of that first frame,
        // and the loop goes on with the one after it.
        motion_frame = idleframe != 0 ? 1 : 0;
        if (pause > 0) {
            paused = true;
            set_frame(pauseframe);
        } else {
            set_frame(int32_t(motion_frame));
        }
        return;
    }
    // Frame 0 is also the right place to resume from, since the next value in range advances to
    // frame 1. Without an idle frame the loop simply stops where it is.
    if (idleframe != 0) motion_frame = 0;
    set_frame(int32_t(motion_frame));
}

// Both updatetime and pause are measured from last_step, so this restarts whichever wait is
// running.
void disp_motion::restart_timing()
{
    last_step = win::get_tick_count();
}

}  // namespace skin
