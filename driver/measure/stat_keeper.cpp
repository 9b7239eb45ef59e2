// stat_keeper.cpp: the keeper's construction and teardown, its line reset,
// the port facts it reads (section, link speeds), its command handler and
// the send speed that a port's class sets show.
#include "driver/measure/stat_keeper.h"

#include <algorithm>

#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/analysis_access.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/control/chain_parts.h"
#include "driver/control/command_text.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/line_commands.h"
#include "driver/measure/line_rates.h"

// Builds a keeper from the global defaults, then its estimator, shaping layers and regulator, and
// last brings the history and line state to their start values. line_reset restarts the line
// parameters and evaluation_reset the measured state; both also reset the regulator when there is
// one, so they run after it is made. Chain and status block may be null, and the accessors then
// answer with an empty name, 0 or false.
stat_keeper::stat_keeper(chain_parts* chain, cl::tracer* perf_trace, cl::tracer** wperf_slot)
    : chain(chain), shared_stats(chain ? chain->info : nullptr), perf_trace(perf_trace), wperf_slot(wperf_slot)
{
    const global_settings* gs = the_global_settings();
    if (gs) {
        reg_id = gs->reg_id_default;
        vari_fixed = gs->vari_fixed_default;
        if (shared_stats && shared_stats->is_routed)
            net_talk = gs->net_talk_default;
    }
    // Any other default falls back to 3: a stored 5 becomes 3, and make_regulator below gets
    // false.
    if (reg_id != 2 && reg_id != 3)
        reg_id = 3;
    time_base_ms = uint32_t(global_driver_clock.milliseconds.load(std::memory_order_relaxed));
    estimator_create(estimator, method_adaptive);
    shaping = make_keeper_shaping(*this);
    if (shaping)
        regulator = shaping->make_regulator(reg_id == 2);
    history.reset(true, uint32_t(global_driver_clock.microseconds.load(std::memory_order_relaxed)));
    line_reset(false);
    evaluation_reset();
}

stat_keeper::~stat_keeper()
{
    // Timer jobs use the keeper, so they are stopped and waited for before anything is taken
    // apart.
    cancel_timers();
    stat_keeper_vars_unregister(this);
    // Dropped by hand while the whole keeper still exists; members declared after it, such as
    // history and txspeed, would otherwise be destroyed first.
    regulator.reset();
}

std::u16string_view stat_keeper::conn_name() const
{
    return chain && chain->analyze ? chain->analyze->section_name() : std::u16string_view();
}

uint64_t stat_keeper::link_speed_max() const
{
    return shared_stats ? std::max(shared_stats->link_speed_rx, shared_stats->link_speed_tx) : 0;
}

bool stat_keeper::isdn_rates() const
{
    if (!shared_stats || !shared_stats->is_wan_adapter)
        return false;
    // The directions are tested separately and may differ: 64000 in with 128000 out still counts.
    const auto isdn = [](uint64_t s) { return s == 64000 || s == 128000; };
    return isdn(shared_stats->link_speed_rx) && isdn(shared_stats->link_speed_tx);
}

void stat_keeper::line_reset(bool keep_limits)
{
    mindelay = 0xFFFFFFFF;
    maxtxraw = maxtxacked = maxrx = curr_max_rx = curr_max_tx = 0;
    maxdelay = 0;
    volrx = voltxraw = voltxacked = time_used = vollso = volrsc = 0;
    maxiplen = ping_cnt = pong_cnt = 0;
    time_used_authoritative = true;
    // Just these three fields survive with keep_limits; volumes and counters are cleared either
    // way.
    if (!keep_limits) {
        inhibit_bridged = false;
        rx_limit = tx_limit = no_limit;
    }
    burst_cnt = high_diff_cnt = low_diff_cnt = 0;
    variance = 20000;
    variance_certainty = variance_index_base = 0;
    tcp_cons = udp_cons = 0;
    // The order matters: the speed goes back to unlimited, the send cap is then applied to it, and
    // the automatic delays come last, from line figures that are already reset.
    if (regulator)
        regulator->reset_speed();
    stat_keeper_tx_cap(*this, true);
    if (regulator)
        regulator->auto_delays(stat_keeper_regulator_line(*this));
}

void stat_keeper::evaluation_reset()
{
    history.slot_count_published = 0xFFFFFFFF;
    history.slot_count = 0;
    rwin_epoch = 0;
    best_acked_rate = best_raw_rate = best_rx_rate = 0;
    queue_limit = 0x7FFFFFFF;
    history_min_rtt = 0xFFFFFFFF;
    const global_settings* gs = the_global_settings();
    sw_diff = gs ? gs->strong_weak_diff : 50000;
    sw_valid = true;
    tcp_cons_base = udp_cons_base = 0;
    rx_cap = tx_cap = router_rx = router_tx = 0xFFFFFFFFFFFFFFFF;
    select_max_ip_dest = cl::dual_ip_adr{};
    select_max_ip_len = 0;
    select_ip_overhead = 0;
    select_ip_overhead_cnt = 0;
    // Regulator and keeper each hold an rx_regulating flag, so both are cleared here.
    if (regulator)
        regulator->reset_state();
    rx_regulating = false;
    avg_limited_window = 0;
    win_valid = false;
}

bool stat_keeper::command(const char16_t* text, cl::tracer* out)
{
    return line_commands(*this, text, out);
}

uint32_t stat_keeper_tx_speed(const limit_set_port& port)
{
    // The result is 0 when analysis, chain or keeper is absent; an unlimited speed shows as
    // 0x7FFFFFF instead.
    const chain_parts* chain = port.analysis ? port.analysis->chain : nullptr;
    return chain && chain->keeper ? chain->keeper->tx_speed() : 0;
}
