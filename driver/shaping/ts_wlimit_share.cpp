// ts_wlimit_share.cpp: the receive-window limiter's step of every slot: it
// finds the bulk connections, weighs them by class and by what they
// received, and moves their limited windows by the regulator's change,
// with the rounding, clamps and loss caps of each window and the automatic
// class delays.
#include <algorithm>
#include <vector>

#include "common/format/tformat.h"
#include "driver/analyze/tcp_con_print.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/tcp_tracker.h"
#include "driver/shaping/ts_wlimit.h"

namespace {

// x must not be 0. A value of 5,000 with x = 2,920 becomes 2,920, and a value below x becomes 0,
// which round_down_floor avoids.
uint64_t round_down(uint64_t v, uint64_t x)
{
    return v - v % x;
}
// Keeps at least one whole x, so a window rounded with it cannot fall to 0: 1,000 with x = 2,920
// gives 2,920.
uint64_t round_down_floor(uint64_t v, uint64_t x)
{
    return v < x ? x : v - v % x;
}

// The limited window without its scale bits, down to a multiple of 2·mss.
int64_t step_base(uint32_t window, uint32_t mask, uint32_t mss)
{
    return int64_t(round_down(window & ~mask, 2ull * mss));
}

// In thousandths of the bytes received, so the fallback of 3000 means three times the received
// amount. 0 switches the cap in step1 off.
uint32_t self_limit_setting()
{
    const global_settings* g = the_global_settings();
    return g ? g->self_limit : 3000;
}
}  // namespace

// Both passes come through here, and the bounds are taken from step_start, not from the current
// window, so the two passes together cannot exceed what one step may do. A closing step ends
// between half of the start and the start: from 40,000, a target of 10,000 gives 20,000.
void ts_wlimit::clamp_toward(tcp_con& con, const geometry& g, int64_t target)
{
    const int64_t start = con.wl.step_start;
    if (rx_change < 0) {
        set_limwin(con, uint64_t(std::max(start / 2, std::min(target, start))));
        return;
    }
    // The added term lets a start window of 0 grow; doubling alone would keep it there.
    const int64_t hi = std::min<int64_t>(std::max<int64_t>(2ll * g.mss, g.unit) + 2 * start, g.max_window);
    // A step with change 0 may still halve a window, which the fast throttle of step1 uses. An
    // opening step never goes below its start, except for max_window.
    const int64_t lo = std::min<int64_t>(rx_change == 0 ? start / 2 : start, g.max_window);
    set_limwin(con, uint64_t(target <= lo ? lo : std::min(target, hi)));
}

// Rounds first to whole pairs of segments, then to the window's unit. With mss 1,460, unit 256 and
// an opening step without coop_mode, 10,000 becomes 8,760 and then 8,960, the next multiple of
// 256. It reads rx_change, so share_step must have set that before.
void ts_wlimit::round_window(tcp_con& con, const geometry& g)
{
    const uint64_t two_mss = 2ull * g.mss;
    uint64_t w = std::min<uint64_t>(limwin_of(con), g.max_window - two_mss);
    const bool coop = chain && chain->keeper && chain->keeper->coop_mode;
    // A bias of one mss is half the rounding step and so rounds to the nearest pair. The smaller
    // biases lean downwards: a closing window rounds up only when less than half an mss is
    // missing, and under coop_mode not at all.
    uint64_t bias = g.mss;
    if (rx_change < 0)
        bias = coop ? 0 : g.mss / 2;
    else if (coop)
        bias = g.mss / 2;
    const uint64_t a = round_down_floor(w + bias, two_mss);
    // With a unit no larger than two segments this rounds up, so the window still holds the whole
    // pairs found above once its scale bits are gone.
    w = round_down_floor(a + std::min<uint64_t>(two_mss, g.unit) - 1, g.unit);
    w = std::max<uint64_t>(w, g.min_window);
    set_limwin(con, w);
    // The signed 32-bit difference stays right when the sequence numbers wrap.
    const int64_t open = int32_t(con.rx.lim_winend - con.rx.acked);
    if (int64_t(w) < open) {
        // The announced end is drawn back only as far as twice the recent reception plus one mss
        // beyond the new window. With w = 8,960, 5,000 received and mss 1,460 the limit is 20,440:
        // an open window of 30,000 shrinks to that, and one of 15,000 stays.
        const uint64_t e =
            round_down(w + 2ull * (std::max(con.wl.rx_prev, con.wl.rx_cur) + uint64_t(g.mss)) - 1, two_mss);
        if (int64_t(e) < open)
            con.rx.lim_winend = con.rx.acked + uint32_t(e);
    }
}

// With -5,000 remaining, a move of -2,000 leaves -3,000 and one of -7,000 leaves 0, while a move
// of +1,000 changes nothing.
uint32_t ts_wlimit::reduce_remaining(int64_t diff)
{
    // The rest of the change shrinks only by moves in its own direction and
    // stops at 0.
    if (remaining < 0 && diff <= 0)
        remaining = int32_t(std::min<int64_t>(0, int64_t(remaining) - diff));
    else if (remaining > 0 && diff >= 0)
        remaining = int32_t(std::max<int64_t>(0, int64_t(remaining) - diff));
    return 0;
}

// First pass for one selected connection: it fixes the start window, applies the connection's part
// of the change with clamps, loss cap and rounding, and then books what the window really moved.
// What clamps and rounding left over stays in remaining for step2.
void ts_wlimit::step1(tcp_con& con, traffic_class& cls)
{
    const wlimit_vars& v = the_wlimit_vars();
    const geometry g = geometry_of(con);
    const uint32_t self_limit = self_limit_setting();
    const uint32_t received = std::max(con.wl.rx_prev, con.wl.rx_cur);
    // A closing step first cuts a window that is far larger than what the connection receives.
    // With 20,000 received and a setting of 3000, a window of 100,000 starts from 60,000. A
    // connection that received nothing has no figure to go by and is passed over.
    if (rx_change < 0 && self_limit != 0 && (con.wl.rx_prev || con.wl.rx_cur)) {
        uint64_t lim = std::max<uint32_t>(5840, window_cap);
        const uint64_t own = uint64_t(received) * self_limit / 1000;
        if (own > lim)
            lim = std::min<uint64_t>(own, g.max_window);
        set_limwin(con, std::min<uint64_t>(limwin_of(con), lim));
    }
    // Taken after the cut above, so that cut is neither booked against remaining nor counted in
    // the clamps of either pass.
    con.wl.step_start = limwin_of(con);
    const int64_t base = step_base(con.wl.step_start, g.mask, g.mss);
    // The connection's part of the change: its slot bytes times its class
    // weight over the sum of both products of the selection, multiplied
    // before the division so that small parts do not truncate to 0.
    int64_t share = 0;
    if (sel_wrate_sum != 0)
        share = int64_t(__int128(con.wl.slot_bytes) * cls.cwgt * rx_change / __int128(sel_wrate_sum));
    if (share >= 0)
        share = std::min<int64_t>(share, remaining);
    else
        share = std::max<int64_t>(share, remaining);
    // Both the connection and its class must be more than 5 percent above their fair part. The
    // further above, the larger the cut: a quot of 200 gives k = 5 and a fifth of the window, and
    // 512 or more gives half, which is also the lowest clamp_toward lets through.
    if (rx_change <= 0 && v.throttle_fast && con.wl.quot > 105 && cls.wquot > 105) {
        const int64_t k = con.wl.quot >= 512 ? 2 : 1024 / con.wl.quot;
        share = std::min<int64_t>(share, -(base / k));
    }
    clamp_toward(con, g, base + share);
    // Needs at least five gaps and 20 per thousand segments: 6 gaps in 250 segments make 24 and
    // qualify. The cap comes after clamp_toward, so it may push the window below half of its
    // start.
    if (rx_change < 0 && v.avoid_loss && con.gaps.count > 4 && con.rx_segments_slot != 0 &&
        uint64_t(con.gaps.count) * 1000 / con.rx_segments_slot > 19) {
        uint64_t mean, dev;
        gap_stat_figures(con.gaps, mean, dev);
        const uint64_t cap = mean + dev / 2;
        if (cap < limwin_of(con)) {
            set_limwin(con, cap);
            con.wl.loss_capped = true;
        }
    }
    round_window(con, g);
    // Both sides are measured in whole pairs without scale bits, so that rounding remainders do
    // not count as movement.
    const int64_t diff = step_base(limwin_of(con), g.mask, g.mss) - base;
    const int32_t before = remaining;
    reduce_remaining(diff);
    if ((v.wlimit_debug & 1) && chain && chain->keeper)
        cl::trace_format(&cl::msg_tracer, "1: rwin=%?>%? diff=%? dist=%?>%?\n", con.wl.step_start, limwin_of(con),
                         diff, before, remaining);
}

// Second pass, run once every selected connection has had its share: the whole rest is offered to
// each in turn, so the first ones in the order take as much as their clamps allow.
void ts_wlimit::step2(tcp_con& con)
{
    const wlimit_vars& v = the_wlimit_vars();
    const geometry g = geometry_of(con);
    const int64_t base = step_base(con.wl.step_start, g.mask, g.mss);
    const uint32_t before_window = limwin_of(con);
    // A window already under half of its start, as a loss cap can leave it, is not touched;
    // clamp_toward would lift it back to that half.
    if (limwin_of(con) >= con.wl.step_start / 2) {
        clamp_toward(con, g, int64_t(limwin_of(con)) + remaining);
        round_window(con, g);
    }
    const int64_t diff = step_base(limwin_of(con), g.mask, g.mss) - base;
    const int32_t before = remaining;
    reduce_remaining(diff);
    if (v.wlimit_debug & 2)
        cl::trace_format(&cl::msg_tracer, "2: rwin=%?>%? diff=%? dist=%?>%?\n", base, limwin_of(con), diff, before,
                         remaining);
    // Only changed windows get a line; "+" marks a loss cap and "*" a window that this second pass
    // moved.
    if (stats_tracer && limwin_of(con) != con.wl.step_start) {
        std::string line = cl::format("%?: rwin: %?%? %? to %?%?", tcp_con_text(con),
                                      limwin_of(con) < con.wl.step_start ? "close" : "open",
                                      con.wl.loss_capped ? "+" : "", con.wl.step_start, limwin_of(con),
                                      limwin_of(con) != before_window ? "*" : "");
        if (con.wl.loss_capped) {
            uint64_t mean, dev;
            gap_stat_figures(con.gaps, mean, dev);
            const uint64_t pm = con.rx_segments_slot ? uint64_t(con.gaps.count) * 1000 / con.rx_segments_slot : 0;
            line += cl::format(" [pktcnt=%? cnt=%? pm=%? avg=%? dev=%?]", con.rx_segments_slot, con.gaps.count, pm,
                               mean, dev);
        }
        line += "\n";
        cl::trace_format(stats_tracer, "%?", line);
    }
}

// Steers the delay of automatic classes so that their average window lies between 11,680 and
// 23,360: smaller windows get more delay, larger ones less. Relies on share_step for a valid chain
// and regular_set and for fresh cons and awin figures.
void ts_wlimit::adjust_auto_delays()
{
    const uint32_t p = std::max<uint32_t>(chain->keeper ? chain->keeper->mindelay : 0, 1000);
    for (traffic_class* c : chain->regular_set->classes) {
        if (!c->delay_auto)
            continue;
        // wl_work2 serves as a signed countdown. After a change it is 3, so three calls only count
        // down and the fourth may act again, when the windows have had time to respond.
        int32_t& ac = reinterpret_cast<int32_t&>(c->wl_work2);
        if (c->cons == 0) {
            c->delay = 0;
            ac = 0;
        } else if (ac <= 0) {
            const uint64_t l = c->awin;
            if (l >= 1 && l <= 11'680) {
                const uint64_t m = std::max<uint64_t>(p + c->delay, 10'000);
                // At an average of 11,680 the factor is 256/256 and the step equals m; at 5,840 or
                // less it is twice m. With p = 20,000 and no delay yet, that is 20,000 and 40,000,
                // the latter cut to 25,000.
                const uint64_t step = std::min<uint64_t>(std::min<uint64_t>(2'990'080 / l, 512) * m / 256, 25'000);
                c->delay = std::min<uint64_t>(c->delay + step, 10'000'000);
                ac = 3;
            } else if (l > 23'360 && c->delay != 0) {
                const uint64_t m = std::max<uint64_t>(p + c->delay, 10'000);
                // At most half of the delay goes at once. With an average of 35,040, p = 20,000
                // and a delay of 20,000, the formula gives 20,000 and the cap 10,000.
                const uint64_t step = std::min<uint64_t>((l - 23'360) * m / 23'360, c->delay / 2);
                c->delay -= step;
                ac = 3;
            }
        } else {
            --ac;
        }
    }
}

// Figures come first, then the selection, the two passes and finally the reset of the slot
// counters. The figures and the reset also run while nothing is regulated or the windows are
// frozen, so a later step does not start from old sums.
void ts_wlimit::share_step(int32_t change)
{
    if (!chain || !chain->analyze || !chain->regular_set)
        return;
    stat_keeper* keeper = chain->keeper;
    limit_set& set = *chain->regular_set;
    tcp_map& table = chain->analyze->tcp;
    const wlimit_vars& v = the_wlimit_vars();
    const bool reg = regulating();
    const uint32_t maxrx = keeper ? keeper->maxrx : 0;
    const uint64_t now = global_driver_clock.microseconds.load();

    rx_change = change;
    uint64_t rate_sum = 0, cwgt_sum = 0;
    sel_wrate_sum = 0;
    std::vector<tcp_con*> selection;
    for (traffic_class* c : set.classes) {
        c->cons = 0;
        c->rx_rate = 0;
    }
    // A sixteenth of an even split of maxrx: 1,600,000 over 10 connections gives 10,000, the least
    // a bulk connection must have received in the slot.
    const uint32_t d = table.empty() ? 0 : uint32_t(maxrx / table.size()) / 16;
    for (auto& [key, p] : table) {
        tcp_con& con = *p;
        con.wl.release_pending = false;
        // i advances only when the entry has not timed out, so timed_out has to remove the entry
        // it reports, or the loop would not end.
        for (size_t i = 0; i < con.wl.held.size();)
            if (!timed_out(con, i, now))
                ++i;
        con.holding = con.wl.settle_held();
        tcp_con_slot_update(con, maxrx, keeper ? keeper->maxtxraw : 0);
        const geometry g = geometry_of(con);
        const uint32_t header = (con.flags & xcb_ipv6) ? 40 : 20;
        con.wl.bulk = con.wl.slot_bytes >= std::max(header + g.mss, d) && con.state == tcp_state_open && !con.rx.fin;
        if (!con.wl.bulk)
            continue;
        if (traffic_class* c = class_of(con)) {
            ++c->cons;
            const uint64_t bytes = uint64_t(con.rate_ip[1]) + con.rate_ip[3];
            // The divisor grows from 1 to nearly 2 with the low 20 bits of the microsecond clock:
            // halfway through, 3,000,000 bytes count as 2,000,000.
            c->rx_rate += uint32_t((bytes << 20) / ((1u << 20) + (now & 0xFFFFF)));
        }
        con.wl.loss_capped = false;
    }
    for (traffic_class* c : set.classes)
        c->cwgt = std::max<uint32_t>(1, uint32_t(uint64_t(std::max(c->weight, 0)) * 10'000 / std::max(1u, c->cons)));
    for (auto& [key, p] : table)
        if (p->wl.bulk) {
            rate_sum += p->wl.slot_bytes;
            if (traffic_class* c = class_of(*p))
                cwgt_sum += c->cwgt;
        }
    for (traffic_class* c : set.classes) {
        const uint64_t w = uint64_t(std::max(c->weight, 1));
        // 100 means exactly the class's fair part. With two classes of weight 1, one connection
        // each, a rate of 75,000 against a sum of 100,000 gives 150.
        c->wquot = rate_sum == 0 ? 100 : uint32_t(uint64_t(c->rx_rate) * cwgt_sum * 100 / rate_sum / w / 10'000);
    }
    // A connection is receiving while this step steers its window: it is
    // in the selection; every other one loses the mark ("R" of the listing).
    for (auto& [key, p] : table) {
        tcp_con& con = *p;
        con.wl_bits = con.wl_bits & uint8_t(~wl_receiving & 3);
        if (!con.wl.bulk) {
            con.wl.quot = 100;
            continue;
        }
        traffic_class* c = class_of(con);
        const uint64_t cw = c ? c->cwgt : 1;
        con.wl.quot = rate_sum ? uint32_t(uint64_t(con.wl.slot_bytes) * cwgt_sum * 100 / rate_sum / cw) : 100;
        // An opening step leaves out connections at twice their fair part or more, a closing step
        // those at half or less.
        const bool stays = change == 0 || (change > 0 && con.wl.quot < 200) || (change < 0 && con.wl.quot > 50);
        if (!stays) {
            // Without the mark, the connection is handled by the loop that drifts windows towards
            // the class average.
            con.wl.bulk = false;
            continue;
        }
        con.wl_bits = con.wl_bits | wl_receiving;
        selection.push_back(&con);
        // Sums the selected connections only, so that the shares in step1 add up to the whole
        // change.
        sel_wrate_sum += cw * con.wl.slot_bytes;
    }
    for (traffic_class* c : set.classes)
        c->awin = c->wlaw_count ? uint32_t(c->wlaw_sum / c->wlaw_count) : 0;

    if (!v.freeze_limwin) {
        uint64_t cap = wlimit_window_max;
        if (reg) {
            if (keeper && keeper->win_valid && keeper->avg_limited_window < wlimit_window_max)
                cap = keeper->avg_limited_window;
            // A closing or cooperative step caps at 5,840, and an unchanged one takes the middle:
            // an average of 20,000 gives 12,920.
            if (change < 0 || (keeper && keeper->coop_mode))
                cap = std::min<uint64_t>(cap, 5840);
            else if (change == 0)
                cap = (cap + std::min<uint64_t>(cap, 5840)) / 2;
        }
        window_cap = uint32_t(cap);
        if (reg) {
            remaining = change;
            auto weight_of = [this](const tcp_con* con) {
                const traffic_class* c = class_of(*con);
                return uint64_t(con->wl.slot_bytes) / std::max<uint32_t>(c ? c->cwgt : 1, 1);
            };
            // The order decides who gets the change before remaining runs out: closing starts with
            // the connections that receive most for their weight, opening with those that receive
            // least. Equal ones keep the table's order.
            std::stable_sort(selection.begin(), selection.end(), [&](const tcp_con* a, const tcp_con* b) {
                return change <= 0 ? weight_of(a) > weight_of(b) : weight_of(a) < weight_of(b);
            });
            for (tcp_con* con : selection)
                step1(*con, *class_of(*con));
            for (tcp_con* con : selection)
                step2(*con);
            adjust_auto_delays();
            for (auto& [key, p] : table) {
                tcp_con& con = *p;
                if (con.wl.bulk)
                    continue;
                const traffic_class* c = class_of(con);
                // Moves a quarter of the way to the class average: 40,000 with an average of
                // 20,000 becomes 35,000. These moves are not booked against remaining.
                set_limwin(con, (uint64_t(c ? c->awin : 0) + 3ull * limwin_of(con)) / 4);
                const geometry g = geometry_of(con);
                set_limwin(con, std::min<uint64_t>(limwin_of(con), g.max_window - 2ull * g.mss));
                round_window(con, g);
            }
        }
        for (traffic_class* c : set.classes)
            if (c->delay_source)
                c->delay = c->delay_source->delay;
    }
    // The windows are the step's again: an opening share no longer lowers
    // them. The connections that received in the slot (or opened in it)
    // are the ones the next opening shares the line with.
    open_share = 0;
    opened_since_step = 0;
    receiving_cons = 0;
    const uint64_t now_ms = global_driver_clock.milliseconds.load();
    for (auto& [key, p] : table) {
        tcp_con& con = *p;
        // The slot's figure lives on for one more step, because step1 and round_window take the
        // larger of the two.
        con.wl.rx_prev = con.wl.rx_cur;
        con.wl.rx_cur = 0;
        if (receiving(con, now_ms))
            ++receiving_cons;
        con.wl.win_sum = 0;
        con.wl.win_count = 0;
        con.wl.slot_bytes = 0;
        con.rx_segments_slot = 0;
        con.gaps = gap_stat{};
    }
    for (traffic_class* c : set.classes) {
        c->wlaw_sum = 0;
        c->wlaw_count = 0;
        c->wl_work = 0;
    }
    if (keeper)
        keeper->limited_cons = uint32_t(selection.size());
}
