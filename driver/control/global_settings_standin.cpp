// global_settings_standin.cpp: the stand-ins of the port table, the line
// parameters, the round-trip tables and the other subsystems' variable
// builders; with no port, session or layer yet they do
// nothing but tell an installed observer.
#include "driver/control/global_settings_standin.h"

#include "driver/control/standin_observer.h"

#include <string>

namespace {
void note(std::string_view name, std::u16string_view tail = {})
{
    standin_observer* o = current_standin_observer();
    if (!o)
        return;
    std::string text(name);
    text.append(tail.begin(), tail.end());
    o->called(standin_family::command_road, text);
}

std::string narrow(std::u16string_view text)
{
    return std::string(text.begin(), text.end());
}
}  // namespace

void stat_keeper_save(stat_keeper* keeper, bool)
{
    if (standin_observer* o = current_standin_observer())
        o->keeper_saved(keeper);
}

void rtt_tab_command(rtt_tab&, const char16_t* cursor, cl::tracer*, cl::cached_ini*, std::u16string_view section,
                     std::u16string_view name)
{
    if (current_standin_observer())
        note("rtt_tab_command " + narrow(name) + " [" + narrow(section) + "]", cursor);
}

void rtt_tab_load(rtt_tab&, cl::cached_ini*, std::u16string_view section, std::u16string_view name)
{
    if (current_standin_observer())
        note("rtt_tab_load " + narrow(name) + " [" + narrow(section) + "]");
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
