// rtt_tab.h: the regulator's round-trip tables (the delay target as a
// function of the line's load): creation values, load and save in the
// global settings file, the command that shows and sets one, and the curve.
#pragma once

#include <cstdint>
#include <string_view>

namespace cl {
class cached_ini;
class tracer;
}

// c: a load in percent (1..99); rtt_c: the delay target (µs) at load c;
// rtt_100: the target at full load (never above rtt_c).
struct rtt_tab {
    int kind = 0;   // 0 rx_coop, 1 tx_coop, 2 rx_var, 3 tx_var
    uint32_t c = 0, rtt_c = 0, rtt_100 = 0;
};

// Creation values of the four kinds; another kind leaves the table as it is.
void rtt_tab_init(rtt_tab& table, int kind);
// Replaces the three fields only when all three keys (name + "_c", "_v",
// "_100") are in the section.
void rtt_tab_load(rtt_tab& table, cl::cached_ini* ini, std::u16string_view section, std::u16string_view name);
void rtt_tab_save(const rtt_tab& table, cl::cached_ini* ini, std::u16string_view section, std::u16string_view name);
// The command: without numbers it prints the table; with c, rtt_c and
// rtt_100 it sets and prints it; "-save" before or after saves it.
void rtt_tab_command(rtt_tab& table, const char16_t* cursor, cl::tracer* out, cl::cached_ini* ini,
                     std::u16string_view section, std::u16string_view name);
// The delay target at load percent (0..100) as the print shows it.
uint32_t rtt_tab_at_load(const rtt_tab& table, uint32_t load);
// The delay target for a maximum rate and a current rate (at least 1).
uint32_t rtt_tab_value(const rtt_tab& table, uint64_t max_rate, uint64_t rate);
