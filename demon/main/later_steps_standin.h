// later_steps_standin.h: the start-up, shutdown and main-window steps whose
// own code comes later (the update check, incompatible software, dump
// counting, the automation object, the preferences page,
// user messages, the main menu and the mshta step of exit_program). Each
// keeps its place in the order and traces that it ran; none does anything
// else yet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "demon/menu/popup_menu.h"
#include "platform/gui/window_types.h"

namespace demon {

void arm_update_check();
void cancel_update_check();
void check_incompatible_software();
void cancel_incompatible_software_hints();
void cancel_calibration_advice();
void show_calibration_advice();
void count_crash_dumps();
void register_config_object();
void revoke_config_object();
void open_preferences();
void handle_add_msg(std::u16string_view text);
void show_user_message(std::u16string_view first, std::u16string_view second);
// The main window's popup menu, empty until the main menu exists.
class main_menu_standin : public cl::popup_menu {
public:
    void create(void*) override {}
};
main_menu_standin& main_popup_menu();
// The main menu at the cursor; its result.
int show_main_menu(gui::hwnd owner);
// Closes the pages of the HTML application host; true when none is left.
bool close_hta_pages();

}  // namespace demon
