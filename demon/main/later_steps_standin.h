// later_steps_standin.h: the start-up, shutdown and main-window steps whose
// own code comes later (app visibility, the preferences page and the main
// menu). Each keeps its place in the order and traces that it ran; none
// does anything else yet. The
// user messages and the after-calibration advice come from their own
// headers, included here for the callers of this one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "demon/menu/popup_menu.h"
#include "demon/messages/calibration_advice.h"
#include "demon/messages/user_messages.h"
#include "platform/gui/window_types.h"

namespace demon {

void app_visibility_subscribe();
void app_visibility_unsubscribe();
void open_preferences();
// The main window's popup menu, empty until the main menu exists.
class main_menu_standin : public cl::popup_menu {
public:
    void create(void*) override {}
};
main_menu_standin& main_popup_menu();
// The main menu at the cursor; its result.
int show_main_menu(gui::hwnd owner);

}  // namespace demon
