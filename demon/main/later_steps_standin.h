// later_steps_standin.h: the start-up, shutdown and main-window steps whose
// own code comes later (app visibility). Each keeps its place in the order
// and traces that it ran; none does anything else yet. The user messages,
// the after-calibration advice, the main menu and its actions come from
// their own headers, included here for the callers of this one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "demon/menus/main_menu.h"
#include "demon/menus/menu_actions.h"
#include "demon/messages/calibration_advice.h"
#include "demon/messages/user_messages.h"
#include "platform/gui/window_types.h"

namespace demon {

void app_visibility_subscribe();
void app_visibility_unsubscribe();

}  // namespace demon
