// global_settings_standin.h: thin stand-ins for what the variables and
// the global settings object call of subsystems not built yet: the port
// table's notifications, the line parameters' save and the builders of the pinger,
// line-parameter, window limiting and regulator variables.
// The stand-ins keep nothing; a test sees their calls through the
// stand-in observer. The subsystem that builds the real operation removes
// its stand-in here.
#pragma once

#include <cstdint>
#include <string_view>

#include "driver/control/rtt_tab.h"

namespace cl {
class cached_ini;
class tracer;
}
class global_settings;

// Port table: a chain notification to every port (1 flush, 2 filters, 3
// shaping mode, 4 shape switch, 5 weak/strong reset, ...), and the
// settings-changed notification that re-selects each port's round-trip tables.
void clients_notify_all(int type, int value);
void clients_post_notify();

// Line parameters of a port (driver/measure/line_params_ini.cpp); "set"
// writes them to data.ini after it ran. A test sees each call through the
// stand-in observer.
class stat_keeper;
void stat_keeper_save(stat_keeper* keeper, bool trace);

// The line measurement's global variables (driver/measure/line_vars.cpp).
void stat_keeper_settings_register(global_settings& settings);
void stat_keeper_settings_unregister(global_settings& settings);
// The pinger's global variables (driver/measure/pinger_vars.cpp).
void pinger_settings_register(global_settings& settings);
void pinger_settings_unregister(global_settings& settings);
// The window limiter's and the regulator's global variables
// (driver/shaping/shaping_vars.cpp).
void wlimit_settings_register(global_settings& settings);
void wlimit_settings_unregister(global_settings& settings);
void regulator_settings_register(global_settings& settings);
void regulator_settings_unregister(global_settings& settings);
