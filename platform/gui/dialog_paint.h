// dialog_paint.h: how the dialog manager's windows look: each paints itself
// into a section through the graphics layer's text and shapes and copies it
// onto its window; texts wrap within their control, and edits and list
// views scroll their content behind scroll bars (internal to platform/gui).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fonts/font_families.h"
#include "platform/gui/window_types.h"

namespace gui::detail {

enum class look_kind { dialog, button, check_box, edit, text, combo, progress, link, list_view, icon, other };

// A row of a list view: its text and its state (the state image in the
// bits 0xF000: 1 unchecked, 2 checked).
struct list_row {
    std::u16string text;
    uint32_t state = 0;
};

struct control_look {
    look_kind kind = look_kind::other;
    std::u16string text;
    bool checked = false;
    bool enabled = true;
    int32_t position = 0;    // progress bars, 0 to 100
    bool has_image = false;  // image statics
    bool has_font = false;   // a font set on the control, else the dialog font
    logfont_w font;
    bool framed = false;     // modal dialogs: framed against the window they cover
    // Edits: the text's lines (ES_MULTILINE), wrapped at the control's
    // width unless the edit scrolls sideways (ES_AUTOHSCROLL).
    bool multiline = false, wrap = false;
    // List views: their rows, check boxes before them, the width of the
    // one column (0: as wide as the widest row) and the selected row.
    std::vector<list_row> rows;
    bool check_boxes = false;
    int32_t column_width = 0;
    int32_t selected = -1;
    // Edits and list views: the first line or row shown, and how many
    // pixels the content is scrolled to the left.
    int32_t top = 0, left = 0;
};

// Paints the window's whole client area (called for wm_paint).
void paint_control(hwnd window, const control_look& look);
// The single line's advance and height in pixels as paint_control draws
// it in the font (null: the dialog font).
size measure_text_line(const logfont_w* font, std::u16string_view text);

// How the content of a multi-line edit or a list view lies in a client
// area of width × height: the height of a line or row, how many there are,
// the content's width, the part inside the frame and the bars, and the
// scroll bars shown (only where the content does not fit).
struct scroll_view {
    int32_t line = 1;                 // pixels a line or row
    int32_t lines = 0;
    int32_t content_width = 0;
    int32_t inset = 0;                // the content's distance from the frame's outer edge
    int32_t view_width = 0, view_height = 0;
    int32_t page = 1;                 // whole lines in the view, at least one
    bool vertical = false, horizontal = false;
    int32_t max_top() const { return std::max(0, lines - page); }
    int32_t max_left() const { return std::max(0, content_width - view_width); }
};
scroll_view measure_scroll(const control_look& look, int32_t width, int32_t height);

// The part of a scroll bar at a point of the client area: the arrows at its
// ends, the track before and after the thumb, the thumb.
enum class bar_part { none, line_back, page_back, thumb, page_forward, line_forward };
struct bar_hit {
    bool vertical = false;
    bar_part part = bar_part::none;
    int32_t thumb_offset = 0;   // the point's distance from the thumb's start
};
bar_hit hit_scroll_bar(const scroll_view& v, const control_look& look, int32_t width, int32_t height, point p);
// The scroll position that puts the thumb's start at the point's place less
// offset (a dragged thumb), within the bar's range.
int32_t thumb_drag_position(const scroll_view& v, const control_look& look, bool vertical, int32_t width,
                            int32_t height, point p, int32_t offset);
// A list view's row at a point of the client area (-1 for none), and
// whether the point is on its check box.
int32_t list_row_at(const scroll_view& v, const control_look& look, point p, bool& on_check_box);

}  // namespace gui::detail
