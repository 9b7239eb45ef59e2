// dialog_paint.cpp: the dialogs' and controls' pictures: a light face,
// texts in the dialog font, a framed box with its mark for check boxes, a
// framed bar for progress bars, underlined blue texts for links.
#include "platform/gui/dialog_paint.h"

#include <cairo.h>

#include <string>

#include "platform/gui/graphics.h"
#include "platform/gui/memory_dc.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_system.h"
#include "platform/machine/text.h"

namespace gui::detail {

namespace {

void colour(cairo_t* cr, uint32_t rgb)
{
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

void frame(cairo_t* cr, double x, double y, double w, double h, uint32_t rgb)
{
    colour(cr, rgb);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, x + 0.5, y + 0.5, w - 1, h - 1);
    cairo_stroke(cr);
}

// The text without the link marks "<a>" and "</a>".
std::string plain_utf8(const std::u16string& text)
{
    std::u16string plain;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, u"<a>") == 0) {
            i += 3;
        } else if (text.compare(i, 4, u"</a>") == 0) {
            i += 4;
        } else {
            plain += text[i++];
        }
    }
    // A lone surrogate ends the text there: cairo refuses malformed UTF-8.
    std::string out;
    machine::to_utf8(plain, out);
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
        return 10;
    }
    std::u16string face;
    for (size_t i = 0; i < lf_facesize && look.font.face_name[i]; ++i) face += look.font.face_name[i];
    std::string family;
    machine::to_utf8(face, family);
    cairo_select_font_face(cr, family.empty() ? "Sans" : family.c_str(),
                           look.font.italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           look.font.weight >= 600 ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    const int32_t h = look.font.height;
    cairo_set_font_size(cr, h < 0 ? double(-int64_t(h)) : h > 0 ? h * 0.8 : 11.0);
    cairo_font_extents_t e;
    cairo_font_extents(cr, &e);
    return e.ascent;
}

void text_at(cairo_t* cr, double x, double y, const control_look& look, uint32_t rgb, bool underline)
{
    const std::string utf8 = plain_utf8(look.text);
    if (utf8.empty()) return;
    colour(cr, rgb);
    const double ascent = select_font(cr, look);
    cairo_move_to(cr, x, y + ascent);
    cairo_show_text(cr, utf8.c_str());
    if (underline) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, utf8.c_str(), &e);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, x, y + ascent + 2.5);
        cairo_line_to(cr, x + e.x_advance, y + ascent + 2.5);
        cairo_stroke(cr);
    }
}

void draw(cairo_t* cr, int32_t w, int32_t h, const control_look& look)
{
    const uint32_t face = 0xF0F0F0, ink = look.enabled ? 0x000000 : 0x808080;
    colour(cr, look.kind == look_kind::edit || look.kind == look_kind::list_view ? 0xFFFFFF : face);
    cairo_paint(cr);
    switch (look.kind) {
    case look_kind::button:
        frame(cr, 0, 0, w, h, 0x707070);
        text_at(cr, 6, (h - 13) / 2.0, look, ink, false);
        break;
    case look_kind::check_box:
        colour(cr, 0xFFFFFF);
        cairo_rectangle(cr, 0, 1, 13, 13);
        cairo_fill(cr);
        frame(cr, 0, 1, 13, 13, 0x333333);
        if (look.checked) {
            colour(cr, 0x000000);
            cairo_set_line_width(cr, 2);
            cairo_move_to(cr, 3, 7);
            cairo_line_to(cr, 6, 10);
            cairo_line_to(cr, 11, 4);
            cairo_stroke(cr);
        }
        text_at(cr, 18, 1, look, ink, false);
        break;
    case look_kind::combo:
        colour(cr, 0xFFFFFF);
        cairo_rectangle(cr, 0, 0, w, std::min(h, 21));
        cairo_fill(cr);
        frame(cr, 0, 0, w, std::min(h, 21), 0x7A7A7A);
        text_at(cr, 4, 4, look, ink, false);
        break;
    case look_kind::progress:
        frame(cr, 0, 0, w, h, 0xBCBCBC);
        colour(cr, 0x06B025);
        cairo_rectangle(cr, 1, 1, (w - 2) * look.position / 100.0, h - 2);
        cairo_fill(cr);
        break;
    case look_kind::edit:
    case look_kind::list_view:
        frame(cr, 0, 0, w, h, 0x7A7A7A);
        text_at(cr, 3, 3, look, ink, false);
        break;
    case look_kind::link: text_at(cr, 0, 0, look, look.enabled ? 0x0066CC : 0x808080, true); break;
    case look_kind::text: text_at(cr, 0, 0, look, ink, false); break;
    case look_kind::icon:
        if (look.has_image) {
            colour(cr, 0x3A6EA5);
            cairo_rectangle(cr, 0, 0, w, h);
            cairo_fill(cr);
        }
        break;
    default: break;
    }
}

}  // namespace

size measure_text_line(const logfont_w* font, std::u16string_view text)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(surface);
    control_look look;
    look.has_font = font != nullptr;
    if (font) look.font = *font;
    select_font(cr, look);
    cairo_font_extents_t f;
    cairo_font_extents(cr, &f);
    const std::string utf8 = plain_utf8(std::u16string(text));
    cairo_text_extents_t e{};
    if (!utf8.empty()) cairo_text_extents(cr, utf8.c_str(), &e);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return {int32_t(e.x_advance + 0.999), int32_t(f.height + 0.999)};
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
        header.height = -h;
        void* bits = nullptr;
        hbitmap section = create_dib_section(memory, &header, 0, &bits);
        if (memory && section) {
            hgdiobj old = select_object(memory, section);
            if (graphics* g = graphics::from_hdc(memory)) {
                draw(g->context(), w, h, look);
                delete g;
                bit_blt(target, 0, 0, w, h, memory, 0, 0, srccopy);
            }
            select_object(memory, old);
        }
        if (section) delete_object(section);
        if (memory) delete_dc(memory);
    }
    end_paint(window, &ps);
}

}  // namespace gui::detail
