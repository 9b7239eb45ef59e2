// standin_recorder.h: the test binary's observer of the stand-ins of code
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
struct standin_calls {
    std::vector<std::pair<int, int>> notifications;   // clients_notify_all
    uint32_t post_notifies = 0;                       // clients_post_notify
    std::vector<stat_keeper*> keeper_saves;           // stat_keeper_save
    std::vector<const char*> budget_steps;            // "stop", "start", "recheck"
};
standin_calls& standin_log();
// The command road's stand-ins ("dump_command in -save", ...).
std::vector<std::string>& command_standin_log();
// The start and unload stand-ins ("budgets_load", "meta_dump_timer" ...).
std::vector<std::string>& driver_start_standin_log();

// Removes the recorder for its lifetime (the stand-ins then see the null
// observer of the shipped driver) and puts it back after.
class without_standin_recorder {
public:
    without_standin_recorder();
    ~without_standin_recorder();
    without_standin_recorder(const without_standin_recorder&) = delete;
    without_standin_recorder& operator=(const without_standin_recorder&) = delete;
};
