// tray_skin_host.cpp: the tray program's active area and user-message
// variables for the skin engine.
#include "demon/actions/tray_skin_host.h"

#include "demon/actions/skin_actions.h"
#include "demon/messages/user_messages.h"
#include "dll/skin/skin_window.h"

namespace demon {

std::unique_ptr<skin::disp_element> tray_skin_host::make_element(std::u16string_view method, skin::skin_window& window)
{
    if (method != u"activearea") return nullptr;
    return new_speed_disp_activearea(window, window.window_name);
}

int32_t tray_skin_host::message_variable(skin::skin_window& window, int32_t index)
{
    return message_skin_variable(index, window.click_through);
}

}  // namespace demon
