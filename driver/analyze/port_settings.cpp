// port_settings.cpp: the analysis layer's data.ini section: choosing it,
// loading and saving the port's values there (budget number, usage-report
// counters), the periodic save and the usage-report schedule.
#include "driver/analyze/port_settings.h"

#include <algorithm>
#include <memory>

#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/text/number_scan.h"
#include "common/time/packed_time.h"
#include "common/timer/base_timer.h"
#include "common/trace/tracer.h"
#include "driver/analyze/daily_stats.h"
#include "driver/analyze/measure_calls.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/start_shares.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/global_settings_standin.h"
#include "driver/control/chain_parts.h"
#include "driver/control/settings_loader.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/var_special_handlers.h"
#include "driver/analyze/budget_variable.h"
#include "common/sync/event.h"
#include "driver/control/sh_event.h"
#include "platform/nt/irql.h"

namespace {

// Seconds between usage reports, indexed by the number already sent: ten minutes, an hour, a day,
// a week and four weeks.
const uint32_t report_intervals[5] = {600, 3600, 86400, 604800, 2419200};

bool blank_ascii(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

uint32_t read_uint(cl::cached_ini& data, std::u16string_view section, const char16_t* key)
{
    std::u16string text;
    // A missing key reads as 0, so a section without report entries looks like one that has never
    // reported.
    return data.get_string(section, key, text) ? cl::str_to_uint(text, false) : 0;
}

bool at_passive_level()
{
    return nt::current_irql() == nt::passive_level;
}

// global.ini's switch of the periodic reports.
bool usage_reports_on(cl::cached_ini* global)
{
    return global && global->get_int(u"param", u"send_usage_stats", 0) != 0;
}

}  // namespace

uint32_t usage_report_interval(uint32_t count)
{
    // Counts above 4 stay at the last entry, so a count of 7 still means four weeks.
    return report_intervals[std::min<uint32_t>(count, 4)];
}

uint32_t usage_check_period(uint32_t count)
{
    // A check comes at a twelfth of the interval but no sooner than 600 seconds: count 1 gives
    // 300, raised to 600, and count 2 gives 7200.
    return std::max<uint32_t>(usage_report_interval(count) / 12, 600);
}

std::u16string section_name_of(std::u16string_view name)
{
    std::u16string out(name);
    // Square brackets delimit a section header in an ini file, so they become round ones. Each
    // character is replaced by one other, so "LAN [2]" becomes "LAN (2)" and shares its section
    // with a connection really named that way.
    for (char16_t& c : out) {
        if (c == u'[')
            c = u'(';
        else if (c == u']')
            c = u')';
        else if (blank_ascii(c))
            c = u' ';
    }
    return out;
}

cl::cached_ini* ts_analyze::port_data_ini() const
{
    // A file set on the layer itself wins. The shared data.ini is used only once its settings are
    // loaded and it has a file behind it.
    if (data_file)
        return data_file;
    cl::cached_ini* data = data_ini();
    return settings_loaded.load(std::memory_order_acquire) && data && data->has_file() ? data : nullptr;
}

cl::cached_ini* ts_analyze::port_global_ini() const
{
    return global_file ? global_file : global_ini();
}

void ts_analyze::register_budget_variable()
{
    if (!chain)
        return;
    // The handler keeps pointers into this layer's budget, so the variable must not outlive the
    // layer; select_section removes it when the name becomes empty.
    var_table_insert(chain->variables, u"budget",
                     std::make_unique<var_handler_budget>(&budget.budget_index, &budget));
}

void ts_analyze::select_section(const char16_t* name)
{
    const std::u16string next = section_name_of(name ? name : u"");
    if (next == conn_name)
        return;
    // The save must come before conn_name changes, or the old connection's values would land in
    // the new section. On the first selection the name is still empty and the save does nothing.
    save_port_settings(true);
    conn_name = next;
    if (!conn_name.empty()) {
        cl::trace_write_w(analysis_trace(), cl::format(u"section set to '%?'\n", conn_name));
        load_port_settings();
        arm_timer(save_timer, save_period_ms, &ts_analyze::save_timer_run, true);
        register_budget_variable();
    } else {
        if (chain)
            var_table_remove(chain->variables, u"budget");
        stats_log_write(daily_stats);
        budget_session_stop(&budget);
    }
    if (chain)
        stat_keeper_vars_setup(chain->keeper);
}

void ts_analyze::load_port_settings()
{
    cl::cached_ini* data = port_data_ini();
    if (conn_name.empty())
        return;
    if (data)
        data->reload_locked();
    // The keeper and the pinger load even without a data file; only the budget below needs one.
    if (chain) {
        stat_keeper_load(chain->keeper);
        pinger_load_settings(chain->keeper);
    }
    if (!data)
        return;
    // The file holds the budget number, one above the index: index 2 is stored as 3. A missing
    // entry keeps the current budget.
    const int32_t number = data->get_int(conn_name, u"budget", budget.budget_index + 1);
    budget_session_bind(budget, daily_stats, budget_index_of_number(number));
    budget_recheck(&budget);
}

void ts_analyze::save_port_settings(bool trace)
{
    cl::cached_ini* data = port_data_ini();
    if (conn_name.empty() || !data)
        return;
    if (chain) {
        stat_keeper_save(chain->keeper, trace);
        pinger_save_settings(chain->keeper);
    }
    data->set_int(conn_name, u"budget", budget.budget_index + 1, true);
    stats_log_write(daily_stats);
    budget_session_tick(&budget);   // the session's time so far goes into the save
    budgets_save(data, false);
    // File access needs PASSIVE_LEVEL. At a higher level the values stay in the cached ini until a
    // later flush.
    if (at_passive_level())
        data->flush();
}

void ts_analyze::save_timer_run()
{
    if (stopping)
        return;
    const global_settings* gs = the_global_settings();
    if (gs && !gs->save_in_session)
        return;
    // A closed port stops further runs, but this one still goes on to a last save, unlike
    // usage_timer_run, which returns at once.
    if (status && !status->is_port_open)
        cl::cancel_timer(&save_timer, false);
    save_port_settings(false);
}

void ts_analyze::usage_timer_run()
{
    if (status && !status->is_port_open) {
        cl::cancel_timer(&usage_timer, false);
        return;
    }
    // The timer is left armed here, so the check resumes after a reconnect.
    if (!connected || stopping)
        return;
    usage_report_check(false);
}

void ts_analyze::usage_report_check(bool forced)
{
    cl::cached_ini* data = port_data_ini();
    if (conn_name.empty() || !data)
        return;
    if (!forced && !usage_reports_on(port_global_ini())) {
        cl::cancel_timer(&usage_timer, false);
        return;
    }
    uint32_t count = read_uint(*data, conn_name, u"send_usage_cnt");
    const uint32_t last = read_uint(*data, conn_name, u"send_usage_last");
    const uint32_t now = cl::time_now_value(true);
    // The period is taken before the count goes up, so the next check still follows the old pace.
    const uint32_t period = usage_check_period(count);
    bool report = forced;
    // With count 1, last 1000 and now 4700, the 3700 seconds passed exceed 3600, so a report is
    // due and the count becomes 2. A stored time of 0 makes a report due at once.
    if (!forced && now - last >= usage_report_interval(count)) {
        ++count;
        report = true;
    }
    if (report) {
        data->set_uint(conn_name, u"send_usage_cnt", count, false);
        data->set_uint(conn_name, u"send_usage_last", now, false);
        if (at_passive_level())
            data->flush();
        // The event is set after the counters are stored, so whoever wakes finds the new values.
        if (send_usage_event)
            send_usage_event->set();
        // A forced report leaves the count and the timer alone, but its new time delays the next
        // periodic one.
        if (forced)
            return;
    }
    arm_timer(usage_timer, uint64_t(period) * 1000, &ts_analyze::usage_timer_run, true);
}

void ts_analyze::usage_counters_reset()
{
    cl::cached_ini* data = port_data_ini();
    if (!conn_name.empty() && data) {
        data->set_uint(conn_name, u"send_usage_cnt", 0, true);
        data->set_uint(conn_name, u"send_usage_last", 0, true);
    }
    // The timer is armed even without a section or file; usage_report_check then returns without
    // reporting.
    arm_timer(usage_timer, usage_first_period_ms, &ts_analyze::usage_timer_run, true);
}
