// message_box_layout.h: where a message box on the screen puts its parts
// (internal to platform/gui; tests read the buttons' places from it).
#pragma once

#include <cstdint>
#include <string>

#include "platform/gui/window_types.h"

namespace gui::detail {

struct message_box_layout {
    int32_t width = 0, height = 0;
    int32_t button_count = 0;
    rect buttons[2];        // in the box
    int32_t ids[2] = {};    // the answer of each button
};

message_box_layout layout_message_box(const std::u16string& text, const std::u16string& caption, uint32_t style);
// The box with the user: drawn on a layered window in the middle of the
// primary monitor, answering when a button is clicked (Enter: the first
// button; Escape: OK of an OK box). The owner is sent WM_ENTERIDLE
// (MSGF_DIALOGBOX, the box) whenever the box waits for input.
int32_t run_message_box(hwnd owner, const std::u16string& text, const std::u16string& caption, uint32_t style);

}  // namespace gui::detail
