// msgbox.h: the one way the tray program shows message boxes: the caption
// is the program's, and every box comes to the foreground.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gui/window_types.h"

namespace demon {

class msgbox {
public:
    // An empty caption becomes the running program file's full path.
    void default_title();
    // owner null: the box has no owner window. With an icon (a resource
    // name) the style's own icon bits give way to it. Answers the button id,
    // 0 when no box was shown.
    int show(gui::hwnd owner, const char16_t* text, uint32_t style, const char16_t* icon);

    std::u16string caption;
};

}  // namespace demon
