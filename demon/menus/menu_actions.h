// menu_actions.h: the operations that the tray menu's items run: web pages,
// the about box, the preferences, the command console, calibration and test
// pings, the speed test and guide, virtual Wi-Fi setup, dial-up, the news
// switch, the translator notice and the firewall hint.
#pragma once

#include <cstdint>
#include <string>

#include "demon/main/update_link.h"

namespace demon {

class _languages_menu;

void show_about_box();
// The about box's text (the box shows it as it is).
std::u16string about_box_text();
void open_main_url();
void open_partner_url();
void open_partner_support_url();
void open_documentation();
void open_upgrade_page();
void open_other_languages_url();
void open_speed_test();
void open_speed_guide();
void open_current_connections();
// Also the command-line option "-settings".
void open_preferences();
// open: 0 closes every status window, 1 opens every one.
void menu_open_status_windows(intptr_t open);
void start_skin_test();
void start_virtual_wifi_setup();
void menu_recalibrate();
void menu_test_pings();
void menu_open_cmd_console();
// The console's start on its own thread (joined by the caller of tests).
void cmd_console_thread();
void ras_dial_entry(intptr_t index);
void ras_hang_up_async(void* connection);
void toggle_check_for_news();
void show_translator_info(_languages_menu* menu);

// The handle the last dial returned (0 before each dial).
void* ras_dial_connection();

}  // namespace demon
