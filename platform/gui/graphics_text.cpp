// graphics_text.cpp: font families through fontconfig, cairo toy font
// faces of the resolved family, string layout in a box and pen lines.
#include "platform/gui/graphics_text.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdint>
#include <vector>
#include <strings.h>

#include "platform/machine/text.h"

namespace gui {

namespace {

constexpr FcValueBinding binding_strong = FcValueBindingStrong;

// Family names compare without regard to case, so "arial" finds "Arial".
bool same_family(const char* a, const char* b)
{
    return strcasecmp(a, b) == 0;
}

// The family of fontconfig's best font for the pattern's family when that
// family is the name or strongly bound to it; empty otherwise.
std::string resolve_family(const std::string& name)
{
    if (!FcInit()) return {};
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return {};
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    // Substitution adds the configuration's aliases to the pattern, each with its binding, next to
    // the name asked for, which FcPatternAddString bound strongly. It has to run before the match,
    // and the loops below read its result.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // The match is the nearest font there is, even for a name nobody knows, so getting one proves
    // nothing until its families are compared with the pattern's.
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string resolved;
    if (match) {
        // A font can carry several family names, so each is held against each family of the
        // substituted pattern. Both loops end at the first index without a value or once a name is
        // resolved.
        for (int i = 0; resolved.empty(); ++i) {
            FcChar8* family = nullptr;
            if (FcPatternGetString(match, FC_FAMILY, i, &family) != FcResultMatch) break;
            for (int j = 0; resolved.empty(); ++j) {
                FcValue value;
                FcValueBinding binding;
                if (FcPatternGetWithBinding(pattern, FC_FAMILY, j, &value, &binding) != FcResultMatch) break;
                // A weakly bound family is only a fallback and does not count as the font asked
                // for. The strings belong to the patterns, hence the copy into resolved before
                // either pattern is destroyed.
                if (value.type == FcTypeString && binding == binding_strong &&
                    same_family(reinterpret_cast<const char*>(value.u.s), reinterpret_cast<const char*>(family)))
                    resolved = reinterpret_cast<const char*>(family);
            }
        }
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return resolved;
}

// The family fontconfig's default substitution gives a generic name.
std::string generic_family(const char* generic)
{
    if (!FcInit()) return {};
    // Unlike resolve_family, this takes the first family of the best match whatever its binding:
    // for a generic name the fallback is the wanted answer.
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(generic));
    if (!pattern) return {};
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    std::string family;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
        FcChar8* name = nullptr;
        if (FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch)
            family = reinterpret_cast<const char*>(name);
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return family;
}

void set_color(cairo_t* cr, uint32_t argb)
{
    // cairo takes straight alpha here and premultiplies by itself: 0x80FF0000 becomes red 1.0 with
    // alpha 128/255, about 0.5.
    cairo_set_source_rgba(cr, double(argb >> 16 & 0xFF) / 255.0, double(argb >> 8 & 0xFF) / 255.0,
                          double(argb & 0xFF) / 255.0, double(argb >> 24) / 255.0);
}

// A lone surrogate ends the text there: cairo refuses malformed UTF-8.
std::string utf8_of(std::u16string_view text)
{
    size_t end = 0;
    while (end < text.size()) {
        const char16_t c = text[end];
        // A high surrogate followed by a low one counts as a pair and is stepped over whole; any
        // other surrogate stops the scan. "A", 0xD800, "B" therefore yields just "A".
        if (c >= 0xD800 && c < 0xDC00 && end + 1 < text.size() && text[end + 1] >= 0xDC00 && text[end + 1] < 0xE000)
            end += 2;
        else if (c >= 0xD800 && c < 0xE000)
            break;
        else
            ++end;
    }
    std::string out;
    if (!machine::to_utf8(text.substr(0, end), out)) out.clear();
    return out;
}

// Measures with the font now set in the context, so use_font comes first. The advance, unlike the
// inked width, includes trailing blanks.
float advance_of(cairo_t* cr, const std::string& utf8)
{
    cairo_text_extents_t e;
    cairo_text_extents(cr, utf8.c_str(), &e);
    return float(e.x_advance);
}

std::string without_trailing_blanks(std::string text)
{
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The byte after the UTF-8 character at i.
size_t next_char(const std::string& text, size_t i)
{
    // Continuation bytes have the form 10xxxxxx and are skipped: in "é" (C3 A9) the next character
    // after 0 is at 2. From the end of the text the result lies one past it, so callers test their
    // position before using it.
    ++i;
    while (i < text.size() && (uint8_t(text[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// One paragraph in lines no wider than width (0: one line): a line breaks
// before the word that would pass the width, the blanks at the break are
// dropped, and a word wider than the width alone breaks between characters
// (one character at least per line).
void wrap_paragraph(cairo_t* cr, const std::string& para, double width, size_t max_lines,
                    std::vector<std::string>& lines)
{
    // An empty paragraph takes this way too and adds an empty line, which keeps blank lines of the
    // text as vertical space.
    if (width <= 0 || advance_of(cr, para) <= width) {
        lines.push_back(para);
        return;
    }
    std::string line;
    size_t pos = 0;
    while (pos < para.size() && lines.size() < max_lines) {
        // Each step takes the blanks before a word together with the word, so the spacing inside a
        // line survives as written.
        size_t end = pos;
        while (end < para.size() && para[end] == ' ') ++end;
        while (end < para.size() && para[end] != ' ') ++end;
        std::string candidate = line + para.substr(pos, end - pos);
        // With room for "aa bb" only, "aa bb cc" grows to "aa", then "aa bb"; "aa bb cc" is too
        // wide, so "aa bb" is stored and "cc" starts the next line. Blanks at the end are not
        // measured, so they alone never force a break.
        if (advance_of(cr, without_trailing_blanks(candidate)) <= width) {
            line = std::move(candidate);
            pos = end;
            continue;
        }
        // The word that did not fit is not consumed: pos moves past the blanks only, and the word
        // is tried again on an empty line. The clear gives the moved-from string a known state.
        if (!line.empty()) {
            lines.push_back(std::move(line));
            line.clear();
            while (pos < para.size() && para[pos] == ' ') ++pos;
            continue;
        }
        // Here the word is too wide even for an empty line. Taking one character unmeasured
        // guarantees progress when the width is less than a single glyph; otherwise the loop would
        // never end.
        size_t cut = next_char(para, pos);
        // cut is the end of the longest piece known to fit, more the next end to try. When cut
        // reaches end, more may lie past the text, but the condition stops the loop before it is
        // used.
        for (size_t more = next_char(para, cut); cut < end; more = next_char(para, more)) {
            if (advance_of(cr, para.substr(pos, more - pos)) > width) break;
            cut = more;
        }
        lines.push_back(para.substr(pos, cut - pos));
        pos = cut;
    }
    if (!line.empty() && lines.size() < max_lines) lines.push_back(std::move(line));
}

// The lines of a text: its own line breaks ("\n", a "\r" before it
// dropped), each paragraph wrapped to the width; at most max_lines.
std::vector<std::string> layout_lines(cairo_t* cr, const std::string& text, double width, size_t max_lines)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // The limit counts lines over all paragraphs, since wrap_paragraph appends to the same vector.
    // A final line break opens one more, empty paragraph: "a\r\nb\n" gives "a", "b" and "".
    while (lines.size() < max_lines) {
        const size_t end = text.find('\n', start);
        std::string para = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!para.empty() && para.back() == '\r') para.pop_back();
        wrap_paragraph(cr, para, width, max_lines, lines);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (lines.size() > max_lines) lines.resize(max_lines);
    return lines;
}

// Changes the context's font state, so callers put it between cairo_save and cairo_restore to
// leave the context as they found it.
void use_font(cairo_t* cr, const font& f)
{
    cairo_set_font_face(cr, f.face);
    cairo_set_font_size(cr, f.size);
}

}  // namespace

// The status starts as generic_error and turns ok only once a family is resolved, so the early
// returns need not set it.
font_family::font_family(std::u16string_view name)
{
    std::string ascii;
    for (char16_t c : name) {
        if (c == 0 || c >= 0x80) return;   // fontconfig's names here are ASCII
        ascii += char(c);
    }
    if (ascii.empty()) return;
    resolved = resolve_family(ascii);
    if (!resolved.empty()) status = graphics_status::ok;
}

font_family font_family::generic_sans_serif()
{
    font_family f;
    f.resolved = generic_family("sans-serif");
    if (!f.resolved.empty()) f.status = graphics_status::ok;
    return f;
}

font::font(const font_family& family, float em_size, int32_t style) : size(em_size)
{
    // Larger sizes fail inside the rasteriser, which then keeps the failed
    // scaled font for good.
    if (family.last_status() != graphics_status::ok || !(em_size > 0) || em_size > max_font_size ||
        (style & ~font_style_bold) != 0) {
        status = graphics_status::invalid_parameter;
        return;
    }
    face = cairo_toy_font_face_create(family.family().c_str(), CAIRO_FONT_SLANT_NORMAL,
                                      style & font_style_bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    // On failure cairo hands back a face in an error state, not null. Resetting face to null lets
    // measuring and drawing tell an unusable font by the pointer alone, and the status stays
    // generic_error.
    if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(face);
        face = nullptr;
        return;
    }
    status = graphics_status::ok;
}

font::~font()
{
    if (face) cairo_font_face_destroy(face);
}

// Measures the whole text as one run, without splitting or wrapping it as draw_string does; a font
// without a face gives 0.
float measure_string(graphics& g, std::u16string_view text, const font& f)
{
    if (!f.face) return 0;
    cairo_t* cr = g.context();
    cairo_save(cr);
    use_font(cr, f);
    const float w = advance_of(cr, utf8_of(text));
    cairo_restore(cr);
    return w;
}

graphics_status draw_string(graphics& g, std::u16string_view text, const font& f, const rect_f& box,
                            const string_format& format, uint32_t color)
{
    if (!f.face) return graphics_status::invalid_parameter;
    const std::string utf8 = utf8_of(text);
    if (utf8.empty()) return graphics_status::ok;
    cairo_t* cr = g.context();
    cairo_save(cr);
    use_font(cr, f);
    // Both sides must be positive. A box 100 wide and 0 high neither clips nor wraps, yet
    // alignment still uses its width; with width 0, centred text is centred on box.x itself.
    const bool bounded = box.width > 0 && box.height > 0;
    if (bounded) {
        cairo_rectangle(cr, box.x, box.y, box.width, box.height);
        cairo_clip(cr);
    }
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    // Lines wholly below the box are not laid out: they would be clipped.
    const size_t max_lines = bounded && fe.height > 0 ? size_t(box.height / fe.height) + 1 : SIZE_MAX;
    // A box 50 high with lines of 20 gets 2 + 1 = 3 lines, the third starting at 40 and cut by the
    // clip. Width 0 turns wrapping off for an unbounded box.
    const std::vector<std::string> lines = layout_lines(cr, utf8, bounded ? box.width : 0, max_lines);
    set_color(cr, color);
    for (size_t i = 0; i < lines.size(); ++i) {
        // Without the measuring flag, trailing blanks take no room in the
        // alignment.
        const float advance =
            advance_of(cr, format.flags & string_format_flags_measure_trailing_spaces ? lines[i]
                                                                                       : without_trailing_blanks(lines[i]));
        // In a box at x 10, 100 wide, a line with advance 40 starts at 10 when near, 40 when
        // centred and 70 when far.
        float x = box.x;
        if (format.alignment == string_alignment_center) x += (box.width - advance) / 2;
        else if (format.alignment == string_alignment_far) x += box.width - advance;
        // cairo places text by its baseline, so the ascent is added to bring the first line's top
        // to the box's top.
        cairo_move_to(cr, x, box.y + fe.ascent + double(i) * fe.height);
        cairo_show_text(cr, lines[i].c_str());
    }
    // cairo keeps the first error in the context, so one test after the drawing covers all the
    // calls before it.
    const cairo_status_t s = cairo_status(cr);
    cairo_restore(cr);
    // Hands finished drawing over to the section's memory, which others read without going through
    // cairo.
    cairo_surface_flush(cairo_get_target(cr));
    return s == CAIRO_STATUS_SUCCESS ? graphics_status::ok : graphics_status::generic_error;
}

graphics_status draw_lines(graphics& g, const pen& p, const point* points, int32_t count)
{
    if (!points || count < 2 || !(p.width > 0)) return graphics_status::invalid_parameter;
    cairo_t* cr = g.context();
    cairo_save(cr);
    // Moves integer coordinates to pixel centres: a line of width 1 at y = 3 then covers 3.0 to
    // 4.0, which is row 3. Without the shift it would straddle rows 2 and 3.
    cairo_translate(cr, 0.5, 0.5);
    set_color(cr, p.color);
    cairo_set_line_width(cr, p.width);
    cairo_set_line_join(cr, p.line_join == line_join_round   ? CAIRO_LINE_JOIN_ROUND
                            : p.line_join == line_join_bevel ? CAIRO_LINE_JOIN_BEVEL
                                                             : CAIRO_LINE_JOIN_MITER);
    // cairo applies a cap to both ends of a line, while the pen caps only the last one, so the
    // stroke stays flat and the end cap is added by hand.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_move_to(cr, points[0].x, points[0].y);
    for (int32_t i = 1; i < count; ++i) cairo_line_to(cr, points[i].x, points[i].y);
    // The end cap alone: a round or square end beyond the last point.
    const point& a = points[count - 2];
    const point& b = points[count - 1];
    if (p.end_cap == line_cap_square) {
        const double dx = b.x - a.x, dy = b.y - a.y;
        const double length = std::hypot(dx, dy);
        // When the last two points coincide there is no direction to extend in, and the division
        // below would be by zero; the line then gets no square cap.
        if (length > 0) {
            // The extension is half the pen's width along the last segment: from (0, 0) to (10, 0)
            // with width 4, half is 0.2 and the line runs on to (12, 0).
            const double half = p.width / 2 / length;
            cairo_line_to(cr, b.x + dx * half, b.y + dy * half);
        }
        cairo_stroke(cr);
    } else {
        // Stroking also clears the path, so the disc of the round cap is filled alone and not
        // together with the polyline.
        cairo_stroke(cr);
        if (p.end_cap == line_cap_round) {
            cairo_arc(cr, b.x, b.y, p.width / 2, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    }
    const cairo_status_t s = cairo_status(cr);
    cairo_restore(cr);
    cairo_surface_flush(cairo_get_target(cr));
    return s == CAIRO_STATUS_SUCCESS ? graphics_status::ok : graphics_status::generic_error;
}

}  // namespace gui
