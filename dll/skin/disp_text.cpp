// disp_text.cpp: the text element's keys, fonts, number styles and
// rendering.
#include "dll/skin/disp_text.h"

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/format/format.h"
#include "common/strutil/edit.h"
#include "common/text/int_text.h"
#include "common/text/number_scan.h"
#include "dll/skin/bitmap_cache.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"

namespace skin {

namespace {

// Turns a section's keys into a number or text display and keeps its picture in a canvas of its
// own. read_params takes the rectangle, style and flags first, because the font readers check
// their cells against the rectangle, and ends with either a system font or a list of glyph
// bitmaps. A value passes through set_value64 and format_number to set_text, which calls render
// only when the string changes; paint then just copies the finished canvas. last_value and
// current_text hold what was shown last and stop repeated work at two levels.
bool ascii_space(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// An opaque colour; black when the key is missing.
uint32_t opaque_color(const skin_section& reader, std::u16string_view key)
{
    uint8_t red = 0, green = 0, blue = 0;
    if (!reader.get_color(key, red, green, blue)) return 0xFF000000u;
    return 0xFF000000u | uint32_t(red) << 16 | uint32_t(green) << 8 | blue;
}

// The leading '0's of t become fill; when the number is 0 its last
// character stays, so that a zero still shows.
void fill_leading_zeros(std::u16string& t, char16_t fill, bool value_is_zero)
{
    // With a blank as fill, 0007 becomes three blanks and 7, and 0000 keeps its last 0. The loop
    // stops at the first other character, so in 00:05 only the two zeros before the colon change.
    const size_t limit = value_is_zero && !t.empty() ? t.size() - 1 : t.size();
    for (size_t i = 0; i < limit && t[i] == u'0'; ++i) t[i] = fill;
}

// Below an hour the result is minutes and seconds; from an hour on, digits decides whether the
// seconds are shown. 3725 gives 1:02:05 with 6 digits and 1:02 with 5.
std::u16string format_time(int32_t seconds, uint32_t digits, bool zero, bool no_separator)
{
    if (seconds < 3600) {
        const int32_t m = seconds / 60, s = seconds % 60;
        const char16_t* f = zero ? (no_separator ? u"%02?%02?" : u"%02?'%02?") : (no_separator ? u"%?%02?" : u"%?'%02?");
        return cl::format(f, m, s);
    }
    // The hour test above used the full count, so 86400 seconds still takes the hour form and
    // shows 0:00:00 with 6 digits.
    const int32_t day = seconds % 86400;   // whole days are dropped
    const int32_t h = day / 3600, m = day % 3600 / 60, s = day % 60;
    if (digits <= 5) {
        const char16_t* f = zero ? (no_separator ? u"%02?%02?" : u"%02?:%02?") : (no_separator ? u"%?%02?" : u"%?:%02?");
        return cl::format(f, h, m);
    }
    const char16_t* f = zero ? (no_separator ? u"%02?%02?%02?" : u"%02?:%02?:%02?")
                             : (no_separator ? u"%?%02?%02?" : u"%?:%02?:%02?");
    return cl::format(f, h, m, s);
}

// The unit letter stands where the decimal point would be, and the three places after it are
// padded: 5007 becomes 5K007. Lower places are dropped, not rounded, so 12,345,678 becomes 12M345.
std::u16string format_engineering(int64_t v, uint32_t digits)
{
    std::u16string t;
    if (v <= 999) t = cl::format(u"%?", v);
    else if (v <= 999'999) t = cl::format(u"%?K%03?", v / 1000, v % 1000);
    else if (v <= 999'999'999) t = cl::format(u"%?M%03?", v / 1'000'000, v % 1'000'000 / 1000);
    else if (v <= 999'999'999'999) t = cl::format(u"%?G%03?", v / 1'000'000'000, v % 1'000'000'000 / 1'000'000);
    else t = cl::format(u"%?T%03?", v / 1'000'000'000'000, v % 1'000'000'000'000 / 1'000'000'000);
    // The cut takes the least significant end: 12K345 with 4 digits becomes 12K3.
    if (t.size() > digits) t.resize(digits);
    return t;
}

}  // namespace

disp_text::~disp_text()
{
    for (const canvas* b : font_bitmaps) bitmap_cache::release(b);
}

void disp_text::read_params(skin_section& reader)
{
    disp_element::read_params(reader);
    reader.get_rect(u"rect", r, true);
    div = reader.get_int(u"div", 1);
    std::u16string style_text = reader.get_string(u"style");
    if (style_text.empty()) style_text = u"n";
    if (style_text.size() != 1) throw skin_error(&reader, u"Invalid style");
    switch (style_text[0]) {
    case u'n': style = text_style_n; break;
    case u'e': style = text_style_e; break;
    case u'h': style = text_style_h; break;
    case u't': style = text_style_t; break;
    case u'd': style = text_style_d; break;
    default: throw skin_error(&reader, u"Unknown style");
    }
    digits = uint32_t(reader.get_int(u"digits", 0));
    if (digits == 0) throw skin_error(&reader, u"Need at least one digit");
    decimals = uint32_t(reader.get_int(u"decimals", 0));
    // At least one place must remain for the whole part, so 3 digits allow 2 decimals at most.
    if (decimals >= digits) throw skin_error(&reader, u"Decimals exceed number of digits");
    if (decimals > 9) throw skin_error(&reader, u"More than 9 decimals unsupported");
    const std::u16string unit = reader.get_string(u"unitchar");
    has_unit = !unit.empty();
    unit_char = has_unit ? unit[0] : 0;
    const std::u16string fill = reader.get_string(u"fillchar");
    fill_char = fill.empty() ? u'0' : fill[0];
    for (char16_t c : cl::to_lower_w(reader.get_string(u"flags"))) {
        // The z flag also sets right, because format_number pads decimal and hexadecimal numbers
        // with zeros only in its right-aligned branch. Letters not listed here are ignored.
        if (c == u'b') blank = true;
        else if (c == u'i') inverted = true;
        else if (c == u'n') no_separator = true;
        else if (c == u'r') right = true;
        else if (c == u'z') zero = right = true;
    }
    std::u16string format = reader.get_string(u"format");
    cl::trim_w(format);
    for (char16_t c : cl::to_lower_w(format)) {
        if (c == u'c') format_flags |= text_format_centre;
        else if (c == u'r') format_flags |= text_format_right;
    }
    read_font(reader);
    const std::u16string cut = reader.get_string(u"cut_off");
    // Presence is kept apart from the value because 0 is a meaningful limit: it turns negative
    // values into 0.
    cut_off_present = !cut.empty();
    if (cut_off_present) cut_off = cl::str_to_int64(cut, false);

    if (font) {
        // When the bitmap cannot be created no drawing context is attached, and render_system then
        // returns without drawing.
        if (text.create_dib(r.width(), r.height())) text.attach_dc();
    } else {
        // Only fixed-width fonts are checked here: a 50-pixel rectangle with 8-pixel cells has 6
        // places, so 7 digits are refused. A proportional text is shortened by its pixel width
        // when it is rendered. The test needs the proportional flag, so the font must have been
        // read before it.
        if (!proportional && uint32_t(r.width() / char_width) < digits)
            throw skin_error(&reader, u"digits exceed rectangle width");
        text.alloc(r.width(), r.height());
        text.width = 0;   // the rendered text's width; the buffer holds the whole rect
    }
    x_offset = 0;
    // Stands for no number shown yet, so a first value of 0 counts as a change and is formatted.
    last_value = INT64_MAX;
}

void disp_text::read_font(skin_section& reader)
{
    std::u16string font_section = reader.get_string(u"font");
    cl::trim_w(font_section);
    // The font keys may live in a section of their own. Switching the section on a copy leaves the
    // caller's reader where it was for the keys read after the font.
    skin_section font_reader = reader;
    if (!font_section.empty()) font_reader.section = font_section;
    if (font_reader.get_string(u"fontname").empty()) read_bitmap_font(font_reader);
    else read_system_font(font_reader);
}

void disp_text::read_bitmap_font(skin_section& reader)
{
    char_width = reader.get_int(u"framewidth", 0);
    char_height = reader.get_int(u"frameheight", 0);
    if (char_width <= 0 || char_height <= 0) throw skin_error(&reader, u"Invalid frameheight/framewidth");
    if (char_width > r.width() || char_height > r.height()) throw skin_error(&reader, u"Framesize exceeds rectangle");
    // Pixels in one glyph cell. With the cells stacked in a column, glyph g starts at pixel g *
    // cell_area, which is how render_bitmap finds it.
    cell_area = char_width * char_height;
    bitmap_chars = reader.get_string(u"fontbitmapchars");
    if (bitmap_chars.empty()) throw skin_error(&reader, u"Missing fontbitmapchars");
    const int32_t count = int32_t(bitmap_chars.size());
    const bool boxes = reader.window ? reader.window->error_boxes : false;
    // The keys are fontbitmap, fontbitmap2, fontbitmap3 and so on. The first empty one ends the
    // list, so a gap hides the bitmaps after it.
    for (int32_t index = 1;; ++index) {
        std::u16string file =
            reader.get_string(index == 1 ? std::u16string(u"fontbitmap") : u"fontbitmap" + cl::to_wstring_int(index));
        cl::trim_w(file);
        if (file.empty()) {
            if (index == 1) throw skin_error(&reader, u"Missing fontbitmap");
            break;
        }
        canvas* b = nullptr;
        if (!bitmap_cache::load(b, file, params, reader.transparent_color, boxes) || !b)
            throw skin_error(&reader, u"Unable to load fontbitmap");
        font_bitmaps.push_back(b);   // released with the element, also when reading fails
        b->strip_to_column(char_height, count);
        if (index == 1 && b->width != char_width)
            throw skin_error(&reader, u"Framewidth does not match fontbitmap width");
        // Later bitmaps must match the first, which lets the height check after the loop cover
        // them all with one comparison.
        if (index > 1 && (b->width != font_bitmaps[0]->width || b->height != font_bitmaps[0]->height))
            throw skin_error(&reader, u"fontbitmaps have different sizes");
    }
    // There must be one cell for each listed character: 12 characters of height 16 need a height
    // of 192. The product is taken in 64 bits so that large keys cannot overflow it.
    if (int64_t(font_bitmaps[0]->height) != int64_t(count) * char_height)
        throw skin_error(&reader, u"bitmapchars don't match fontbitmap height");
    if (font_bitmaps[0]->width != char_width) throw skin_error(&reader, u"framewidth don't match fontbitmap width");
    for (const canvas* b : font_bitmaps) font_has_alpha = font_has_alpha || b->has_alpha;

    default_char_width = reader.get_int(u"default_char_width", char_width);
    // Each glyph starts with the default width; the char_width pairs then replace single entries.
    glyph_widths.assign(bitmap_chars.size(), default_char_width);
    read_char_widths(reader, reader.get_string(u"char_width"));
    int32_t widest = INT32_MIN;
    for (int32_t w : glyph_widths) {
        // One glyph whose width differs from the frame width is enough to switch the whole font to
        // blended, variable-step drawing.
        proportional = proportional || w != char_width;
        widest = std::max(widest, w);
    }
    if (widest > char_width) throw skin_error(&reader, u"char_width exceeds framewidth");
    // Glyphs are drawn as whole cells but advance by their own width, so the last cell reaches
    // past its advance. With 10-pixel cells and a widest glyph of 7, the 3 spare pixels leave room
    // for it.
    spare_width = char_width - widest;
}

// "c:n" pairs, read from the end; text between the pairs is ignored.
void disp_text::read_char_widths(skin_section& reader, const std::u16string& value)
{
    // Going backwards means that the leftmost pair wins when a character is named twice: a:5 a:6
    // leaves 5. A colon at either end of the string has no character before it or no number after
    // it and is skipped.
    for (size_t i = value.size(); i-- > 0;) {
        if (value[i] != u':' || i == 0 || i + 1 == value.size()) continue;
        const size_t glyph = bitmap_chars.find(value[i - 1]);
        if (glyph == std::u16string::npos) throw skin_error(&reader, u"char_width: char not found in fontbitmapchars");
        size_t at = i + 1;
        while (at < value.size() && ascii_space(value[at])) ++at;
        const bool negative = at < value.size() && value[at] == u'-';
        if (negative) ++at;
        // Unsigned arithmetic wraps on overlong numbers, where signed overflow would be undefined.
        // A pair without digits gives width 0.
        uint32_t width = 0;
        for (; at < value.size() && value[at] >= u'0' && value[at] <= u'9'; ++at)
            width = width * 10 + uint32_t(value[at] - u'0');
        glyph_widths[glyph] = int32_t(negative ? 0u - width : width);
    }
}

void disp_text::read_system_font(skin_section& reader)
{
    const std::u16string name = reader.get_string(u"fontname");
    font_color = opaque_color(reader, u"fontcolor");
    shadow_x = reader.get_int(u"shadow_x", 0);
    shadow_y = reader.get_int(u"shadow_y", 0);
    // The shadow colour matters only when an offset moves the shadow out from under the text, so
    // the key is read only then.
    if (shadow_x != 0 || shadow_y != 0) shadow_color = opaque_color(reader, u"shadow_color");
    outline = reader.get_int(u"outline", 0) != 0 ? 1 : 0;
    if (outline) outline_color = opaque_color(reader, u"outline_color");
    const int32_t font_style = reader.get_string(u"fontweight") == u"bold" ? gui::font_style_bold
                                                                            : gui::font_style_regular;
    const int32_t size = reader.get_int(u"fontsize", 8);

    gui::font_family family(name);
    // There are two fallbacks: an unknown family is replaced here, and a family that exists but
    // yields no usable font in this size and style is replaced below.
    if (family.last_status() != gui::graphics_status::ok) family = gui::font_family::generic_sans_serif();
    font = std::make_unique<gui::font>(family, float(size), font_style);
    if (font->last_status() != gui::graphics_status::ok)
        font = std::make_unique<gui::font>(gui::font_family::generic_sans_serif(), float(size), font_style);
    // paint copies char_height rows, and a system font's canvas is as high as the rectangle.
    char_height = r.height();
    proportional = false;
}

// For example, 12 digits in a rectangle 8 pixels wide pad to 8 places. The lower bound of 1 keeps
// an empty rectangle from giving a zero or negative width.
uint32_t disp_text::pad_width() const
{
    // A character place takes a pixel at least: more places than the rect
    // has pixels cannot show, and a padded text stays that short.
    return std::min(digits, uint32_t(std::max(r.width(), 1)));
}

// Each style builds its own text; leading zeros are then replaced by the fill character and the
// result is cut to digits. The right flag controls padding here, while format_flags controls
// alignment and which end is cut.
std::u16string disp_text::format_number(int64_t v) const
{
    std::u16string t;
    switch (style) {
    case text_style_n:
        // With 6 places, 42 becomes four blanks and 42, or 000042 with the zero flag.
        if (right) t = zero ? cl::format(u"%0*?", pad_width(), v) : cl::format(u"%*?", pad_width(), v);
        else t = cl::format(u"%?", v);
        break;
    case text_style_h:
        if (right) t = zero ? cl::format(u"%0*x", pad_width(), v) : cl::format(u"%*x", pad_width(), v);
        else t = cl::format(u"%x", v);
        break;
    case text_style_e: t = format_engineering(v, digits); break;
    case text_style_t: t = format_time(int32_t(uint32_t(uint64_t(v))), digits, zero, no_separator); break;
    default: {
        std::u16string suffix;
        if (v <= 999) {
            if (decimals > 0) t = cl::format(zero ? u"%0?.%0*?" : u"%?.%0*?", v, decimals, 0);
            else t = cl::format(zero ? u"%0?" : u"%?", v);
            // The unit is shown only up to 999; above that the scale letter takes its place.
            if (has_unit) suffix = unit_char;
        } else {
            const char16_t letters[] = u"KMGT";
            const int32_t level = v <= 999'999 ? 0 : v <= 999'999'999 ? 1 : v <= 999'999'999'999 ? 2 : 3;
            suffix = letters[level];
            // v in units of 10^k, so that printing it with decimals places
            // shows it in the letter's unit. More decimals than the letter's
            // exponent scale it up: nothing needs rounding then.
            const int32_t k = 3 * (level + 1) - int32_t(decimals);
            // Adding half of 10^k before dividing rounds halves up. 12,350 with one decimal has k
            // = 2, so (12,350 + 50) / 100 = 124, shown as 12.4K.
            if (k > 0) v = int64_t((uint64_t(v) + 5 * cl::pow10_u64(uint32_t(k - 1))) / cl::pow10_u64(uint32_t(k)));
            else if (k < 0) v *= int64_t(cl::pow10_u64(uint32_t(-k)));
            t = cl::format(zero ? u"%0,.*?" : u"%,.*?", decimals, v);
        }
        const size_t s = suffix.empty() ? 0 : 1;
        // The suffix must survive the cut, so its place is reserved first. 123.4 with K and 5
        // digits is cut to four characters, loses its trailing point and becomes 123K.
        if (digits < t.size() + s) {
            t.resize(digits - s);
            if (!t.empty() && t.back() == u'.') t.pop_back();
        }
        t += suffix;
        break;
    }
    }
    if (zero && fill_char != u'0' && (style == text_style_n || style == text_style_h || style == text_style_t))
        fill_leading_zeros(t, fill_char, v == 0);
    // A time's separators take no digit place: digits picks its form
    // (h:mm up to 5, h:mm:ss above), so 1:02:05 shows whole with 6 digits.
    if (style != text_style_t && t.size() > digits) {
        // Right alignment keeps the low-order end: 12345 with 3 digits shows 345, otherwise 123.
        if (format_flags & text_format_right) t.erase(0, t.size() - digits);
        else t.resize(digits);
    }
    return t;
}

// The order matters: cut_off is compared with the divided value, and last_value holds the result
// of both steps. With div 1024 and cut_off 20, 10240 becomes 10 and then 0.
void disp_text::set_value64(int64_t v)
{
    if (div > 1) v /= div;
    if (cut_off_present && v < cut_off) v = 0;
    if (v == last_value) return;
    last_value = v;
    if (v == 0 && blank) {
        set_text(u"");
        return;
    }
    set_text(format_number(v).c_str());
}

// Null counts as empty text. The characters are copied into current_text, so that render and a
// later toggle do not depend on the caller's buffer.
void disp_text::set_text(const char16_t* s)
{
    const std::u16string_view received = s ? s : u"";
    if (received == current_text) return;
    current_text = received;
    render();
}

void disp_text::render()
{
    if (font) render_system();
    else render_bitmap(current_text);
}

void disp_text::render_system()
{
    if (!text.pixels || !text.graphics) return;
    std::memset(text.pixels, 0, text.pixel_count() * 4);
    // The pixels were cleared directly in memory, so cairo has to be told that its surface changed
    // behind its back.
    cairo_surface_mark_dirty(cairo_get_target(text.graphics->context()));
    text.has_alpha = true;
    gui::string_format format;
    format.flags = gui::string_format_flags_measure_trailing_spaces;
    format.alignment = format_flags & text_format_centre  ? gui::string_alignment_center
                       : format_flags & text_format_right ? gui::string_alignment_far
                                                          : gui::string_alignment_near;
    // In 64 bits: a shadow offset may be any 32-bit value.
    const int64_t u = outline;
    const int64_t dx = shadow_x, dy = shadow_y;
    // The layout box shrinks by what outline and shadow take, so that centred and right-aligned
    // text leaves room for them. For a width of 100, outline 1 and shadow_x 3 it is 100 - 2 - 2 =
    // 96.
    const float w = float(text.width - (std::abs(dx) > u ? std::abs(dx) - 1 : 0) - 2 * u);
    const float h = float(text.height - (std::abs(dy) > u ? std::abs(dy) - 1 : 0) - 2 * u);
    float x = float(u), y = float(u);
    gui::graphics& g = *text.graphics;
    // The shadow is drawn first so that the text covers it. A positive offset moves the shadow; a
    // negative one moves the text instead, so with shadow_x -3 and no outline the shadow starts at
    // 0 and the text at 3.
    if (dx != 0 || dy != 0) {
        gui::draw_string(g, current_text, *font,
                         {float(u + std::max<int64_t>(dx, 0)), float(u + std::max<int64_t>(dy, 0)), w, h}, format,
                         shadow_color);
        x = float(u - std::min<int64_t>(dx, 0));
        y = float(u - std::min<int64_t>(dy, 0));
    }
    if (outline) {
        // The outline is the same text drawn four times, one pixel to the left, up, right and
        // down; the final draw in the font colour covers the middle.
        const gui::rect_f boxes[] = {{x - 1, y, w - 1, h}, {x, y - 1, w, h - 1}, {x + 1, y, w + 1, h}, {x, y + 1, w, h + 1}};
        for (const gui::rect_f& box : boxes) gui::draw_string(g, current_text, *font, box, format, outline_color);
    }
    gui::draw_string(g, current_text, *font, {x, y, w, h}, format, font_color);
    invalidate_rect();
}

// The string is taken by value because it is trimmed and padded here, while current_text must stay
// as it was set for later comparisons.
void disp_text::render_bitmap(std::u16string w)
{
    if (!text.pixels || font_bitmaps.empty()) return;
    if (!proportional && w.size() > digits) w.erase(0, w.size() - digits);
    if (right && w.size() < pad_width()) w.insert(0, pad_width() - w.size(), u' ');
    std::vector<size_t> glyphs;
    for (char16_t c : w) {
        const size_t g = bitmap_chars.find(c);
        // Characters without a glyph are dropped and the rest close up. This includes the padding
        // blanks when the font has no blank.
        if (g != std::u16string::npos) glyphs.push_back(g);
    }
    const int32_t rect_width = r.width();
    auto total_width = [&] {
        int64_t sum = 0;
        // Widths may be negative, so the running position is held at 0 or above. The drawing loop
        // applies the same clamp, which keeps the two in step.
        for (size_t g : glyphs) sum = std::max<int64_t>(sum + glyph_widths[g], 0);
        return sum + spare_width;
    };
    int64_t t = total_width();
    // Glyphs go from the left until the rest fits, which keeps a number's low-order places. Five
    // 10-pixel glyphs in 35 pixels leave the last three.
    while (!glyphs.empty() && t > rect_width) {
        glyphs.erase(glyphs.begin());
        t = total_width();
    }
    if (glyphs.empty()) {
        text.width = 0;
        invalidate_rect();
        return;
    }
    const int32_t total = int32_t(t);
    x_offset = format_flags & text_format_right ? rect_width - total
               : format_flags & text_format_centre ? (rect_width - total) / 2
                                                  : 0;
    // Proportional cells are blended over each other and need a transparent start. Fixed cells
    // overwrite every pixel of the text, so they need no clearing.
    if (proportional) std::memset(text.pixels, 0, size_t(total) * size_t(char_height) * 4);
    // The width is also the row pitch: rows are packed at total pixels. total does not exceed the
    // rectangle's width, so they fit the buffer allocated for the whole rectangle.
    text.width = total;
    text.has_alpha = font_has_alpha;
    const size_t last_bitmap = font_bitmaps.size() - 1;
    int64_t u = 0;
    for (size_t j = 0; j < glyphs.size(); ++j) {
        const size_t g = glyphs[j];
        // Successive places use successive bitmaps and the last one serves the rest. Five glyphs
        // with three bitmaps take 0, 1, 2, 2, 2, or 2, 2, 2, 1, 0 when inverted.
        const canvas& source = *font_bitmaps[std::min(inverted ? glyphs.size() - 1 - j : j, last_bitmap)];
        const size_t start = g * size_t(cell_area);
        if (proportional) {
            // A cell wider than the room left is cut at the text's end.
            const int32_t cell = int32_t(std::min<int64_t>(char_width, total - u));
            text.blend(int32_t(u), 0, cell, char_height, source, start, char_width, params.effective_alpha());
            u = std::max<int64_t>(u + glyph_widths[g], 0);
        } else {
            for (int32_t row = 0; row < char_height; ++row)
                std::memcpy(text.pixels + size_t(row) * size_t(total) + j * size_t(char_width),
                            source.pixels + start + size_t(row) * size_t(char_width), size_t(char_width) * 4);
        }
    }
    invalidate_rect();
}

void disp_text::paint(canvas& target, const rect& clip)
{
    // A width of 0 means that nothing has been rendered yet or that no glyph was left to show.
    if (!on || text.width <= 0) return;
    target.draw_clipped(r.left + x_offset, r.top, text.width, char_height, text, 0, text.width, params, clip);
}

// Returns the new state. Switching off leaves the canvas alone, since paint checks the flag;
// switching on renders current_text again, and a completed render asks for the repaint itself.
bool disp_text::toggle()
{
    if (on) {
        on = false;
        invalidate_rect();
        return false;
    }
    on = true;
    render();
    return true;
}

}  // namespace skin
