// global_settings.cpp: construction and destruction of the global settings
// object with its variables, the dump bits, the optional chain layers read
// from global.ini, and the settings flush.
#include "driver/control/global_settings.h"

#include "common/ini/cached_ini.h"
#include "common/text/number_scan.h"
#include "common/timer/passive_timer.h"
#include "driver/control/global_variables.h"

cl::static_slot<global_settings> global_settings_object;
layer_switches the_layer_switches;

// The logs are built from the timers in the initialiser list, and the round-trip tables are set up
// before the first variable is registered. A new group of variables needs a register call here and
// its counterpart in the destructor.
global_settings::global_settings(cl::cached_ini* ini, std::u16string_view section, std::u16string_view reg_path,
                                 cl::passive_timer* flush_timer, cl::passive_timer* slow_timer)
    : ini(ini),
      section(section),
      reg_path(reg_path),
      dump_trace(flush_timer),
      fwlog_trace(slow_timer),
      pinglog_trace(slow_timer),
      session_log_trace(slow_timer)
{
    rtt_tab_init(rx_coop_rtt_tab, 0);
    rtt_tab_init(tx_coop_rtt_tab, 1);
    rtt_tab_init(rx_var_rtt_tab, 2);
    rtt_tab_init(tx_var_rtt_tab, 3);
    compute_dump_option_bits();
    register_global_variables(*this);
    register_analyze_variables(*this);
    stat_keeper_settings_register(*this);
    pinger_settings_register(*this);
    tcpfast_settings_register(*this);
    wlimit_settings_register(*this);
    regulator_settings_register(*this);
    register_rwin_variables(*this);
    // The timer may be null while it is not built; the object then comes up without setting a
    // priority.
    if (flush_timer)
        flush_timer->set_priority(12);
}

global_settings::~global_settings()
{
    // The handlers hold pointers to fields and logs of this object, so they are removed here,
    // while the members still exist.
    unregister_global_variables(*this);
    unregister_analyze_variables(*this);
    stat_keeper_settings_unregister(*this);
    pinger_settings_unregister(*this);
    tcpfast_settings_unregister(*this);
    wlimit_settings_unregister(*this);
    regulator_settings_unregister(*this);
    unregister_rwin_variables(*this);
    // Runs after the groups have removed their own variables and empties the table of anything
    // left.
    var_table_clear(vars);
    cl::cancel_timer_if_set(&meta_timer);
    meta_count = cl::count_data_trace();
    // The members destroy the logs in reverse order, session log first, each
    // file trace before its list.
}

uint32_t global_settings::dump_flags() const
{
    // Each switch becomes 0 or 1 before its shift. Port receive and egress send together give 2 +
    // 4 = 6, which the dump command calls "net". A changed position must also be changed in that
    // command's two tables.
    return uint32_t(meta_active) << 8 | uint32_t(dump_ipv6) << 7 | uint32_t(dump_ipv4) << 6 |
           uint32_t(dump_lookup_tx) << 5 | uint32_t(dump_lookup_rx) << 4 | uint32_t(dump_egress_rx) << 3 |
           uint32_t(dump_egress_tx) << 2 | uint32_t(dump_port_rx) << 1 | uint32_t(dump_port_tx);
}

void global_settings::compute_dump_option_bits()
{
    // Bit 13 is set when its flag is on, the other four when theirs is off. With ASCII and UDP
    // data on and the rest off, the result is 64 + 2 = 66.
    dump_option_bits = (dump_wshark ? 1u << 13 : 0) | (dump_ascii ? 0 : 1u << 12) | (dump_udp_data ? 0 : 1u << 9) |
                       (dump_framing ? 0 : 1u << 6) | (dump_tcp_data ? 0 : 1u << 1);
}

bool global_settings::ini_loaded() const
{
    return ini && ini->has_file();
}

// Only three switches are configurable; the others are always turned on. A null ini is allowed and
// gives the defaults.
void load_module_settings(cl::cached_ini* ini)
{
    layer_switches& s = the_layer_switches;
    s.serializer = s.ts_analyze = s.ts_schedule = true;
    // A missing key keeps the default. A key that is present counts by its number: "0" is off, "2"
    // is on.
    auto read = [ini](const char16_t* key, bool def) {
        std::u16string text;
        if (!ini || !cl::cached_ini_get_value(*ini, global_settings_section, key, text, false))
            return def;
        return cl::str_to_uint(text, false) != 0;
    };
    s.ts_wlimit = read(u"wlimit", true);
    s.ts_tcpfast = read(u"tcpfast", true);
    s.ackfilter = read(u"ackfilter", false);
    s.analysis_context = s.ts_net_talker = s.ts_egress = true;
    s.trace = &cl::msg_tracer;
}

void flush_settings(global_settings& settings, cl::tracer* reply)
{
    // The ports are told first and the trace sinks are flushed last, so lines traced by the steps
    // in between go out too.
    clients_notify_all(1, 0);
    // global.ini's pending changes go out now rather than at the end of the
    // cache's write delay, so that a flush leaves nothing unwritten.
    if (settings.ini)
        settings.ini->flush();
    if (reply)
        cl::trace_write(reply, "settings.ini, data.ini, budgets and traffic stats flushed.\n");
    cl::tracer_flush(&cl::msg_tracer);
}
