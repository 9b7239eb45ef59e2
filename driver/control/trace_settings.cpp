// trace_settings.cpp: names the driver's trace and log files in the
// program-data directory once global.ini is open, and reloads the global
// variables from it.
#include "driver/control/trace_settings.h"

#include "common/ini/cached_ini.h"
#include "common/text/number_scan.h"
#include "common/trace/default_traces.h"
#include "driver/control/global_settings_standin.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"

namespace {
// One auxiliary log: its sink, its list, its files and its size limit.
struct log_files {
    cl::file_trace global_settings::*sink;
    cl::tracer global_settings::*list;
    const char16_t* file;
    const char16_t* old_file;
    uint64_t global_settings::*limit;
    bool timer_only;   // only the flush job writes the file
};

// The packet dump log also flushes inline when a writer at PASSIVE_LEVEL
// fills it: dumps come in bursts that its ring could not hold until the job.
constexpr log_files logs[] = {
    {&global_settings::dump_trace, &global_settings::dump_list, u"dump.txt", u"dump_old.txt",
     &global_settings::max_dump_size, false},
    {&global_settings::fwlog_trace, &global_settings::fwlog_list, u"fwlog.txt", u"fwlog_old.txt",
     &global_settings::max_fwlog_size, true},
    {&global_settings::pinglog_trace, &global_settings::pinglog_list, u"pinglog.txt", u"pinglog_old.txt",
     &global_settings::max_pinglog_size, true},
    {&global_settings::session_log_trace, &global_settings::session_log_list, u"session_log.txt",
     u"session_log_old.txt", &global_settings::max_session_log_size, true},
};

// The [param] text of a key; false when global.ini is not there or lacks it.
bool read_param(global_settings& settings, const char16_t* key, std::u16string& value)
{
    return settings.ini && settings.ini->get_string(settings.section, key, value);
}
}  // namespace

void set_dump_switches(global_settings& settings, uint32_t bits)
{
    settings.dump_port_tx = bits & 0x001;     // apptx: as the applications send
    settings.dump_port_rx = bits & 0x002;     // netrx: as the network delivers
    settings.dump_egress_tx = bits & 0x004;   // nettx: as they go to the network
    settings.dump_egress_rx = bits & 0x008;   // apprx: as the applications receive
    settings.dump_lookup_rx = bits & 0x010;   // ign
    settings.dump_lookup_tx = bits & 0x020;   // ign
    settings.dump_ipv4 = bits & 0x040;        // ip
    settings.dump_ipv6 = bits & 0x080;        // ipr
    settings.meta_active = bits & 0x100;      // meta
}

void trace_files_setup(global_settings& settings)
{
    for (auto& [name, handler] : settings.vars.map)
        if (handler->available())
            handler->load_ini(name.c_str());

    std::u16string directory = program_data_dir() ? *program_data_dir() : std::u16string();
    std::u16string value;
    bool tracing = !read_param(settings, u"trace", value) || cl::str_to_uint(value, false) != 0;
    cl::file_trace* trace = cl::default_file_trace.get();
    if (trace && tracing) {
        trace->set_file_name(directory + u"trace.txt");
        trace->set_old_file(directory + u"trace_old.txt", settings.max_trace_size);
        trace->set_flush_each(false);
        trace->set_no_inline_flush(true);
        trace->check_size(trace_start_roll_size);
    } else if (trace) {
        cl::tracer_remove(&cl::msg_tracer, trace);
        cl::tracer_remove(&cl::error_tracer, trace);
        cl::tracer_remove(&cl::file_only_tracer, trace);
        trace->discard_buffer(true);
    }

    value.clear();
    set_dump_switches(settings, read_param(settings, u"dump", value) ? uint32_t(cl::str_to_int(value, false)) : 0);

    for (const log_files& log : logs) {
        cl::file_trace& sink = settings.*log.sink;
        sink.set_file_name(directory + log.file);
        sink.set_old_file(directory + log.old_file, settings.*log.limit);
        sink.set_flush_each(false);
        if (log.timer_only)
            sink.set_no_inline_flush(true);
        cl::tracer_add(&(settings.*log.list), &sink);
    }

    settings.compute_dump_option_bits();

    for (const char16_t* name : rtt_table_names)
        rtt_tab_load(*rtt_table_named(settings, name), settings.ini, settings.section, name);
}

rtt_tab* rtt_table_named(global_settings& settings, std::u16string_view name)
{
    rtt_tab* tables[] = {&settings.rx_coop_rtt_tab, &settings.tx_coop_rtt_tab, &settings.rx_var_rtt_tab,
                         &settings.tx_var_rtt_tab};
    for (size_t i = 0; i < std::size(tables); ++i)
        if (name == rtt_table_names[i])
            return tables[i];
    return nullptr;
}
