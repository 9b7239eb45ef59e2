// page_error_standin.h: the error line of an interior page (icon 770, text
// 771) as the option pages will offer it, until they are built.
#pragma once

#include <string>

#include "platform/gui/window_types.h"

namespace setup {

inline constexpr int32_t id_page_error_icon = 770, id_page_error_text = 771;

// Shows the icon (as it is) and the text, refuses the page change being
// handled (message result -1) and sounds the error beep.
void show_page_error(gui::hwnd page, const std::u16string& text);

}  // namespace setup
