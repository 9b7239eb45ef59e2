// dialog_paint.cpp: the dialogs' and controls' pictures: a light face,
// texts in the dialog font wrapped at their control's width, a framed box
// with its mark for check boxes, centred labels on push buttons, a framed
// bar for progress bars, blue underlined link parts, the lines of
// multi-line edits and the rows of list views with their check boxes,
// scrolled behind scroll bars.
#include "platform/gui/dialog_paint.h"

#include <cairo.h>

#include <cmath>
#include <string>

#include "platform/gui/graphics.h"
#include "platform/gui/memory_dc.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_system.h"
#include "platform/machine/text.h"

namespace gui::detail {

namespace {

// Draws dialogs and their controls with cairo and works out where the scrolled parts of edits and
// list views lie. paint_control makes an off-screen section as large as the client area, lets draw
// fill it by the control's kind and copies it to the window. Text goes through layout, which
// yields index ranges, and draw_line, which draws one range; both rely on select_font having run
// on the same context. measure gives the scroll geometry to the painting and, through
// measure_scroll, to callers, so hit tests and thumb drags match the picture when they get the
// same look and size. Nothing is kept between calls: the scroll position comes in with the
// control_look.
constexpr int32_t bar = 17;         // a scroll bar's thickness, as SM_CXVSCROLL
constexpr int32_t box = 13;         // a check box's square
constexpr int32_t box_gap = 5;      // between a check box and its label
constexpr uint32_t face = 0xF0F0F0, window_colour = 0xFFFFFF, border = 0x7A7A7A;

void colour(cairo_t* cr, uint32_t rgb)
{
    // Red is in the high byte, so 0x06B025 gives red 6, green 176 and blue 37, scaled to cairo's
    // range of 0 to 1.
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

void fill(cairo_t* cr, double x, double y, double w, double h, uint32_t rgb)
{
    colour(cr, rgb);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

void frame(cairo_t* cr, double x, double y, double w, double h, uint32_t rgb)
{
    colour(cr, rgb);
    cairo_set_line_width(cr, 1);
    // The half pixel puts the one-pixel stroke on pixel centres, so it stays sharp and inside the
    // rectangle: with w = 10 it runs from x + 0.5 to x + 9.5 and covers the columns 0 and 9.
    cairo_rectangle(cr, x + 0.5, y + 0.5, w - 1, h - 1);
    cairo_stroke(cr);
}

// A lone surrogate ends the text there: cairo refuses malformed UTF-8.
std::string utf8(std::u16string_view text)
{
    std::string out;
    machine::to_utf8(text, out);
    return out;
}

// Selects the control's font: its face (fontconfig's nearest family when
// the name is not installed), bold from weight 600 on, and its height in
// pixels (a cell height counts about four fifths for the characters).
// Answers the baseline's distance from the text's top.
double select_font(cairo_t* cr, const control_look& look)
{
    if (!look.has_font) {
        cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 11);
        // The default font of 11 pixels uses a fixed baseline of 10 here instead of the measured
        // ascent.
        return 10;
    }
    std::u16string face_name;
    // The name may fill the whole array without a terminating 0, so the array's size bounds the
    // loop as well.
    for (size_t i = 0; i < lf_facesize && look.font.face_name[i]; ++i) face_name += look.font.face_name[i];
    const std::string family = utf8(face_name);
    cairo_select_font_face(cr, family.empty() ? "Sans" : family.c_str(),
                           look.font.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           look.font.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    const int32_t h = look.font.height;
    // A negative height is the character height itself, a positive one a cell height: -16 gives 16
    // pixels, 20 also gives 16, and 0 falls back to 11. Widening before the negation keeps the
    // smallest int32_t from overflowing.
    cairo_set_font_size(cr, h < 0 ? double(-int64_t(h)) : h > 0 ? h * 0.8 : 11.0);
    cairo_font_extents_t e;
    cairo_font_extents(cr, &e);
    return e.ascent;
}

// The height of a line in the selected font, whole pixels.
int32_t line_height(cairo_t* cr)
{
    cairo_font_extents_t e;
    cairo_font_extents(cr, &e);
    return std::max(1, int32_t(std::ceil(e.height)));
}

// Measures with the font currently selected in cr. The advance, unlike the ink width, counts
// blanks at the ends, so runs drawn one after another line up.
double text_advance(cairo_t* cr, std::u16string_view text)
{
    const std::string s = utf8(text);
    if (s.empty()) return 0;
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
}

// A text without the link marks "<a>" and "</a>", and for each of its
// units whether it stands between them.
struct marked_text {
    std::u16string text;
    std::vector<bool> linked;
};

// The marks are matched exactly, in lower case and without attributes; other tags stay in the
// text. "See <a>here</a>." becomes "See here." with the units 4 to 7 linked. A mark that is never
// closed links the rest of the text.
marked_text without_link_marks(std::u16string_view text)
{
    marked_text out;
    bool in_link = false;
    for (size_t i = 0; i < text.size();) {
        // compare shortens its range at the end of the text, so a tail of fewer units is merely
        // unequal.
        if (text.compare(i, 3, u"<a>") == 0) {
            in_link = true;
            i += 3;
        } else if (text.compare(i, 4, u"</a>") == 0) {
            in_link = false;
            i += 4;
        } else {
            out.text += text[i++];
            out.linked.push_back(in_link);
        }
    }
    return out;
}

// A half-open range of UTF-16 units in the text that was laid out; it holds indexes, so that same
// text is needed again to draw it.
struct text_line {
    size_t begin = 0, end = 0;
};

bool is_low_surrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The lines of a text: one for each line end (CR LF, LF or CR) and, with a
// width above 0, wrapped before the word that would pass it; a word wider
// than the whole width is broken where it reaches the edge. The blanks at a
// wrap belong to neither line.
std::vector<text_line> layout(cairo_t* cr, std::u16string_view text, double width)
{
    // There is at least one line, even for an empty text, and a line end at the very end adds an
    // empty last line: "a" CR LF gives the ranges {0,1} and {3,3}.
    std::vector<text_line> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find_first_of(u"\r\n", start);
        if (end == std::u16string_view::npos) end = text.size();
        size_t pos = start;
        do {
            // The rest of the paragraph is tried whole first. This also takes the empty paragraph,
            // whose advance of 0 fits, so an empty line is still recorded.
            if (width <= 0 || text_advance(cr, text.substr(pos, end - pos)) <= width) {
                lines.push_back({pos, end});
                break;
            }
            // The longest run of whole words that fits.
            size_t fit = pos, next = pos;
            for (size_t i = pos; i < end;) {
                size_t word_end = i;
                while (word_end < end && text[word_end] != u' ') ++word_end;
                // Measured from the line's start and not word by word, so the blanks between the
                // words count too. fit ends after the last word that fits, while next skips the
                // blanks behind it and is where the following line starts.
                if (text_advance(cr, text.substr(pos, word_end - pos)) > width) break;
                fit = word_end;
                i = word_end;
                while (i < end && text[i] == u' ') ++i;
                next = i;
            }
            if (fit == pos) {
                // Not even one word: as many of its characters as fit, one at least.
                size_t cut = pos + 1;
                // A low surrogate is taken along without measuring, so a pair is not split over
                // two lines; utf8 would end the text at either half. Starting at pos + 1 ensures
                // progress even when the width is less than one character.
                while (cut < end &&
                       (is_low_surrogate(text[cut]) || text_advance(cr, text.substr(pos, cut + 1 - pos)) <= width))
                    ++cut;
                fit = next = cut;
            }
            lines.push_back({pos, fit});
            pos = next;
        } while (pos < end);
        if (end == text.size()) break;
        // CR LF counts as one line end, so it is skipped as two units; a lone CR or LF as one.
        start = end + (text.compare(end, 2, u"\r\n") == 0 ? 2 : 1);
    }
    return lines;
}

// Draws one laid-out line with its top at y; link parts in the link colour
// and underlined.
void draw_line(cairo_t* cr, const marked_text& t, const text_line& line, double x, double y, double ascent,
               uint32_t ink, uint32_t link_ink)
{
    for (size_t run = line.begin; run < line.end;) {
        // An empty linked vector means a text without links, and the whole line is then drawn as
        // one run. Otherwise the line is split wherever the flag changes, since colour and
        // underline differ.
        const bool linked = !t.linked.empty() && t.linked[run];
        size_t run_end = t.linked.empty() ? line.end : run + 1;
        while (run_end < line.end && t.linked[run_end] == linked) ++run_end;
        const std::string s = utf8(std::u16string_view(t.text).substr(run, run_end - run));
        cairo_text_extents_t e;
        cairo_text_extents(cr, s.c_str(), &e);
        colour(cr, linked ? link_ink : ink);
        cairo_move_to(cr, x, y + ascent);
        cairo_show_text(cr, s.c_str());
        if (linked) {
            cairo_set_line_width(cr, 1);
            // Rounding down and adding 2.5 centres the underline on a pixel row just below the
            // baseline, so it is not smeared over two rows.
            cairo_move_to(cr, x, std::floor(y + ascent) + 2.5);
            cairo_line_to(cr, x + e.x_advance, std::floor(y + ascent) + 2.5);
            cairo_stroke(cr);
        }
        x += e.x_advance;
        run = run_end;
    }
}

// A text wrapped at width with its first line's top at y.
void text_block(cairo_t* cr, const control_look& look, double x, double y, double width, uint32_t ink,
                uint32_t link_ink)
{
    // Marks are taken out for link controls alone; in other kinds a literal "<a>" is shown as
    // text.
    const marked_text t = look.kind == look_kind::link ? without_link_marks(look.text) : marked_text{look.text, {}};
    if (t.text.empty()) return;
    const double ascent = select_font(cr, look);
    const int32_t h = line_height(cr);
    for (const text_line& line : layout(cr, t.text, width)) {
        draw_line(cr, t, line, x, y, ascent, ink, link_ink);
        y += h;
    }
}

void check_mark(cairo_t* cr, double x, double y)
{
    colour(cr, 0x000000);
    cairo_set_line_width(cr, 2);
    cairo_move_to(cr, x + 3, y + 6);
    cairo_line_to(cr, x + 6, y + 9);
    cairo_line_to(cr, x + 11, y + 3);
    cairo_stroke(cr);
}

void check_box(cairo_t* cr, double x, double y, bool checked)
{
    fill(cr, x, y, box, box, window_colour);
    frame(cr, x, y, box, box, 0x333333);
    if (checked) check_mark(cr, x, y);
}

// The content's lines, measured: an edit's laid-out lines, or a list view's
// rows with the width each needs.
struct content {
    int32_t line = 1;
    std::vector<text_line> lines;
    int32_t width = 0;
};

// Where a list view's row parts start, from the content's left edge.
int32_t list_text_x(const control_look& look) { return 2 + (look.check_boxes ? box + box_gap : 0); }

// A wrap_width of 0 turns wrapping off, and list views ignore it. The font is selected here, so a
// caller that draws afterwards on the same context has it set already.
content measure_content(cairo_t* cr, const control_look& look, double wrap_width)
{
    content c;
    select_font(cr, look);
    const int32_t h = line_height(cr);
    if (look.kind == look_kind::list_view) {
        // A row must hold both its text and its check box with 4 pixels to spare: a text height of
        // 12 gives rows of 17, one of 15 gives 19.
        c.line = std::max(h + 4, box + 4);
        for (const list_row& r : look.rows)
            c.width = std::max(c.width, list_text_x(look) + int32_t(std::ceil(text_advance(cr, r.text))) + 4);
        // A set column width replaces the measured one, even when rows are wider, and so decides
        // whether a horizontal bar appears.
        if (look.column_width > 0) c.width = look.column_width;
        return c;
    }
    c.line = h;
    c.lines = layout(cr, look.text, wrap_width);
    const std::u16string_view text(look.text);
    for (const text_line& l : c.lines)
        c.width = std::max(c.width, int32_t(std::ceil(text_advance(cr, text.substr(l.begin, l.end - l.begin)))));
    return c;
}

// The distance includes the one-pixel frame, which leaves 1 free pixel in a list view and 2 in an
// edit.
int32_t inset_of(const control_look& look) { return look.kind == look_kind::list_view ? 2 : 3; }

// Measures with the bars that the content needs; wrapping edits never
// scroll sideways.
scroll_view measure(cairo_t* cr, const control_look& look, int32_t width, int32_t height, content& c)
{
    scroll_view v;
    v.inset = inset_of(look);
    const bool wraps = look.kind == look_kind::edit && look.wrap;
    // A bar only takes room, so the bars settle within three passes.
    for (int pass = 0; pass < 4; ++pass) {
        v.view_width = std::max(0, width - 2 * v.inset - (v.vertical ? bar : 0));
        v.view_height = std::max(0, height - 2 * v.inset - (v.horizontal ? bar : 0));
        // Wrapping depends on the view's width, which a vertical bar narrows, so the lines are
        // laid out anew in each pass.
        c = measure_content(cr, look, wraps ? v.view_width : 0);
        // measure_content leaves its lines empty for a list view, so the count comes from the
        // rows.
        const int32_t lines = int32_t(look.kind == look_kind::list_view ? look.rows.size() : c.lines.size());
        const bool vertical = int64_t(lines) * c.line > v.view_height;
        const bool horizontal = !wraps && c.width > v.view_width;
        v.line = c.line;
        v.lines = lines;
        v.content_width = c.width;
        v.page = std::max(1, v.view_height / c.line);
        // The geometry was measured with the flags now in v, so it is final once they agree with
        // what the content needs.
        if (vertical == v.vertical && horizontal == v.horizontal) break;
        v.vertical = vertical;
        v.horizontal = horizontal;
    }
    return v;
}

// A bar's track along its length: where its arrows end and its thumb lies.
struct bar_track {
    int32_t start = 0, length = 0;       // along the bar, arrows included
    int32_t arrow = 0;
    int32_t thumb_start = 0, thumb_length = 0;
};

// For a height of 200 without a horizontal bar, length is 198 and the track between the arrows
// 164. With 100 lines, a page of 20 and top at 40, the thumb is 164 * 20 / 100 = 32 long and
// starts at 1 + 17 + 132 * 40 / 80 = 84.
bar_track track_of(const scroll_view& v, const control_look& look, bool vertical, int32_t width, int32_t height)
{
    bar_track t;
    t.start = 1;
    t.length = vertical ? height - 2 - (v.horizontal ? bar : 0) : width - 2 - (v.vertical ? bar : 0);
    // In a short bar the arrows share the length, so they never overlap: a length of 20 gives two
    // arrows of 10 and no track.
    t.arrow = std::min(bar, std::max(0, t.length / 2));
    const int32_t track = std::max(0, t.length - 2 * t.arrow);
    const int64_t total = vertical ? v.lines : v.content_width;
    const int64_t shown = vertical ? v.page : v.view_width;
    const int32_t range = vertical ? v.max_top() : v.max_left();
    // The stored position may lie past the end, for example after the content has shrunk, so it is
    // clamped here as it is in scrolled_content and list_row_at.
    const int32_t at = std::clamp(vertical ? look.top : look.left, 0, range);
    // The thumb is at least 8 pixels long, or the whole track if that is shorter, so that long
    // content still leaves something to grab.
    t.thumb_length = total > 0 ? int32_t(std::max<int64_t>(std::min<int64_t>(8, track), track * shown / total)) : track;
    t.thumb_length = std::min(t.thumb_length, track);
    t.thumb_start = t.start + t.arrow + (range > 0 ? int32_t(int64_t(track - t.thumb_length) * at / range) : 0);
    return t;
}

// A triangle around its centre, 8 pixels across and 4 deep. The sign of d turns it: back points up
// or left, otherwise down or right.
void arrow(cairo_t* cr, double cx, double cy, bool vertical, bool back)
{
    colour(cr, 0x606060);
    const double d = back ? -1 : 1;
    if (vertical) {
        cairo_move_to(cr, cx - 4, cy - 2 * d);
        cairo_line_to(cr, cx + 4, cy - 2 * d);
        cairo_line_to(cr, cx, cy + 2 * d);
    } else {
        cairo_move_to(cr, cx - 2 * d, cy - 4);
        cairo_line_to(cr, cx - 2 * d, cy + 4);
        cairo_line_to(cr, cx + 2 * d, cy);
    }
    cairo_close_path(cr);
    cairo_fill(cr);
}

void scroll_bars(cairo_t* cr, const scroll_view& v, const control_look& look, int32_t w, int32_t h)
{
    for (bool vertical : {true, false}) {
        if (vertical ? !v.vertical : !v.horizontal) continue;
        const bar_track t = track_of(v, look, vertical, w, h);
        // The bar lies one pixel inside the far edge, which leaves the control's frame visible.
        // hit_scroll_bar uses the same offset and must change along with it.
        const double across = vertical ? w - 1 - bar : h - 1 - bar;
        auto box_at = [&](int32_t along, int32_t length, uint32_t rgb) {
            if (vertical) fill(cr, across, along, bar, length, rgb);
            else fill(cr, along, across, length, bar, rgb);
        };
        box_at(t.start, t.length, face);
        box_at(t.thumb_start, t.thumb_length, 0xC2C2C2);
        const double mid = across + bar / 2.0;
        const double first = t.start + t.arrow / 2.0, last = t.start + t.length - t.arrow / 2.0;
        if (vertical) {
            arrow(cr, mid, first, true, true);
            arrow(cr, mid, last, true, false);
        } else {
            arrow(cr, first, mid, false, true);
            arrow(cr, last, mid, false, false);
        }
    }
    // With both bars shown, each track stops short of the corner, so the square between them is
    // filled separately.
    if (v.vertical && v.horizontal) fill(cr, w - 1 - bar, h - 1 - bar, bar, bar, face);
}

// A multi-line edit's lines or a list view's rows, clipped to the view.
void scrolled_content(cairo_t* cr, const control_look& look, int32_t w, int32_t h, uint32_t ink)
{
    content c;
    const scroll_view v = measure(cr, look, w, h, c);
    const int32_t top = std::clamp(look.top, 0, v.max_top()), left = std::clamp(look.left, 0, v.max_left());
    cairo_save(cr);
    // The clip leaves out the frame and the bars, so lines scrolled sideways or cut at the bottom
    // cannot paint over them. It is undone before the bars are drawn, which would otherwise be
    // clipped away.
    cairo_rectangle(cr, 1, 1, w - 2 - (v.vertical ? bar : 0), h - 2 - (v.horizontal ? bar : 0));
    cairo_clip(cr);
    const double ascent = select_font(cr, look);
    const int32_t x = v.inset - left;
    const marked_text plain{look.text, {}};
    // The limit goes past the whole lines of a page, so a last line that is partly visible is
    // drawn too and cut by the clip.
    for (int32_t i = top; i < v.lines && (i - top) * v.line < v.view_height + v.inset; ++i) {
        const int32_t y = v.inset + (i - top) * v.line;
        if (look.kind != look_kind::list_view) {
            draw_line(cr, plain, c.lines[size_t(i)], x, y, ascent, ink, ink);
            continue;
        }
        const list_row& r = look.rows[size_t(i)];
        // The highlight keeps to the client width and does not move with the horizontal scroll. It
        // comes first because the check box and the text lie on top of it.
        if (i == look.selected) fill(cr, 1, y, w - 2, v.line, 0xCCE8FF);
        if (look.check_boxes) check_box(cr, x + 2, y + (v.line - box) / 2.0, (r.state & 0xF000) == 0x2000);
        const marked_text row{r.text, {}};
        draw_line(cr, row, {0, r.text.size()}, x + list_text_x(look), y + (v.line - line_height(cr)) / 2.0, ascent,
                  ink, ink);
    }
    cairo_restore(cr);
    scroll_bars(cr, v, look, w, h);
}

void draw(cairo_t* cr, int32_t w, int32_t h, const control_look& look)
{
    const uint32_t ink = look.enabled ? 0x000000 : 0x808080, link_ink = look.enabled ? 0x0066CC : 0x808080;
    colour(cr, look.kind == look_kind::edit || look.kind == look_kind::list_view ? window_colour : face);
    cairo_paint(cr);
    switch (look.kind) {
    case look_kind::dialog:
        if (look.framed) frame(cr, 0, 0, w, h, 0x707070);
        break;
    case look_kind::button: {
        frame(cr, 0, 0, w, h, 0x707070);
        const double ascent = select_font(cr, look);
        const std::string s = utf8(look.text);
        if (s.empty()) break;
        cairo_text_extents_t e;
        cairo_text_extents(cr, s.c_str(), &e);
        colour(cr, ink);
        // The label's start and the top of its line are rounded to whole pixels. A label wider
        // than the button gets a negative start and is cut alike at both sides.
        cairo_move_to(cr, std::round((w - e.x_advance) / 2), std::round((h - line_height(cr)) / 2.0) + ascent);
        cairo_show_text(cr, s.c_str());
        break;
    }
    case look_kind::check_box: {
        select_font(cr, look);
        const int32_t lh = line_height(cr);
        const int32_t width = std::max(1, w - box - box_gap);
        // A label of one line has the box centred in the control's height; a wrapped label keeps
        // the box at the top, beside its first line.
        const bool one_line = layout(cr, look.text, width).size() <= 1;
        const double box_y = one_line ? std::max(0, (h - box) / 2) : 0;
        check_box(cr, 0, box_y, look.checked);
        // The first line is centred on the box but never starts above the control. With h = 21 and
        // a line of 17 the box is at 4 and the text at 4 - 2 = 2; for a wrapped label -2 becomes
        // 0.
        text_block(cr, look, box + box_gap, std::max(0.0, box_y + (box - lh) / 2.0), width, ink, ink);
        break;
    }
    case look_kind::combo:
        // At most the top 21 pixels are drawn as the field; below it a taller control shows the
        // plain face.
        fill(cr, 0, 0, w, std::min(h, 21), window_colour);
        frame(cr, 0, 0, w, std::min(h, 21), border);
        text_block(cr, look, 4, 4, 0, ink, ink);
        break;
    case look_kind::progress:
        frame(cr, 0, 0, w, h, 0xBCBCBC);
        // The fill lies inside the frame: with w = 102 and a position of 25 it is 25 pixels wide.
        fill(cr, 1, 1, (w - 2) * look.position / 100.0, h - 2, 0x06B025);
        break;
    case look_kind::edit:
        frame(cr, 0, 0, w, h, border);
        if (look.multiline) {
            scrolled_content(cr, look, w, h, ink);
        } else {
            // A single line keeps its start in view; the rest is cut.
            cairo_save(cr);
            cairo_rectangle(cr, 1, 1, w - 2, h - 2);
            cairo_clip(cr);
            // line_height below needs the font, and it is evaluated as an argument before
            // text_block selects the font itself.
            select_font(cr, look);
            text_block(cr, look, 3, std::max(1, (h - line_height(cr)) / 2), 0, ink, ink);
            cairo_restore(cr);
        }
        break;
    case look_kind::list_view:
        frame(cr, 0, 0, w, h, border);
        scrolled_content(cr, look, w, h, ink);
        break;
    case look_kind::link:
    case look_kind::text: text_block(cr, look, 0, 0, w, ink, link_ink); break;
    case look_kind::icon:
        if (look.has_image) fill(cr, 0, 0, w, h, 0x3A6EA5);
        break;
    default: break;
    }
}

// A context on a one-pixel surface, for measuring.
struct measuring_context {
    // The members are initialised in the order they are declared, so surface has to stay before
    // cr, which is created on it.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(surface);
    ~measuring_context()
    {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
};

}  // namespace

// Link marks are left out of the width whatever the control is, and the text is taken as one line
// without looking for line ends. The advance is rounded up, so 40.2 gives 41, and a control of
// that width does not wrap its own text.
size measure_text_line(const logfont_w* font, std::u16string_view text)
{
    measuring_context m;
    control_look look;
    look.has_font = font != nullptr;
    if (font) look.font = *font;
    select_font(m.cr, look);
    const double width = text_advance(m.cr, without_link_marks(text).text);
    return {int32_t(width + 0.999), line_height(m.cr)};
}

scroll_view measure_scroll(const control_look& look, int32_t width, int32_t height)
{
    measuring_context m;
    content c;
    return measure(m.cr, look, width, height, c);
}

// The view must have been measured for this same look and size. The test runs from the ends
// inwards: arrows first, then the track before and after the thumb, and what remains is the thumb.
bar_hit hit_scroll_bar(const scroll_view& v, const control_look& look, int32_t width, int32_t height, point p)
{
    bar_hit hit;
    for (bool vertical : {true, false}) {
        if (vertical ? !v.vertical : !v.horizontal) continue;
        const int32_t across = vertical ? p.x - (width - 1 - bar) : p.y - (height - 1 - bar);
        const int32_t along = vertical ? p.y : p.x;
        const bar_track t = track_of(v, look, vertical, width, height);
        if (across < 0 || across >= bar || along < t.start || along >= t.start + t.length) continue;
        hit.vertical = vertical;
        if (along < t.start + t.arrow) hit.part = bar_part::line_back;
        else if (along >= t.start + t.length - t.arrow) hit.part = bar_part::line_forward;
        else if (along < t.thumb_start) hit.part = bar_part::page_back;
        else if (along >= t.thumb_start + t.thumb_length) hit.part = bar_part::page_forward;
        else hit.part = bar_part::thumb;
        // Set for every part, so it is negative for a point before the thumb; as the offset of a
        // drag it fits when part is thumb.
        hit.thumb_offset = along - t.thumb_start;
        return hit;
    }
    return hit;
}

// The reverse of track_of's thumb_start. With its example the room is 198 - 34 - 32 = 132; a point
// at 90 with an offset of 6 gives at = 66 and (66 * 80 + 66) / 132 = 40, the top it started from.
int32_t thumb_drag_position(const scroll_view& v, const control_look& look, bool vertical, int32_t width,
                            int32_t height, point p, int32_t offset)
{
    const bar_track t = track_of(v, look, vertical, width, height);
    const int32_t room = t.length - 2 * t.arrow - t.thumb_length;
    const int32_t range = vertical ? v.max_top() : v.max_left();
    // Without room for the thumb to move, or without anything to scroll, the position is 0; this
    // also guards the division.
    if (room <= 0 || range <= 0) return 0;
    const int32_t at = (vertical ? p.y : p.x) - offset - (t.start + t.arrow);
    return std::clamp(int32_t((int64_t(at) * range + room / 2) / room), 0, range);
}

int32_t list_row_at(const scroll_view& v, const control_look& look, point p, bool& on_check_box)
{
    on_check_box = false;
    if (p.x < v.inset || p.x >= v.inset + v.view_width || p.y < v.inset || p.y >= v.inset + v.view_height)
        return -1;
    // With top at 5, rows of 17 and an inset of 2, a point at y = 40 lies in the row 5 + 38 / 17 =
    // 7. The space below the last row gives -1.
    const int32_t row = std::clamp(look.top, 0, v.max_top()) + (p.y - v.inset) / v.line;
    if (row >= int32_t(look.rows.size())) return -1;
    // Turned into a content position, so the check box is found where scrolling has moved it. Its
    // columns count over the row's full height, not just over the square.
    const int32_t x = p.x - v.inset + std::clamp(look.left, 0, v.max_left());
    on_check_box = look.check_boxes && x >= 2 && x < 2 + box;
    return row;
}

void paint_control(hwnd window, const control_look& look)
{
    paint_struct ps;
    hdc target = begin_paint(window, &ps);
    rect area;
    get_client_rect(window, &area);
    const int32_t w = rect_width(area), h = rect_height(area);
    if (target && w > 0 && h > 0) {
        hdc memory = create_compatible_dc(nullptr);
        bitmap_info_header header;
        header.width = w;
        // A negative height makes the section's first row the top one.
        header.height = -h;
        void* bits = nullptr;
        hbitmap section = create_dib_section(memory, &header, 0, &bits);
        if (memory && section) {
            // The previous object is kept and selected back before the section is deleted, because
            // a bitmap still selected into a device context cannot be deleted.
            hgdiobj old = select_object(memory, section);
            if (graphics* g = graphics::from_hdc(memory)) {
                draw(g->context(), w, h, look);
                // The drawing object is destroyed before the section is copied, so drawing has
                // ended by the time bit_blt reads the pixels.
                delete g;
                bit_blt(target, 0, 0, w, h, memory, 0, 0, srccopy);
            }
            select_object(memory, old);
        }
        if (section) delete_object(section);
        if (memory) delete_dc(memory);
    }
    // Runs on every path, also when nothing was drawn, because each begin_paint has to be paired
    // with an end_paint.
    end_paint(window, &ps);
}

}  // namespace gui::detail
