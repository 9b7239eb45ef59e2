// neighbour_recorder.h: the test binary's observer of the stand-ins of code
// not built yet: what they were asked, in order, per group. It is installed
// for every test of this binary; a test that must see the driver as shipped
// (no observer) removes it for a while.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class stat_keeper;

// What the stand-ins of the variables and global settings were asked.
struct neighbour_calls {
    std::vector<std::pair<int, int>> notifications;   // clients_notify_all
    uint32_t post_notifies = 0;                       // clients_post_notify
    std::vector<stat_keeper*> keeper_saves;           // stat_keeper_save
    std::vector<const char*> budget_steps;            // "stop", "start", "recheck"
};
neighbour_calls& neighbour_log();
// The command road's stand-ins ("dump_command in -save",
// "rtt_tab_command rx_coop_rtt_tab [param] ...", "rtt_tab_load ...").
std::vector<std::string>& command_neighbour_log();
// The start and unload stand-ins ("budgets_load", "meta_dump_timer" ...).
std::vector<std::string>& driver_start_neighbour_log();

// Removes the recorder for its lifetime (the stand-ins then see the null
// observer of the shipped driver) and puts it back after.
class without_neighbour_recorder {
public:
    without_neighbour_recorder();
    ~without_neighbour_recorder();
    without_neighbour_recorder(const without_neighbour_recorder&) = delete;
    without_neighbour_recorder& operator=(const without_neighbour_recorder&) = delete;
};
