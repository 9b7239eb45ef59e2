// message_box.cpp: MessageBoxIndirectW: on an X server (or when a test asks
// on the headless screen) a box the user answers, drawn with cairo on a
// layered window; else the recorded message box.
#include "platform/gui/message_box_indirect.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/gui/dialog.h"
#include "platform/gui/headless_menu.h"
#include "platform/gui/layered_canvas.h"
#include "platform/gui/message_box_layout.h"
#include "platform/gui/window_state.h"
#include "platform/gui/window_system.h"
#include "platform/win32/crash/message_box.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

namespace detail {

namespace {

// Shows a modal message box and returns the id of the button the user chose, or hands the request
// to the recorded message box when neither a window backend nor the interactive switch is on. The
// layout is computed once from the texts and the style; painting, hit testing and the answer read
// that same layout, so what is drawn and what can be clicked agree. The box has no child controls:
// its buttons are rectangles painted on a layered window, and the loop in run_message_box turns
// raw mouse and key messages into an answer.
constexpr int32_t title_height = 24, margin = 12, line_height = 16, icon_size = 32, button_width = 80,
                  button_height = 26, button_gap = 10;
constexpr uint32_t msgf_dialogbox = 0;
const char16_t* const box_class = u"#32770";

std::atomic<bool> interactive{false};

// Breaks at '\n' and drops '\r', so "a\r\nb\n" gives "a", "b" and an empty third line. The list
// starts with one empty line, which keeps back() valid and makes an empty text count as one line
// in the layout.
std::vector<std::u16string> lines_of(const std::u16string& text)
{
    std::vector<std::u16string> lines(1);
    for (char16_t c : text) {
        if (c == u'\n')
            lines.emplace_back();
        else if (c != u'\r')
            lines.back() += c;
    }
    return lines;
}

bool has_icon(uint32_t style) { return (style & (mb_iconmask | mb_usericon)) != 0; }

void draw_box(layered_canvas& c, const message_box_layout& l, const std::u16string& text,
              const std::u16string& caption, uint32_t style, int32_t pressed)
{
    cairo_t* cr = c.cr();
    if (!cr) return;
    cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.15, 0.3, 0.6);
    cairo_rectangle(cr, 0, 0, l.width, title_height);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    set_font(cr, true);
    cairo_move_to(cr, 8, 16);
    cairo_show_text(cr, utf8(caption).c_str());
    int32_t text_left = margin;
    if (has_icon(style)) {
        // A user icon wins over the icon bits: 0x80 together with 0x10 gives kind 0, the grey disc
        // with "i", not the red one.
        const uint32_t kind = (style & mb_usericon) ? 0 : (style & mb_iconmask);
        const double cx = margin + icon_size / 2.0, cy = title_height + margin + icon_size / 2.0;
        if (kind == mb_iconhand)
            cairo_set_source_rgb(cr, 0.85, 0.15, 0.15);
        else if (kind == mb_iconwarning)
            cairo_set_source_rgb(cr, 0.95, 0.75, 0.1);
        else if (kind == 0)
            cairo_set_source_rgb(cr, 0.4, 0.4, 0.45);
        else
            cairo_set_source_rgb(cr, 0.2, 0.45, 0.85);
        cairo_arc(cr, cx, cy, icon_size / 2.0, 0, 6.2832);
        cairo_fill(cr);
        const char* mark = kind == mb_iconhand ? "x" : kind == mb_iconquestion ? "?" : kind == mb_iconwarning ? "!" : "i";
        cairo_set_source_rgb(cr, 1, 1, 1);
        set_font(cr, true);
        cairo_set_font_size(cr, 20);
        cairo_move_to(cr, cx - 5, cy + 7);
        cairo_show_text(cr, mark);
        text_left += icon_size + margin;
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    set_font(cr, false);
    // Cairo places text by its baseline, hence the extra 12 pixels below the top of the body: the
    // first line sits at 24 + 12 + 12 = 48, the second at 64.
    int32_t y = title_height + margin + 12;
    for (const auto& line : lines_of(text)) {
        cairo_move_to(cr, text_left, y);
        cairo_show_text(cr, utf8(line).c_str());
        y += line_height;
    }
    for (int32_t i = 0; i < l.button_count; ++i) {
        const rect& b = l.buttons[i];
        // A pressed value of 0 highlights no button, since the ids in use are 1, 6 and 7.
        cairo_set_source_rgb(cr, pressed == l.ids[i] ? 0.75 : 0.88, pressed == l.ids[i] ? 0.82 : 0.88, 0.9);
        cairo_rectangle(cr, b.left, b.top, rect_width(b), rect_height(b));
        // The path is kept after the fill so that the stroke below outlines the same rectangle.
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.4, 0.4, 0.4);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        const char* label = l.ids[i] == idyes ? "Yes" : l.ids[i] == idno ? "No" : "OK";
        cairo_text_extents_t e;
        cairo_text_extents(cr, label, &e);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_move_to(cr, b.left + (rect_width(b) - e.x_advance) / 2, b.top + 17);
        cairo_show_text(cr, label);
    }
}

}  // namespace

// Measures with the same set_font choices draw_box uses, plain for the text and the other for the
// caption; if the two drift apart, the box no longer fits what is drawn in it.
message_box_layout layout_message_box(const std::u16string& text, const std::u16string& caption, uint32_t style)
{
    message_box_layout l;
    const auto lines = lines_of(text);
    // Nothing is drawn here: the one-pixel surface exists because cairo needs a context to measure
    // text.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    double widest = 0;
    set_font(cr, false);
    for (const auto& line : lines) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, utf8(line).c_str(), &e);
        widest = std::max(widest, e.x_advance);
    }
    set_font(cr, true);
    cairo_text_extents_t e;
    cairo_text_extents(cr, utf8(caption).c_str(), &e);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    const int32_t icon_part = has_icon(style) ? icon_size + margin : 0;
    // The low four bits select the button set. Yes/No gets two buttons; any other value gets a
    // single OK.
    l.button_count = (style & 0xF) == mb_yesno ? 2 : 1;
    const int32_t buttons_width = l.button_count * button_width + (l.button_count - 1) * button_gap;
    // The widest of text, button row and caption decides, held between 240 and 1200. Two buttons
    // need 2 * 80 + 10 = 170, or 194 with the margins, so a short Yes/No box is still 240 wide.
    l.width = std::min(1200, std::max({240, int32_t(widest) + icon_part + 2 * margin, buttons_width + 2 * margin,
                                       int32_t(e.x_advance) + 24}));
    // The icon sets a floor for the body: one line alone is 16 high and gives a box of 24 + 12 +
    // 16 + 12 + 26 + 12 = 102, while with an icon the body is 32 and the box 118.
    const int32_t body = std::max(int32_t(lines.size()) * line_height, has_icon(style) ? icon_size : 0);
    l.height = std::min(900, title_height + margin + body + margin + button_height + margin);
    const int32_t top = l.height - margin - button_height;
    // The row is aligned to the right margin: in a box 240 wide, Yes spans 58 to 138 and No 148 to
    // 228.
    int32_t left = l.width - margin - buttons_width;
    if (l.button_count == 2) {
        l.ids[0] = idyes;
        l.ids[1] = idno;
    } else {
        l.ids[0] = idok;
    }
    for (int32_t i = 0; i < l.button_count; ++i) {
        l.buttons[i] = rect{left, top, left + button_width, top + button_height};
        left += button_width + button_gap;
    }
    return l;
}

int32_t run_message_box(hwnd owner, const std::u16string& text, const std::u16string& caption, uint32_t style)
{
    // The box is a window of the dialog class "#32770", registered once by
    // the dialog manager: registered here first with the default
    // procedure, it would leave the dialogs of in-memory templates that
    // come later without theirs.
    detail::register_dialog_classes();
    const message_box_layout l = layout_message_box(text, caption, style);
    monitor_info_ex_w info;
    get_monitor_info_w(monitor_from_point(point{}, monitor_defaulttoprimary), &info);
    const int32_t x = info.work.left + (rect_width(info.work) - l.width) / 2;
    const int32_t y = info.work.top + (rect_height(info.work) - l.height) / 2;
    const hwnd box = create_window_ex_w(ws_ex_topmost | ws_ex_layered, box_class, caption.c_str(), ws_popup, x, y,
                                        l.width, l.height, owner, nullptr, nullptr, nullptr);
    if (!box) return 0;
    // Taken before the box is shown, so that the foreground can go back to this window afterwards.
    const hwnd previous = get_foreground_window();
    // Repaints the whole box on a fresh canvas. The loop below must call it after a change of the
    // pressed button, as nothing else here redraws the box.
    auto paint = [&](int32_t pressed) {
        layered_canvas c(l.width, l.height);
        draw_box(c, l, text, caption, style, pressed);
        c.show_on(box, point{x, y});
    };
    paint(0);
    show_window(box, sw_show);
    int32_t answer = 0, pressed = 0;
    auto button_at = [&](lparam at) {
        // The position arrives as two 16-bit halves. The casts keep the sign, so 0xFFFB left of
        // the box reads as -5 and not as 65531.
        const point p{int16_t(loword(uintptr_t(at))), int16_t(hiword(uintptr_t(at)))};
        for (int32_t i = 0; i < l.button_count; ++i)
            if (point_in_rect(l.buttons[i], p)) return l.ids[i];
        return 0;
    };
    while (!answer) {
        msg m = next_modal_message(owner, msgf_dialogbox, box);
        if (m.message == wm_quit) {
            post_quit_message(int32_t(m.w));   // the program's loop ends after the box
            break;
        }
        // Messages for other windows skip this block and are dispatched below, so the rest of the
        // thread's windows keep working while the box is open.
        if (m.window == box) {
            if (m.message == wm_lbuttondown) {
                pressed = button_at(m.l);
                paint(pressed);
                continue;
            }
            if (m.message == wm_lbuttonup) {
                // A button answers when pressed and released on it.
                if (pressed && button_at(m.l) == pressed) answer = pressed;
                // A release away from the pressed button forgets the press and redraws the buttons
                // as idle; the loop goes on.
                pressed = 0;
                if (!answer) paint(0);
                continue;
            }
            if (m.message == wm_keydown) {
                // Enter and Space take the first button, which is Yes in a Yes/No box. Escape does
                // nothing there, because neither of its answers means cancel.
                if (m.w == vk_return || m.w == vk_space) answer = l.ids[0];
                if (m.w == vk_escape && l.button_count == 1) answer = idok;
                continue;
            }
        }
        translate_message(&m);
        dispatch_message_w(&m);
    }
    destroy_window(box);
    if (previous) set_foreground_window(previous);
    return answer;
}

}  // namespace detail

void headless_message_box_interactive(bool on) { detail::interactive = on; }

int32_t message_box_indirect_w(const msgbox_params_w* params)
{
    if (!params || params->size != sizeof(msgbox_params_w)) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    // A missing text becomes empty on both paths, but a missing caption becomes "Error" only for
    // the drawn box; the recorder is passed the null as it came.
    if (detail::interactive || detail::backend_active())
        return detail::run_message_box(params->owner, params->text ? params->text : u"",
                                       params->caption ? params->caption : u"Error", params->style);
    return win::message_box_w(params->owner, params->text ? params->text : u"", params->caption, params->style);
}

}  // namespace gui
