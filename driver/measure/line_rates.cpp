// line_rates.cpp: rate evaluation over the 32-slot history, the send cap
// and the publication into the shared statistics block.
#include "driver/measure/line_rates.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/format/tformat.h"
#include "driver/analyze/budgets.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/chain_parts.h"
#include "driver/control/global_commands.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"

namespace {

// Running totals at a slot boundary: entry 0 is the state before the oldest slot and entry i + 1
// the state after slot i. Subtracting two entries gives the bytes of any window without adding up
// its slots again. The offsets, first_rx_size and the two flags describe just the slot that ended
// there.
struct sums {
    uint32_t cum_sent = 0, cum_acked = 0, cum_untracked = 0, cum_data_max = 0, cum_sampled_data = 0;
    uint32_t first_send = 0, last_ack = 0, cum_rx = 0, first_rx_size = 0;
    bool sent = false, acked = false;
};

bool passthru_on()
{
    const global_settings* gs = the_global_settings();
    return gs && gs->passthru != 0;
}

// Rounds up, so that small traffic still shows as 1: a value of 1 against 300 gives 1. The result
// is capped at 100, and a zero reference gives 0.
int32_t percent_up(uint64_t value, uint64_t reference)
{
    if (reference == 0)
        return 0;
    return int32_t(std::min<uint64_t>((value * 100 + reference - 1) / reference, 100));
}

void zero_rates(stat_info& b)
{
    b.rx_speed = b.tx_speed = b.total_rx_speed = b.total_tx_speed = 0;
    b.rx_scale = b.tx_scale = b.curr_rx_scale = b.curr_tx_scale = 0;
    b.cps = b.rx_cps = b.tx_cps = 0;
}

// Zero is handled apart, since its 64 leading zeros would make the result negative. For example,
// 1500 gives 10.
uint32_t log2_floor(uint64_t v)
{
    return v ? uint32_t(63 - std::countl_zero(v)) : 0;
}

}  // namespace

// Builds running totals over the ring, then tries each window of slots and keeps the fastest send
// and receive rates. The stored maxima can rise here but not fall. With net_talk set, the byte
// counts come from the LAN slots instead of the keeper's own.
void stat_keeper_history_eval(stat_keeper& k)
{
    const bool lan = k.net_talk;
    keeper_history& h = k.history;
    std::array<sums, slot_ring + 1> s{};
    // Bytes sent before the history but not yet acknowledged count as sent at the start, so their
    // acknowledgements are not credited to later sends.
    s[0].cum_sent = lan ? h.lan_unacked_carry : h.unacked_carry;
    s[0].cum_acked = lan ? h.lan_acked_start : 0;
    uint32_t min_rtt = 0xFFFFFFFF;
    for (uint32_t i = 0; i < slot_ring; ++i) {
        const slot_record& own = h.ring(i);
        // The mask wraps the index around the ring, which requires slot_ring to be a power of two.
        const slot_summary& src = lan ? h.lan_slots[(h.first_slot + i) & (slot_ring - 1)] : static_cast<const slot_summary&>(own);
        const sums& p = s[i];
        sums& c = s[i + 1];
        const uint32_t start = i << slot_shift;
        c.cum_sent = p.cum_sent + src.sampled_tx;
        c.cum_acked = p.cum_acked + src.sampled_ack;
        c.cum_untracked = p.cum_untracked + (src.line_tx - src.line_tx_tracked);
        c.cum_sampled_data = p.cum_sampled_data + src.sampled_tx_data;
        c.cum_data_max = std::max(c.cum_sampled_data, src.line_tx_data) + p.cum_data_max;
        c.first_send = lan ? 0 : own.first_send_offset + start;
        c.last_ack = lan ? 0xFFFFF + start : own.last_ack_offset + start;
        c.cum_rx = p.cum_rx + src.line_rx;
        c.first_rx_size = lan ? 0 : own.first_rx_size;
        c.sent = src.sampled_tx != 0;
        c.acked = src.sampled_ack != 0;
        min_rtt = std::min(min_rtt, own.min_rtt_strong);
    }
    k.history_min_rtt = min_rtt;
    // Slots without strong samples hold all ones, so a history without any leaves mindelay as it
    // was.
    k.mindelay = std::min(k.mindelay, min_rtt);
    const uint32_t n = 32;   // 31 once LAN peers share the line
    uint64_t best_acked = 0, best_raw = 0;
    for (uint32_t j = n; j >= 1; --j) {
        // A send window must end in a slot with acknowledgements and, as checked below, begin in
        // one with sends.
        if (!s[j].acked)
            continue;
        for (uint32_t i = 1; i <= j; ++i) {
            // Acknowledgements first cover what was sent before the window. Once they reach no
            // further than that, later starts fail as well because the sent total does not fall,
            // so the search can stop.
            if (s[j].cum_acked <= s[i - 1].cum_sent)
                break;
            if (!s[i].sent)
                continue;
            // The span is at least avg_time, so that a short burst is not taken for a lasting
            // rate. The signed comparison catches a last acknowledgement that lies before the
            // first send.
            const uint64_t span = std::max<uint64_t>(k.avg_time, int64_t(s[j].last_ack) - int64_t(s[i].first_send) > 0
                                                                     ? s[j].last_ack - s[i].first_send
                                                                     : 0);
            const uint64_t a = s[j].cum_sampled_data - s[i - 1].cum_sampled_data;
            const uint64_t b = s[j].cum_data_max - s[i - 1].cum_data_max;
            const uint64_t top = std::max(a, b);
            // The sampled share of the data in parts per million: 600 of 1000 bytes gives 600000.
            // It is 0 when the window has no data.
            const uint64_t coverage = top == 0 ? 0 : std::min<uint64_t>(1000000, a * 1000000 / top);
            // With 1000 bytes carried over and 4000 acknowledged by the end of the first slot,
            // 3000 bytes are credited; over a span of 2000000 µs that is 1500 bytes per second.
            const uint64_t acked = uint64_t(s[j].cum_acked - s[i - 1].cum_sent) * 1000000 / span;
            // The millionths in coverage also turn µs into seconds. 400000 untracked bytes at
            // 600000 over 4000000 µs give 60000, and seven eighths of that, 52500, is added.
            const uint64_t extra = (uint64_t(s[j].cum_untracked - s[i - 1].cum_untracked) * coverage / span) * 7 / 8;
            best_acked = std::max(best_acked, acked);
            best_raw = std::max(best_raw, acked + extra);
        }
    }
    k.best_acked_rate = uint32_t(std::min<uint64_t>(best_acked, 0xFFFFFFFF));
    k.best_raw_rate = uint32_t(std::min<uint64_t>(best_raw, 0xFFFFFFFF));
    k.maxtxacked = std::max(k.maxtxacked, k.best_acked_rate);
    k.curr_max_tx = std::max(k.curr_max_tx, k.best_acked_rate);
    k.maxtxraw = std::max(k.maxtxraw, k.best_raw_rate);

    uint64_t best_rx = 0;
    for (uint32_t j = n; j >= 1; --j) {
        for (uint32_t i = 0; i < j; ++i) {
            const uint64_t span = std::max<uint64_t>(k.avg_time, uint64_t(j - i) << slot_shift);
            // The window covers slots i + 1 to j. The first packet of its first slot is left out,
            // as it marks where the measurement begins.
            const int64_t bytes = int64_t(s[j].cum_rx) - s[i].cum_rx - s[i + 1].first_rx_size;
            if (bytes <= 0)
                continue;
            const uint64_t rate = uint64_t(bytes) * 1000000 / span;
            if (rate <= best_rx)
                continue;
            const int64_t last = int64_t(s[j].cum_rx) - s[j - 1].cum_rx - s[j].first_rx_size;
            const int64_t first = int64_t(s[i + 1].cum_rx) - s[i].cum_rx - s[i + 1].first_rx_size;
            const auto alone = [](int64_t b) { return b <= 0 ? 0 : (uint64_t(b) * 1000000) >> slot_shift; };
            // A window is accepted if neither its first nor its last slot ran faster alone than
            // the window as a whole. A burst at an edge therefore does not set the receive rate.
            if (alone(last) <= rate && alone(first) <= rate)
                best_rx = rate;
        }
    }
    k.best_rx_rate = uint32_t(std::min<uint64_t>(best_rx, 0xFFFFFFFF));
    k.maxrx = std::max(k.maxrx, k.best_rx_rate);
    k.curr_max_rx = std::max(k.curr_max_rx, k.best_rx_rate);
    const uint32_t recent = uint32_t((uint64_t(h.newest().line_rx) * 1000000) >> slot_shift);
    // Averages the newest slot with the previous value: 1000 followed by 3000 gives 2000. A
    // previous value of zero counts as none, so the new rate is taken whole.
    k.recent_rx_rate = k.recent_rx_rate ? uint32_t((uint64_t(recent) + k.recent_rx_rate) / 2) : recent;
    // Last, the regulator's automatic delay targets follow the rates found.
    if (k.regulator)
        k.regulator->auto_delays(stat_keeper_regulator_line(k));
}

// The caps are in bytes per second and all ones means no cap. Known router and link speeds can
// each lower them, and then the send speed is limited to 125 percent of the send cap.
void stat_keeper_tx_cap(stat_keeper& k, bool trace)
{
    k.rx_cap = k.tx_cap = 0xFFFFFFFF;
    const global_settings* gs = the_global_settings();
    const auto clamp32 = [](uint64_t v) { return std::min<uint64_t>(v, 0xFFFFFFFF); };
    if (k.shared_stats) {
        const stat_info& b = *k.shared_stats;
        if (gs && gs->router_info && b.router_link_up && b.router_medium != 4) {
            // The router's current rate is preferred; its maximum serves when the current one is
            // zero.
            const uint64_t up = b.upstream_rate ? b.upstream_rate : b.upstream_max_rate;
            const uint64_t down = b.downstream_rate ? b.downstream_rate : b.downstream_max_rate;
            if (up) {
                k.router_tx = clamp32(up);
                k.tx_cap = std::min(k.tx_cap, k.router_tx);
            }
            if (down) {
                k.router_rx = clamp32(down);
                k.rx_cap = std::min(k.rx_cap, k.router_rx);
            }
        }
        // Link speeds are in bits per second, hence the division by 8.
        if (b.link_speed_tx)
            k.tx_cap = std::min<uint64_t>(k.tx_cap, b.link_speed_tx / 8);
        if (b.link_speed_rx)
            k.rx_cap = std::min<uint64_t>(k.rx_cap, b.link_speed_rx / 8);
    }
    // The upper bound leaves out the no-cap value, and caps of 7000 or less are not applied. A cap
    // of 1000000 limits txspeed to 1250000; a lower txspeed is not raised.
    if (k.tx_cap >= 7001 && k.tx_cap <= 4294967294u) {
        const uint32_t cap = uint32_t(k.tx_cap / 4 * 5);
        if (k.txspeed > cap) {
            k.txspeed = cap;
            if (trace)
                cl::trace_format(analysis_trace(), "txspeed capped to %'?\n", cap);
        }
    }
}

void stat_keeper_publish_rates(stat_keeper& k)
{
    if (!k.shared_stats)
        return;
    stat_info& b = *k.shared_stats;
    keeper_history& h = k.history;
    // In passthru mode the keeper stops and the block shows zero rates and connection counts.
    if (passthru_on()) {
        k.stop();
        zero_rates(b);
        b.tcp_cnt = b.udp_cnt = b.tcp_udp_cnt = 0;
        return;
    }
    const slot_record &s1 = h.newest(), &s2 = h.second_newest();
    // Two slots together span 2^21 µs, so 2097152 bytes in them give 1000000 bytes per second.
    const uint64_t rx_cps = (uint64_t(s1.line_rx) + s2.line_rx) * 1000000 >> 21;
    const uint64_t tx_cps = (uint64_t(s1.line_tx) + s2.line_tx) * 1000000 >> 21;
    b.rx_cps = int32_t(std::min<uint64_t>(rx_cps, INT32_MAX));
    b.tx_cps = int32_t(std::min<uint64_t>(tx_cps, INT32_MAX));
    const estimator_base& e = *k.estimator;
    if (!k.conn_name().empty()) {
        b.rx_scale = int32_t(e.line_to_ip_rate(1, k.maxrx, k.maxiplen));
        b.tx_scale = int32_t(e.line_to_ip_rate(0, k.maxtxraw, k.maxiplen));
        b.curr_rx_scale = int32_t(e.line_to_ip_rate(1, k.curr_max_rx, k.maxiplen));
        b.curr_tx_scale = int32_t(e.line_to_ip_rate(0, k.curr_max_tx, k.maxiplen));
        b.rx_speed = percent_up(rx_cps, uint32_t(b.rx_scale));
        b.tx_speed = percent_up(tx_cps, uint32_t(b.tx_scale));
        const slot_summary &l1 = h.lan_slots[(h.first_slot + slot_ring - 1) & (slot_ring - 1)],
                           &l2 = h.lan_slots[(h.first_slot + slot_ring - 2) & (slot_ring - 1)];
        const uint64_t lan_rx = (uint64_t(l1.ip_rx) + l2.ip_rx) * 1000000 >> 21;
        const uint64_t lan_tx = (uint64_t(l1.ip_tx) + l2.ip_tx) * 1000000 >> 21;
        // The total is not allowed to fall below this machine's own speed, even when the LAN slots
        // show less.
        b.total_rx_speed = std::max(b.rx_speed, percent_up(lan_rx, uint32_t(b.rx_scale)));
        b.total_tx_speed = std::max(b.tx_speed, percent_up(lan_tx, uint32_t(b.tx_scale)));
    }
    b.cps = std::max(b.rx_cps, b.tx_cps);
    b.tx_cps_slow = 0;
    if (!b.disp_ping_time) {
        b.ping_time = b.ping_val = 0;
        b.variance_index = 0;
    } else {
        b.ping_time = int32_t(rtt_ms(s2.strong_count, s2.min_rtt_strong));
        // Grades the round trip: 0 for none, 1 below 50 ms, 2 below 200 ms and 3 from there on.
        b.ping_val = b.ping_time == 0 ? 0 : s2.min_rtt_strong < 50000 ? 1 : s2.min_rtt_strong < 200000 ? 2 : 3;
        const uint32_t l = k.variance / 1000 < 2 ? 0 : log2_floor(k.variance / 1000);
        // A fixed variance gives 0. Otherwise 20000 becomes 20, whose logarithm is 4, so the index
        // is 5 plus ten times the base; the limit of 9 keeps each base within its own ten values.
        b.variance_index = k.vari_fixed ? 0 : std::min<uint32_t>(9, l) + 10 * k.variance_index_base + 1;
    }
    b.variance = k.variance;
    b.variance_certainty = int32_t(k.variance_certainty);
    b.min_delay = k.mindelay == 0xFFFFFFFF ? 0 : (k.mindelay + 500) / 1000;
    b.tx_queue_bytes = int32_t(e.line_to_ip_rate(0, k.queued_bytes, k.maxiplen));
    b.tx_queue_level = k.queue_limit == 0 ? 0 : percent_up(k.queued_bytes, k.queue_limit);
    b.rx_rwin_reduce_bytes = int32_t(k.rwin_bytes - k.rwin_reduced_bytes);
    // rwin_reduced_bytes is the size left after reduction: 48000 of 64000 is 75 percent, so the
    // level is 25. Both sums restart at zero for the next publication.
    b.rx_rwin_reduce_level = k.rwin_bytes == 0 ? 0 : 100 - percent_up(k.rwin_reduced_bytes, k.rwin_bytes);
    k.rwin_bytes = k.rwin_reduced_bytes = 0;
    if (k.chain && k.chain->analyze) {
        b.tcp_cnt = int32_t(k.chain->analyze->tcp.size());
        b.udp_cnt = int32_t(k.chain->analyze->udp.size());
        b.tcp_udp_cnt = b.tcp_cnt + b.udp_cnt;
    }
    const global_settings* gs = the_global_settings();
    const uint32_t latency = gs ? gs->latency : 2;
    b.latency = latency == 1;
    b.latency_mode = int32_t(latency);
    b.assert_count = assert_count.load(std::memory_order_relaxed);
    // Without a scale in both directions the shares are zero and the averages stay unchanged.
    if (b.rx_scale < 1 || b.tx_scale < 1) {
        b.rx_perc_v4 = b.tx_perc_v4 = b.perc_v4 = b.rx_perc_v6 = b.tx_perc_v6 = b.perc_v6 = 0;
    } else {
        // Faster lines get a larger shift: a rate of 1000000 has logarithm 19, which gives 7.
        const uint32_t kt = log2_floor(k.maxtxraw) / 3 + 1, kr = log2_floor(k.maxrx) / 3 + 1;
        // The time since the last publication, in whole slots. If no slot has passed it is zero,
        // and smooth then takes the rate as zero instead of dividing.
        const uint64_t period = uint64_t(h.slot_count - h.slot_count_published) << slot_shift;
        const auto smooth = [period](uint64_t bytes, int64_t avg, uint32_t shift) {
            const int64_t rate = period ? int64_t(bytes * 1000000 / period) : 0;
            // The new rate carries most of the weight: with shift 7, a rate of 12800 and an
            // average of 0 give 12700. Results under 20 become zero, so that faded traffic
            // disappears from the shares.
            const int64_t v = (rate * ((int64_t(1) << shift) - 1) + avg) >> shift;
            return v < 20 ? 0 : v;
        };
        k.avg_tx_v4 = smooth(k.tx_v4, k.avg_tx_v4, kt);
        k.avg_tx_v6 = smooth(k.tx_v6, k.avg_tx_v6, kt);
        k.avg_rx_v4 = smooth(k.rx_v4, k.avg_rx_v4, kr);
        k.avg_rx_v6 = smooth(k.rx_v6, k.avg_rx_v6, kr);
        // Both shares round up, so they can add up to 101: averages of 1 and 2 give 34 and 67.
        const auto share = [](int64_t a, int64_t other) {
            return a + other <= 0 ? 0 : percent_up(uint64_t(a), uint64_t(a + other));
        };
        b.tx_perc_v4 = share(k.avg_tx_v4, k.avg_tx_v6);
        b.tx_perc_v6 = share(k.avg_tx_v6, k.avg_tx_v4);
        b.rx_perc_v4 = share(k.avg_rx_v4, k.avg_rx_v6);
        b.rx_perc_v6 = share(k.avg_rx_v6, k.avg_rx_v4);
        // The overall shares follow the busier direction, with sending taken on a tie.
        const bool rx_side = b.tx_speed < b.rx_speed;
        b.perc_v4 = rx_side ? b.rx_perc_v4 : b.tx_perc_v4;
        b.perc_v6 = rx_side ? b.rx_perc_v6 : b.tx_perc_v6;
    }
    // Updated together with the byte counters below, so that the next period's bytes and slots
    // cover the same time.
    h.slot_count_published = h.slot_count;
    k.tx_v4 = k.tx_v6 = k.rx_v4 = k.rx_v6 = 0;
}
