// global_settings_neighbours.cpp: the stand-ins of the port table, the line
// parameters, the round-trip tables and the other subsystems' variable
// builders; with no port, session or layer yet they do
// nothing but tell an installed observer.
#include "driver/filter/global_settings_neighbours.h"

#include "driver/filter/neighbour_observer.h"

void stat_keeper_save(stat_keeper* keeper, bool)
{
    if (neighbour_observer* o = current_neighbour_observer())
        o->keeper_saved(keeper);
}

void rtt_tab_init(rtt_tab& table, int kind)
{
    table = rtt_tab{};
    table.kind = kind;
}

void stat_keeper_settings_register(global_settings&) {}
void stat_keeper_settings_unregister(global_settings&) {}
void pinger_settings_register(global_settings&) {}
void pinger_settings_unregister(global_settings&) {}
void tcpfast_settings_register(global_settings&) {}
void tcpfast_settings_unregister(global_settings&) {}
void wlimit_settings_register(global_settings&) {}
void wlimit_settings_unregister(global_settings&) {}
void regulator_settings_register(global_settings&) {}
void regulator_settings_unregister(global_settings&) {}
