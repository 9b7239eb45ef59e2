// bgraph.cpp: the bandwidth graph: settings from global.ini [All], the
// totals and the scale of up to four usage curves, the four views (twelve
// months, three months, one month) drawn through the canvas's graphics
// object on the background picture, and the BMP file of the result.
#include "dll/web/bgraph.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/file/files.h"
#include "common/format/format.h"
#include "common/format/value_text.h"
#include "common/ini/cached_ini.h"
#include "common/text/convert.h"
#include "common/text/utf8.h"
#include "common/trace/tracer.h"
#include "dll/skin/bitmap_file.h"
#include "dll/skin/canvas.h"
#include "dll/web/usage_cache.h"
#include "dll/web/util_handler.h"
#include "dll/web/web_server.h"
#include "platform/gui/graphics_text.h"
#include "platform/win32/sync/win_error.h"

namespace web {

namespace {

// The x axis runs from 15 to 15 + 492 = 507. 492 is 12 * 41, so the fixed 41-pixel columns of the
// year view end exactly where the day-based formulas of the other views end.
constexpr int32_t plot_left = 15, plot_width = 492;
// A value v lies at y = 331 - v * 324 / scale: 0 falls on 331, and a value equal to the scale
// would fall on 7, which is grid_top. Change these together with the grid limits.
constexpr int32_t baseline = 331, plot_height = 324;
constexpr int32_t grid_top = 7, grid_bottom = 330;
// Bits that combine: graph_rxtx supplies the low ones directly, so 3 selects both directions, and
// bgraph_bitmap adds flag_sum when graph_sum is not 0.
constexpr uint32_t flag_rx = 1, flag_tx = 2, flag_sum = 4;
constexpr uint32_t scale_label_units = 73;   // no blank, four digits, the largest unit
constexpr uint32_t error_invalid_data = 13;
constexpr uint64_t max_background_size = 64u << 20;

// Opaque ARGB colours, indexed by curve number minus one, so a curve keeps its colour when a curve
// before it is not drawn.
constexpr std::array<uint32_t, 4> pen_colors = {0xFF39468B, 0xFF337C22, 0xFFD08D37, 0xFFB72D16};

// Both ends are inclusive. A slot is one month and takes 31 entries of usage_days, whatever the
// length of the month.
struct slot_range {
    int32_t first, last;
};
// The month slots of each graph_range; no other range is drawn.
constexpr std::array<slot_range, 4> slot_ranges = {{{0, 11}, {9, 11}, {10, 10}, {11, 11}}};

// The fallback applies only when no value is found; a value that is present goes through
// param_int, whatever text it holds.
int32_t setting(const char16_t* key, int32_t fallback)
{
    std::u16string value;
    if (!globals().global_ini.get_string_fresh(u"All", key, value)) return fallback;
    return param_int(cl::to_utf8(value));
}

// The slot is used as an index without a check, so callers must stay within 0 … 11, as the
// slot_ranges table does.
int32_t slot_days(int32_t slot)
{
    return usage_month_table()[size_t(slot)].days;
}

// One drawing: the surface, its fonts and the curve that is drawn now.
struct drawing {
    gui::graphics& g;
    std::unique_ptr<gui::font> scale_font, axis_font;
    int32_t axis_size = 13;
    // The divisor for the height of a point, so it must not be 0; bgraph_scale returns at least 5.
    uint64_t scale = 5;
    uint32_t flags = 0;
    // True until draw_curve has drawn the axis, the grid and the scale label. They are thus drawn
    // once, below the curves, and not at all when no curve is drawn.
    bool first_curve = true;
};

// Falls back to the generic sans serif family when Arial cannot be opened, so the labels do not
// depend on that font being installed.
std::unique_ptr<gui::font> make_font(float size)
{
    gui::font_family family(u"Arial");
    if (family.last_status() != gui::graphics_status::ok) family = gui::font_family::generic_sans_serif();
    return std::make_unique<gui::font>(family, size, gui::font_style_regular);
}

// alignment: 0 near, 1 centre, 2 far; black in the axis font.
void draw_text_aligned(drawing& d, std::u16string_view text, int32_t left, int32_t top, int32_t right,
                       int32_t bottom, int32_t alignment)
{
    gui::string_format format;
    format.alignment = alignment;
    gui::draw_string(d.g, text, *d.axis_font,
                     {float(left), float(top), float(right - left), float(bottom - top)}, format, 0xFF000000u);
}

void draw_line(drawing& d, uint32_t color, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    gui::pen p;
    p.color = color;
    p.width = 1;
    const gui::point points[2] = {{x0, y0}, {x1, y1}};
    gui::draw_lines(d.g, p, points, 2);
}

// A light line over the plot height, then a darker tick across its foot: with bottom 330 the tick
// runs from 327 to 335.
void draw_grid_line(drawing& d, int32_t x, int32_t top, int32_t bottom)
{
    draw_line(d, 0xFFD0D0D0u, x, top, x, bottom);
    draw_line(d, 0xFF808080u, x, bottom - 3, x, bottom + 5);
}

std::u16string two_digits(int32_t n)
{
    return cl::format(u"%02d", n);
}

// Each month gets a column of 41 pixels regardless of its days; the first spans 15 to 56. The
// label box is s pixels high around y = 341, and the grid line marks the right edge of the column.
void draw_year_axis(drawing& d)
{
    const int32_t s = d.axis_size;
    for (int32_t i = 0; i < 12; ++i) {
        draw_text_aligned(d, two_digits(usage_month_table()[size_t(i)].month), 41 * i + 15, 341 - s / 2,
                          41 * (i + 1) + 15, 341 - s / 2 + s, 1);
        draw_grid_line(d, 41 * (i + 1) + 15, grid_top, grid_bottom);
    }
}

// Months get widths in proportion to their days. With 31, 30 and 31 days the ends are 15 + 31 *
// 492 / 92 = 180, then 341, then 507. Dividing the running day count, not each month's own, keeps
// rounding errors from adding up.
void draw_quarter_axis(drawing& d, int32_t first, int32_t last, int32_t total_days)
{
    const int32_t s = d.axis_size;
    int32_t previous = plot_left, days = 0;
    for (int32_t slot = first; slot <= last; ++slot) {
        days += slot_days(slot);
        const int32_t end = plot_left + days * plot_width / total_days;
        // The month is labelled at both ends: "01" is left-aligned 4 pixels after its start, and
        // its number of days is right-aligned 4 pixels before its end.
        draw_text_aligned(d, u"01", previous + 4, 341 - s / 2, previous + 4 + (end - previous), 341 - s / 2 + s, 0);
        draw_text_aligned(d, cl::format(u"%d", slot_days(slot)), previous - 4, 341 - s / 2, end - 4,
                          341 - s / 2 + s, 2);
        draw_grid_line(d, end, grid_top, grid_bottom);
        previous = end;
    }
}

// Column edges come from day * 492 / total_days, so widths differ by a pixel where the division is
// not even: with 30 days the first two grid lines are at 31 and 47.
void draw_month_axis(drawing& d, int32_t total_days)
{
    const int32_t s = d.axis_size;
    for (int32_t day = 1; day <= total_days; ++day) {
        draw_text_aligned(d, two_digits(day), (day - 1) * plot_width / total_days + 16, 340 - s / 2,
                          day * plot_width / total_days + 16, 340 - s / 2 + s, 1);
        draw_grid_line(d, day * plot_width / total_days + 15, grid_top, grid_bottom);
    }
}

// Consecutive days joined by lines, a fall to 0 drawn to the baseline, a
// run of zero days left open.
void draw_polylines(drawing& d, const gui::pen& p, const std::vector<std::vector<gui::point>>& lines)
{
    // draw_curve opens an empty line at a gap and may never fill it; a line needs two points to be
    // drawn.
    for (const std::vector<gui::point>& line : lines)
        if (line.size() >= 2) gui::draw_lines(d.g, p, line.data(), int32_t(line.size()));
}

// The curve of one item over the slots first … last: every day of those
// months, placed evenly (centred in its column for a month view).
void draw_curve(drawing& d, const gui::pen& p, const usage_days& days, int32_t first, int32_t last, bool month_view)
{
    int32_t total_days = 0;
    for (int32_t slot = first; slot <= last; ++slot) total_days += slot_days(slot);
    // total_days is a divisor in the axis drawers and in the x positions below.
    if (total_days <= 0) return;
    if (d.first_curve) {
        if (first == 0 && last == 11) draw_year_axis(d);
        else if (!month_view) draw_quarter_axis(d, first, last, total_days);
        else draw_month_axis(d, total_days);
        gui::string_format format;
        gui::draw_string(d.g, cl::format_units_w(d.scale, scale_label_units), *d.scale_font, {25, 5, 0, 0}, format,
                         0xFF000000u);
        d.first_curve = false;
    }
    // Half a column, which puts the point under the centred day label: with 30 days 492 / 30 / 2 =
    // 8 pixels.
    const int32_t offset = month_view ? (plot_width / total_days) / 2 : 0;
    std::vector<std::vector<gui::point>> lines;
    gui::point start;
    // previous is the value of the day before; running is the sum so far, used only with flag_sum.
    uint64_t previous = 0, running = 0;
    // True only for the first day, which has no earlier point to be joined to; a first day above 0
    // therefore just sets start.
    bool marker = true;
    int32_t k = 0;
    for (int32_t slot = first; slot <= last; ++slot)
        for (int32_t day = 0; day < slot_days(slot); ++day, ++k) {
            // The data index uses the fixed stride of 31, while k counts real days, so short
            // months leave no hole on the x axis.
            const usage_day_entry& e = days[size_t(slot * 31 + day)];
            uint64_t v = (d.flags & flag_rx ? uint64_t(e.rx) : 0) + (d.flags & flag_tx ? uint64_t(e.tx) : 0);
            // With the sum flag the curve shows the total up to this day, so it never falls and
            // only zero days at its beginning are left out.
            if (d.flags & flag_sum) v = running += v;
            const int32_t x = plot_left + offset + k * plot_width / total_days;
            // Integer arithmetic: v = 250 at scale 500 gives 331 - 162 = 169.
            const int32_t y = int32_t(baseline - int64_t(v * plot_height / d.scale));
            // Values 0, 0, 5, 0, 0, 3 give two lines: days 2 to 4 (up from the baseline and back)
            // and days 5 to 6. A second zero moves start to its own day and opens a new line, so
            // the next rise begins at the last zero day.
            if (v == 0 && previous == 0) {
                marker = false;
                start = {x, baseline};
                if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
            } else if (marker) {
                marker = false;
                start = {x, y};
                if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
            } else {
                if (lines.empty()) lines.emplace_back();
                // start is added only when a second point exists, so a line that has points has at
                // least two.
                if (lines.back().empty()) lines.back().push_back(start);
                lines.back().push_back({x, y});
                start = {x, y};
            }
            previous = v;
        }
    draw_polylines(d, p, lines);
}

// The drawers of the four views; the two month views share one.
void bgraph_draw_year(drawing& d, const gui::pen& p, const usage_days& days)
{
    draw_curve(d, p, days, 0, 11, false);
}

void bgraph_draw_quarter(drawing& d, const gui::pen& p, const usage_days& days)
{
    draw_curve(d, p, days, 9, 11, false);
}

void bgraph_draw_month(drawing& d, const gui::pen& p, const usage_days& days, int32_t slot)
{
    draw_curve(d, p, days, slot, slot, true);
}

// Totals into global.ini, then the curves; the caller holds usage_lock.
void bgraph_draw(gui::graphics& g, int32_t range, uint32_t flags)
{
    cl::cached_ini& ini = globals().global_ini;
    const bool known_range = range >= 0 && range <= 3;
    std::array<const usage_days*, 4> curves{};
    uint64_t largest_rx = 0, largest_tx = 0;
    {
        // Held from the first blanked total to the flush, so a thread that takes the same lock
        // does not see totals from two different drawings.
        cl::mutex_auto guard(&ini.lock);
        for (int32_t n = 1; n <= 4; ++n) {
            const std::u16string rx_key = cl::format(u"graph_tot_rx%d", n), tx_key = cl::format(u"graph_tot_tx%d", n);
            // Totals are blanked before the curve is looked up: each continue below then leaves
            // them empty instead of keeping those of an earlier graph.
            ini.put_string(u"All", rx_key, u"", false);
            ini.put_string(u"All", tx_key, u"", false);
            // An unknown range still blanks all totals but selects no curve, which keeps the index
            // into slot_ranges within bounds.
            if (!known_range) continue;
            const int32_t type = setting(cl::format(u"graph_fsel%d", n).c_str(), 0);
            if (type < 1 || type > 4) continue;
            std::u16string name;
            ini.get_string_fresh(u"All", cl::format(u"graph_sel%d", n), name);
            if (!name.empty() && name[0] == u'-') continue;
            const usage_item_map& items = usage_items(type);
            const auto it = items.find(name);
            if (it == items.end()) continue;
            // Points into the usage map, so it stays usable only while the caller's usage_lock
            // keeps the map unchanged.
            curves[size_t(n - 1)] = &it->second;
            const slot_range r = slot_ranges[size_t(range)];
            uint64_t running_rx = 0, running_tx = 0, total_rx = 0, total_tx = 0;
            // The last index is inclusive: for range 2 and a month of 30 days the loop covers 310
            // to 339.
            for (int32_t i = r.first * 31; i <= r.last * 31 + slot_days(r.last) - 1; ++i) {
                const usage_day_entry& e = it->second[size_t(i)];
                // The maxima must follow what draw_curve plots, running sums with flag_sum and
                // single days without. The totals below are plain sums in both cases, and a
                // direction that is not selected is written as 0.
                running_rx = flags & flag_sum ? running_rx + uint64_t(e.rx) : uint64_t(e.rx);
                running_tx = flags & flag_sum ? running_tx + uint64_t(e.tx) : uint64_t(e.tx);
                largest_rx = std::max(largest_rx, running_rx);
                largest_tx = std::max(largest_tx, running_tx);
                if (flags & flag_rx) total_rx += uint64_t(e.rx);
                if (flags & flag_tx) total_tx += uint64_t(e.tx);
            }
            ini.put_string(u"All", rx_key, cl::to_wide(u64_to_text(total_rx)), false);
            ini.put_string(u"All", tx_key, cl::to_wide(u64_to_text(total_tx)), false);
        }
        ini.flush();
    }
    // The two peaks may come from different days or curves, so their sum is an upper bound: rx 40
    // on one day and tx 30 on another give 70 and a scale of 100, though no day reaches 70.
    const uint64_t largest = (flags & flag_rx ? largest_rx : 0) + (flags & flag_tx ? largest_tx : 0);
    drawing d{g, nullptr, nullptr};
    d.scale = bgraph_scale(largest);
    d.flags = flags;
    // In the month views up to 31 labels share 492 pixels, about 15 for each, hence the smaller
    // font.
    d.axis_size = range <= 1 ? 13 : 10;
    d.scale_font = make_font(13);
    d.axis_font = make_font(float(d.axis_size));
    // Later curves are painted over earlier ones where they cross.
    for (int32_t n = 1; n <= 4; ++n) {
        const usage_days* days = curves[size_t(n - 1)];
        if (!days) continue;
        gui::pen p;
        p.color = pen_colors[size_t(n - 1)];
        p.width = 2;
        p.line_join = gui::line_join_round;
        p.end_cap = gui::line_cap_round;
        switch (range) {
        case 0: bgraph_draw_year(d, p, *days); break;
        case 1: bgraph_draw_quarter(d, p, *days); break;
        case 2: bgraph_draw_month(d, p, *days, 10); break;
        // Reached for range 3 only, because curves stays empty for an unknown range.
        default: bgraph_draw_month(d, p, *days, 11); break;
        }
    }
}

// Written byte by byte, low byte first, as BMP requires, whatever the byte order of the machine:
// 0x1234 becomes 34 12.
void append_u16(std::string& out, uint32_t v)
{
    out += char(v & 0xFF);
    out += char(v >> 8 & 0xFF);
}

void append_u32(std::string& out, uint32_t v)
{
    append_u16(out, v & 0xFFFF);
    append_u16(out, v >> 16);
}

// The background as an opaque drawing surface, top-down; the system error
// number when it cannot be loaded.
uint32_t load_background(skin::canvas& surface, const std::u16string& path)
{
    std::string bytes;
    // Cleared first, so that an older error of this thread is not reported when the file is merely
    // empty.
    win::set_last_error(0);
    if (!cl::read_file(path, bytes, max_background_size) || bytes.empty()) {
        const uint32_t error = win::get_last_error();
        // Must not be 0 here, since the caller takes 0 as success.
        return error ? error : error_invalid_data;
    }
    skin::canvas picture;
    bool bottom_up = false;
    // The order matters: the surface takes its size from the decoded picture, and its graphics
    // object is checked last because the caller dereferences it.
    if (!skin::read_bitmap_bytes(picture, bytes, path, bottom_up, false,
                                 [&](int32_t w, int32_t h) { return skin::load_win_bitmap(path, w, h); }) ||
        !picture.pixels || !surface.create_dib(picture.width, picture.height) || !surface.attach_dc() ||
        !surface.graphics)
        return error_invalid_data;
    for (int32_t y = 0; y < picture.height; ++y) {
        // Turns a bottom-up picture over: with a height of 3, row 0 is taken from row 2.
        const int32_t from = bottom_up ? picture.height - 1 - y : y;
        for (int32_t x = 0; x < picture.width; ++x)
            surface.pixels[size_t(y) * size_t(surface.width) + size_t(x)] =
                picture.pixels[size_t(from) * size_t(picture.width) + size_t(x)] | 0xFF000000u;
    }
    return 0;
}

}  // namespace

// The comparison is strict, which leaves room above the peak: 499 gives 500, but 500 gives 1024.
// 600 KiB is above the 500 KiB step and gives 1 MiB.
uint64_t bgraph_scale(uint64_t largest)
{
    if (largest == 0) largest = 1;
    // 5 … 500 bytes, then 1, 5, 10, 50, 100 and 500 of each binary unit.
    for (uint64_t unit : {uint64_t(1), uint64_t(1) << 10, uint64_t(1) << 20, uint64_t(1) << 30, uint64_t(1) << 40})
        for (uint64_t step : {1, 5, 10, 50, 100, 500})
            if ((unit > 1 || step > 1) && step * unit > largest) return step * unit;
    // Reached from 500 * 1024⁴ on; the peak then touches the top of the plot.
    return largest;
}

// usage_lock is held from the loading of the background until the last row is appended, because
// the curves point into the shared usage data. When the background fails, bgraph_draw has not run,
// so the totals in global.ini stay untouched too.
void bgraph_bitmap(std::string& out)
{
    // Without settings the graph shows slot 11 with both directions added together.
    const int32_t range = setting(u"graph_range", 3);
    uint32_t flags = uint32_t(setting(u"graph_rxtx", 3));
    if (setting(u"graph_sum", 0) != 0) flags |= flag_sum;
    // Keep this above the guard: usage_lock is a std::mutex, which the same thread must not lock
    // twice.
    flush_usage_logs();
    std::lock_guard<std::mutex> guard(usage_lock);
    // A trailing backslash is removed from the folder, since the format adds its own.
    const std::u16string path = cl::format(u"%?\\pub\\images\\bgraph.bmp", [] {
        std::u16string folder = globals().data_dir;
        if (!folder.empty() && folder.back() == u'\\') folder.pop_back();
        return folder;
    }());
    skin::canvas surface;
    if (const uint32_t error = load_background(surface, path)) {
        cl::trace_error_w(cl::format(u"Unable to load [%?], error=%?\n", path, error));
        return;
    }
    bgraph_draw(*surface.graphics, range, flags);
    // cairo may hold back drawing operations; the flush brings them into the pixels before these
    // are read directly below.
    cairo_surface_flush(cairo_get_target(surface.graphics->context()));
    // Four bytes a pixel make each row a multiple of 4, so BMP's row padding is not needed.
    const uint32_t image_size = uint32_t(surface.pixel_count() * 4);
    out.reserve(out.size() + 54 + image_size);
    out += "BM";
    // 54 is the file header of 14 bytes plus the info header of 40: a picture of 2 by 2 pixels
    // gives 54 + 16 = 70.
    append_u32(out, 54 + image_size);
    append_u32(out, 0);
    append_u32(out, 54);
    append_u32(out, 40);
    append_u32(out, uint32_t(surface.width));
    // A positive height declares the rows bottom-up, which is why the loop at the end starts with
    // the last row.
    append_u32(out, uint32_t(surface.height));
    append_u16(out, 1);
    append_u16(out, 32);
    append_u32(out, 0);   // BI_RGB
    append_u32(out, image_size);
    // Both resolutions and both palette counts, which 32-bit pixels can leave at 0.
    for (int i = 0; i < 4; ++i) append_u32(out, 0);
    for (int32_t y = surface.height - 1; y >= 0; --y)
        out.append(reinterpret_cast<const char*>(surface.pixels + size_t(y) * size_t(surface.width)),
                   size_t(surface.width) * 4);
}

}  // namespace web
