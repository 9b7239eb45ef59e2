// global_settings_standin.cpp: the stand-ins of the port table, the line
// parameters, the round-trip tables and the other subsystems' variable
// builders; with no port, session or layer yet they do
// nothing but tell an installed observer.
#include "driver/control/global_settings_standin.h"

#include "driver/control/standin_observer.h"

void wlimit_settings_register(global_settings&) {}
void wlimit_settings_unregister(global_settings&) {}
void regulator_settings_register(global_settings&) {}
void regulator_settings_unregister(global_settings&) {}
