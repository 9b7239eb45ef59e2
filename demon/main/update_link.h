// update_link.h: the tray program's update service: its environment made of
// the tray's ini files, folders, branding, texts and neighbours; the
// periodic check armed at start-up and cancelled at shutdown.
#pragma once

#include "demon/update/update_check.h"

namespace demon {

// The program's one service (made at the first call, kept for the run).
update_service& tray_update_service();
// Its environment, for the menu's commands that take one (the information
// pages, the settings.ini switch).
const update_env& tray_update_env();
// The 300000 ms job on the slow timer.
void arm_update_check();
void cancel_update_check();

// The menus' update commands and information pages on the program's service.
void toggle_update_beta();
void toggle_update_settings_ini();
void menu_check_update_now();
void menu_skip_update_version();
void show_downgrade_window();
void open_analyzer();
void open_traffic_shaping_info();

}  // namespace demon
