// layer_start.h: what the driver's static objects and the settings loader
// start of the layers above the control side. They are declared here and
// built where every layer may be included (driver/module/layer_start.cpp),
// so that the control side includes none of the layers.
#pragma once

// Rows of the driver's static objects (driver_statics.cpp): every layer's
// commands registered with the command registry, removed at exit; the DNS
// name cache's sweep every 10 s on "slow", cancelled at unload.
void layer_commands_row();
void rdns_sweep_row();

// Steps of the one settings load (settings_loader.cpp): the budgets, after
// the module switches; the IP lists and the home network, after the
// hibernation check is armed.
void layer_settings_load_budgets();
void layer_settings_load_lists();
