// keeper_calls.cpp: what the analysis and the TCP tracking call of the
// port's keeper (measure_calls.h), found through the packet's or the
// port's chain.
#include "driver/analyze/measure_calls.h"

#include <algorithm>

#include "common/format/format.h"
#include "driver/analyze/ping_answer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/tcp_con.h"
#include "driver/common/ts_info.h"
#include "driver/control/chain_parts.h"
#include "driver/measure/pinger.h"
#include "driver/measure/keeper_shaping.h"
#include "driver/measure/regulator_base.h"
#include "driver/measure/stat_keeper.h"

namespace {

// Gives null when the packet has no analyzer, the analyzer no chain or the chain no keeper;
// callers must test for it.
stat_keeper* keeper_of(const ts_info& info)
{
    return info.analyzer && info.analyzer->chain ? info.analyzer->chain->keeper : nullptr;
}

}  // namespace

uint32_t stat_keeper_wire_size(stat_keeper* keeper, const ts_info& info)
{
    // Without an estimator the packet's plain IP size stands in, with no line overhead added.
    if (!keeper || !keeper->estimator)
        return info.wire_total & 0x1FFFF;
    return keeper->estimator->wire_size(estimator_packet_of(info));
}

void stat_keeper_account_packet(stat_keeper* keeper, const ts_info& info)
{
    if (keeper)
        keeper->account_packet(info);
}

void stat_keeper_start(stat_keeper* keeper)
{
    if (!keeper)
        return;
    keeper->start();
    if (keeper->pinger)
        keeper->pinger->start();
}

void stat_keeper_stop(stat_keeper* keeper)
{
    if (!keeper)
        return;
    keeper->stop();
    if (keeper->pinger)
        keeper->pinger->stop();
}

void pinger_load_settings(stat_keeper* keeper)
{
    if (keeper && keeper->pinger)
        keeper->pinger->load_settings();
}

void pinger_save_settings(stat_keeper* keeper)
{
    if (keeper && keeper->pinger)
        keeper->pinger->save_settings();
}

void stat_keeper_time_tick(stat_keeper* keeper, bool port_open)
{
    if (!keeper)
        return;
    if (port_open)
        keeper->time_tick();
    else
        keeper->time_counting = false;
}

bool keeper_add_rtt_sample(const ping_sig& sig, bool is_rtt, bool strong, const ts_info& reply)
{
    stat_keeper* keeper = keeper_of(reply);
    if (!keeper)
        return false;
    const rtt_sample sample{uint32_t(sig.sent), sig.line_size, sig.ip_len};
    // Ping samples leave sampled_tx_data alone and feed no connection's smoothed time. The send
    // time is cut to 32 bits to match the keeper's slot times.
    return keeper->add_rtt_sample(sample, is_rtt, strong, false, nullptr, nullptr, uint32_t(reply.time_us));
}

void keeper_add_tcp_rtt_sample(uint64_t send_us, uint32_t line_size, bool is_rtt, tcp_con& con, const ts_info& ack)
{
    // The observer is told before the keeper is looked up, so it sees samples that no keeper
    // takes.
    if (analysis_observer* o = current_analysis_observer())
        o->called(cl::format("tcp_rtt_sample rtt=%? size=%? is_rtt=%?", int64_t(ack.time_us - send_us), line_size,
                             int(is_rtt)));
    stat_keeper* keeper = keeper_of(ack);
    if (!keeper)
        return;
    const rtt_sample sample{uint32_t(send_us), line_size, line_size};
    // TCP samples are weak ones: they go to the weak minimum, count toward sampled_tx_data and
    // smooth the connection's own rtt_us.
    keeper->add_rtt_sample(sample, is_rtt, false, true, &con.rtt_us, &con.rtt_valid, uint32_t(ack.time_us));
}

bool keeper_note_rx_segment(const ts_info& info, int32_t gap, uint32_t mss)
{
    if (stat_keeper* keeper = keeper_of(info))
        return keeper->note_rx_segment(uint32_t(info.time_us), gap, mss);
    // Without a keeper the same threshold test still answers, but nothing is recorded: with an mss
    // of 1460 and unacked_thresh at 2, the factor is 3 and a gap of 4380 gives true.
    return gap > 0 && uint64_t(gap) >= uint64_t(mss) * std::max<uint32_t>(the_tcp_vars().unacked_thresh, 3);
}

keeper_meta_figures stat_keeper_meta_figures(const ts_analyze& port)
{
    keeper_meta_figures f;
    const stat_keeper* k = port.chain ? port.chain->keeper : nullptr;
    if (!k)
        return f;
    // The keeper holds line rates; the estimator turns them into IP rates for the largest TCP
    // packet length seen. Without an estimator these rates and the method keep their defaults.
    if (const estimator_base* e = k->estimator.get()) {
        f.max_tx_raw_ip = e->line_to_ip_rate(0, k->maxtxraw, k->maxiplen);
        f.max_tx_acked_ip = e->line_to_ip_rate(0, k->maxtxacked, k->maxiplen);
        f.max_rx_ip = e->line_to_ip_rate(1, k->maxrx, k->maxiplen);
        f.method = int32_t(e->method);
    }
    f.mindelay = k->mindelay;
    f.volrx = k->volrx;
    f.voltxraw = k->voltxraw;
    f.time_used = k->time_used;
    f.time_used_authoritative = k->time_used_authoritative;
    // Calibration is asked of the regulator only if there is one.
    if (k->regulator)
        f.calibrated = k->regulator->calibrated(stat_keeper_regulator_line(*k));
    return f;
}
