// global_settings_standin.h: thin stand-ins for what the variables and
// the global settings object call of subsystems not built yet: the port
// table's notifications, the line parameters' save, the round-trip tables and the builders of the pinger,
// line-parameter, SYN rewriting, window limiting and regulator variables.
// The stand-ins keep nothing; a test sees their calls through the
// stand-in observer. The subsystem that builds the real operation removes
// its stand-in here.
#pragma once

#include <cstdint>
#include <string_view>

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

// Line parameters of a port; "set" writes them to data.ini after it ran.
class stat_keeper;
void stat_keeper_save(stat_keeper* keeper, bool trace);

// A round-trip parameter table of the regulator: c, rtt_c and rtt_100.
struct rtt_tab {
    int kind = 0;   // 0 rx_coop, 1 tx_coop, 2 rx_var, 3 tx_var
    uint32_t c = 0, rtt_c = 0, rtt_100 = 0;
};
void rtt_tab_init(rtt_tab& table, int kind);
// The round-trip parameter tables of the regulator: the command that shows,
// sets and saves one, and its load from the ini file.
void rtt_tab_command(rtt_tab& table, const char16_t* cursor, cl::tracer* out, cl::cached_ini* ini,
                     std::u16string_view section, std::u16string_view name);
void rtt_tab_load(rtt_tab& table, cl::cached_ini* ini, std::u16string_view section, std::u16string_view name);

// Builders of the other subsystems' global variables (they register none yet).
void stat_keeper_settings_register(global_settings& settings);
void stat_keeper_settings_unregister(global_settings& settings);
void pinger_settings_register(global_settings& settings);
void pinger_settings_unregister(global_settings& settings);
void tcpfast_settings_register(global_settings& settings);
void tcpfast_settings_unregister(global_settings& settings);
void wlimit_settings_register(global_settings& settings);
void wlimit_settings_unregister(global_settings& settings);
void regulator_settings_register(global_settings& settings);
void regulator_settings_unregister(global_settings& settings);
