// port_commands.cpp: the port's own commands ("perf", "wperf", "cperf",
// "close", "module", "set", "instr_speed", "help"), run on the port's
// serializer like every port command.
#include "driver/port/port_commands.h"

#include "common/format/tformat.h"
#include "driver/control/dump_command.h"
#include "driver/control/global_settings_standin.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"
#include "driver/port/bin_replies.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/shaping/ts_net_talker.h"
#include "driver/shaping/ts_schedule.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/control/command_text.h"
#include "driver/control/global_commands.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/control/shared_stat_info.h"
#include "driver/shaping/ts_tcpfast.h"
#include "driver/control/var_table.h"
#include "driver/shaping/ts_wlimit.h"

namespace {

// Handles the command lines addressed to one port. The first word picks a branch, and a moving
// cursor hands the rest of the text to the shared on/off parser or to the variable handler. The
// display commands change a state in the statistics keeper and the tracer their output goes to,
// and only when the parser returns zero or more. Closing walks the port table under its lock; the
// other branches use the chain without taking a lock and rely on the port's serializer. The result
// tells the caller whether the word was dealt with or goes on to other commands.
constexpr const char* port_help =
    "\nset <v>   set port specific variable (set <v> -? for help)\nmodule <name> on/off  switch module <name> on or "
    "off\nperf on/off   switch statistics display on/off\ncperf on/off  switch class traffic statistics display "
    "on/off\nwperf on/off  switch window limit display on/off\nclose     close LAN port\n";

// A null pointer means the layer is absent and is told apart from a layer that is switched off.
const char* state_of(const uint8_t* enabled) { return !enabled ? "disabled" : *enabled ? "on" : "off"; }

// A layer's enable byte through on_off_switch.
void switch_byte(const char16_t*& cursor, uint8_t* enabled, std::u16string_view name, cl::tracer* out)
{
    if (!enabled) {
        cl::trace_write(out, "module disabled.\n");
        return;
    }
    // A negative result means there is no new state to store, so the byte keeps its value.
    const int result = on_off_switch(cursor, *enabled != 0, name, out);
    if (result >= 0)
        *enabled = uint8_t(result);
}

void module_command(port_chain& chain, const char16_t* cursor, cl::tracer* out)
{
    // These point straight at the layers' own bytes, so a switch takes effect in place. An absent
    // layer gives null, which both state_of and switch_byte accept.
    uint8_t* wlimit = chain.wlimit ? &chain.wlimit->enabled : nullptr;
    uint8_t* tcpfast = chain.tcpfast ? &chain.tcpfast->enabled : nullptr;
    const std::u16string_view name = command_word(cursor);
    if (name.empty()) {
        cl::trace_format(out, "wlimit is %?\ntcpfast is %?\n", state_of(wlimit), state_of(tcpfast));
        const char* talk = !chain.net_talker ? "disabled" : chain.keeper_flag() ? "on" : "off";
        cl::trace_format(out, "net_talk is %?\n", talk);
    } else if (name == u"wlimit") {
        switch_byte(cursor, wlimit, u"wlimit", out);
    } else if (name == u"tcpfast") {
        switch_byte(cursor, tcpfast, u"tcpfast", out);
    } else if (name == u"net_talk") {
        // The switch lives in the keeper while the work is done by the layer, so both must exist
        // before the flag can be changed.
        if (!chain.net_talker || !chain.keeper) {
            cl::trace_write(out, "module disabled.\n");
            return;
        }
        const int result = on_off_switch(cursor, chain.keeper->net_talk, u"net_talk", out);
        if (result >= 0)
            chain.keeper->net_talk = result != 0;
    } else {
        cl::trace_write(out, "module not found.\n");
    }
}

void close_command(port_chain& chain, cl::tracer* out)
{
    stat_info* info = chain.info;
    // The WAN test comes first, so a WAN port gets the RAS message even when it is already closed.
    if (chain.head && chain.head->is_wan) {
        cl::trace_write(out, "cannot close a WAN port this way.  use RAS to disconnect the port.\n");
    } else if (info && info->is_port_open) {
        cl::trace_write(out, "port close initiated.\n");
        port_close(chain);
    } else {
        cl::trace_write(out, "port is already closed.\n");
    }
}

}  // namespace

void port_close(port_chain& chain)
{
    cl::mutex_auto g(&port_table.lock);
    // The walk goes on after a match because WAN ports may share one chain. Each disconnect runs
    // with the table's lock held.
    for (ndis_client* p : port_table.ports)
        if (p->chain == &chain)
            p->disconnect(nullptr);
}

bool port_commands(port_chain& chain, const char16_t* text, cl::tracer* out)
{
    const char16_t* cursor = text;
    const std::u16string_view word = command_word(cursor);
    stat_keeper* keeper = chain.keeper;
    if (word == u"perf") {
        if (!keeper) {
            cl::trace_write(out, "instance not running.\n");
            return answered;
        }
        const int r = on_off_switch(cursor, keeper->perf, u"perf", out);
        if (r >= 0) {
            // Switching on directs the output to the chain's own tracer, whatever tracer the
            // command's reply goes to.
            keeper->perf_sink = r ? chain.trace : nullptr;
            keeper->perf = r != 0;
        }
    } else if (word == u"wperf") {
        // Both are needed: the flag is kept in the keeper, the tracer in the window limit layer.
        if (!keeper || !chain.wlimit) {
            cl::trace_write(out, "instance not running.\n");
            return answered;
        }
        const int r = on_off_switch(cursor, keeper->wperf, u"wperf", out);
        if (r >= 0) {
            chain.wlimit->stats_tracer = r ? chain.trace : nullptr;
            keeper->wperf = r != 0;
        }
    } else if (word == u"cperf") {
        if (!keeper) {
            cl::trace_write(out, "instance not running.\n");
            return answered;
        }
        // There is no separate flag for this display: a non-null class tracer is the "on" state.
        const int r = on_off_switch(cursor, keeper->class_tracer != nullptr, u"cperf", out);
        if (r >= 0) {
            keeper->class_tracer = r ? chain.trace : nullptr;
            keeper->header_counter = 255;
        }
    } else if (word == u"close") {
        close_command(chain, out);
    } else if (word == u"module") {
        module_command(chain, cursor, out);
    } else if (word == u"set") {
        var_set_command(cursor, out, chain.variables, keeper);
    } else if (word == u"instr_speed") {
        cl::trace_write(out, instr_speed_command());
    } else if (word == u"help") {
        cl::trace_write(out, port_help);
        return passed_on;
    } else {
        return passed_on;
    }
    return answered;
}
