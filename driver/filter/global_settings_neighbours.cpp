// global_settings_neighbours.cpp: the stand-ins of the port table, the line
// parameters, the usage sessions, the round-trip tables and the other
// subsystems' variable builders; they only record their calls.
#include "driver/filter/global_settings_neighbours.h"

neighbour_calls& neighbour_log()
{
    static neighbour_calls log;
    return log;
}

void clients_notify_all(int type, int value)
{
    neighbour_log().notifications.emplace_back(type, value);
}

void clients_post_notify()
{
    ++neighbour_log().post_notifies;
}

void stat_keeper_save(stat_keeper* keeper, bool)
{
    neighbour_log().keeper_saves.push_back(keeper);
}

void budget_session_stop(usage_session*)
{
    neighbour_log().budget_steps.push_back("stop");
}

void budget_session_start(usage_session*)
{
    neighbour_log().budget_steps.push_back("start");
}

void budget_recheck(usage_session*)
{
    neighbour_log().budget_steps.push_back("recheck");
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
