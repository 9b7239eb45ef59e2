// global_settings_standin.cpp: the stand-ins of the port table, the line
// parameters, the round-trip tables and the other subsystems' variable
// builders; with no port, session or layer yet they do
// nothing but tell an installed observer.
#include "driver/control/global_settings_standin.h"

#include "driver/control/standin_observer.h"

void stat_keeper_save(stat_keeper* keeper, bool)
{
    if (standin_observer* o = current_standin_observer())
        o->keeper_saved(keeper);
}

void stat_keeper_settings_register(global_settings&) {}
void stat_keeper_settings_unregister(global_settings&) {}
void pinger_settings_register(global_settings&) {}
void pinger_settings_unregister(global_settings&) {}
void wlimit_settings_register(global_settings&) {}
void wlimit_settings_unregister(global_settings&) {}
void regulator_settings_register(global_settings&) {}
void regulator_settings_unregister(global_settings&) {}
