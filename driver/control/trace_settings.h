// trace_settings.h: the one-time set-up of the driver's trace and log files
// once global.ini is open: every global variable reloaded from the file,
// trace.txt on or off, the packet dump switches, the four auxiliary logs
// with their roll-over files, and the round-trip tables.
#pragma once

#include <cstdint>
#include <string_view>

class global_settings;
struct rtt_tab;

// Size at which a trace.txt left by an earlier run is rolled over at start.
inline constexpr uint64_t trace_start_roll_size = 0x9E0000;

// Runs once per driver start, on the settings loader's thread at
// PASSIVE_LEVEL, after the program-data directory has been read.
void trace_files_setup(global_settings& settings);

// The packet dump switches from the [param] "dump" number (the layout that
// the "dump" command saves): bit 0 apptx, 1 netrx, 2 nettx, 3 apprx, 4 and
// 5 the two that "ign" sets, 6 ip, 7 ipr, 8 meta; higher bits are ignored.
void set_dump_switches(global_settings& settings, uint32_t bits);

// The four round-trip tables of the global settings by their names (which
// are also their commands and ini keys), in load order; null for any other
// name.
inline constexpr const char16_t* rtt_table_names[] = {u"rx_coop_rtt_tab", u"tx_coop_rtt_tab", u"rx_var_rtt_tab",
                                                      u"tx_var_rtt_tab"};
rtt_tab* rtt_table_named(global_settings& settings, std::u16string_view name);
