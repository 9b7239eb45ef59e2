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

}  // namespace demon
