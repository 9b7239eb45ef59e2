// layer_start.cpp: the layers' part of the driver's start, which the control
// side runs without including the layers: their commands without a port,
// the DNS name cache's sweep and their loads at the one settings load.
#include "driver/control/layer_start.h"

#include "common/timer/passive_timer.h"
#include "common/trace/default_traces.h"
#include "common/trace/tracer.h"
#include "driver/analyze/budgets.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/l7/rdns_cache.h"
#include "driver/classify/lists/iplist_registry.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/control/command_registry.h"
#include "driver/control/command_text.h"
#include "driver/control/driver_statics.h"
#include "driver/port/client_commands.h"

namespace {
constexpr layer_command commands[] = {
    {u"prognames", [](const char16_t*&, cl::tracer* reply) { prognames_print(reply); }},
    {u"tvstat", [](const char16_t*&, cl::tracer* reply) { tvstat_print(reply); }},
    {u"foreground_pid",
     [](const char16_t*& cursor, cl::tracer* reply) {
         int32_t number = 0;
         if (read_command_number(cursor, number))
             foreground_pid_set(number);
         else
             cl::trace_write(reply, "missing or invalid program number!\n");
     }},
    {u"protnames", [](const char16_t*&, cl::tracer* reply) { l7_protocols_print(reply); }},
};
}  // namespace

// The port listings are asked before every global word.
void layer_commands_row()
{
    set_first_command_handler(client_commands);
    register_layer_commands(commands);
    register_exit(clear_layer_commands);
}

// The DNS name cache drops its expired names every 10 s on "slow"; the stop
// at unload cancels the sweep.
void rdns_sweep_row()
{
    rdns_cache_start_sweep(slow_timer());
    register_exit(rdns_cache_stop_sweep);
}

void layer_settings_load_budgets()
{
    budgets_load();
}

void layer_settings_load_lists()
{
    iplists_reload(&cl::msg_tracer);
    homenet_load();
}
