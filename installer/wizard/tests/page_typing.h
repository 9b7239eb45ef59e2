// page_typing.h: typing into a control of the page that the headless sheet
// shows, as a step of a wizard driver's script.
#pragma once

#include <string>

#include "platform/gui/dialog.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"

namespace page_typing {

// A control of the page that the sheet shows; null when it has none.
inline gui::hwnd shown_control(int32_t id)
{
    const gui::hwnd sheet = gui::get_foreground_window();
    for (gui::hwnd child = gui::find_window_ex_a(sheet, nullptr, nullptr, nullptr); child;
         child = gui::find_window_ex_a(sheet, child, nullptr, nullptr))
        if (gui::hwnd c = gui::get_dlg_item(child, id); c && gui::is_window_visible(child)) return c;
    return nullptr;
}

inline gui::wizard_action type_text(int32_t id, std::u16string text)
{
    return gui::wizard_action::call([id, text] { gui::set_window_text_w(shown_control(id), text.c_str()); });
}

}  // namespace page_typing
