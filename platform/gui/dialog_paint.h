// dialog_paint.h: how the dialog manager's windows look: each paints itself
// into a section through the graphics layer's text and shapes and copies it
// onto its window (internal to platform/gui).
#pragma once

#include <cstdint>
#include <string>

#include "platform/fonts/font_families.h"
#include "platform/gui/window_types.h"

namespace gui::detail {

enum class look_kind { dialog, button, check_box, edit, text, combo, progress, link, list_view, icon, other };

struct control_look {
    look_kind kind = look_kind::other;
    std::u16string text;
    bool checked = false;
    bool enabled = true;
    int32_t position = 0;    // progress bars, 0 to 100
    bool has_image = false;  // image statics
    bool has_font = false;   // a font set on the control, else the dialog font
    logfont_w font;
};

// Paints the window's whole client area (called for wm_paint).
void paint_control(hwnd window, const control_look& look);
// The single line's advance and height in pixels as paint_control draws
// it in the font (null: the dialog font).
size measure_text_line(const logfont_w* font, std::u16string_view text);

}  // namespace gui::detail
