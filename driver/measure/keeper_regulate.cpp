// keeper_regulate.cpp: the keeper's side of its send-speed regulator: the
// line figures handed to the step and taken back, the regulator part of the
// slot tick (scheduler rate, window limiter), the delta limit of a receive
// change, the shaping predicates and the regulator's creation by kind.
#include "driver/measure/keeper_shaping.h"

#include <algorithm>
#include <string>

#include "driver/analyze/measure_calls.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/var_handlers.h"
#include "driver/control/var_table.h"
#include "driver/measure/line_params_ini.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"

namespace {

// Joins a port's keeper to its send-speed regulator. On a slot tick the keeper's line figures are
// copied into a regulator_line, the regulator steps on that copy, and the figures it may move are
// copied back; its receive change then goes to the window limiter and the slot's sums restart from
// zero. Connection openings, notifications and queries reach the same regulator between ticks, and
// a keeper may have none. Creating a regulator loads its per-link values before its automatic
// delays are set, and the old one's variables leave the port's table before it is destroyed.
bool shaping_active(const stat_keeper& k, bool tx)
{
    const global_settings* gs = the_global_settings();
    if (!gs || gs->passthru != 0 || !k.shared_stats || k.shared_stats->ts_state != 2)
        return false;
    return tx ? gs->tx_shape : gs->rx_shape;
}

// Copies only the traffic figures: a slot_summary, which is what LAN peers exchange, carries no
// round-trip minima or sample counts.
regulator_slot slot_view(const slot_summary& s)
{
    regulator_slot r;
    r.line_tx = s.line_tx;
    r.line_rx = s.line_rx;
    r.line_rx_tcp = s.line_rx_tcp;
    return r;
}

}  // namespace

bool stat_keeper_tx_shaping_active(const stat_keeper& k) { return shaping_active(k, true); }
bool stat_keeper_rx_shaping_active(const stat_keeper& k) { return shaping_active(k, false); }

// Latency setting 1 forces the mode even with no peer heard; otherwise net_talk must be on and at
// least one LAN peer counted in the history.
bool stat_keeper_coop_mode(const stat_keeper& k)
{
    const global_settings* gs = the_global_settings();
    return (gs && gs->latency == 1) || (k.net_talk && k.history.lan_peer_count != 0);
}

bool stat_keeper_settled(const stat_keeper& k)
{
    return !k.regulator || k.regulator->is_settled(stat_keeper_regulator_line(k));
}

uint32_t stat_keeper_queue_rate(const stat_keeper& k)
{
    return stat_keeper_tx_shaping_active(k) ? k.txspeed : 12'500'000;
}

regulator_line stat_keeper_regulator_line(const stat_keeper& k)
{
    regulator_line l;
    const keeper_history& h = k.history;
    // The newest slot lies 31 places after the oldest in the ring: with first_slot 5 it is (5 +
    // 31) & 31 = 4. The LAN ring below uses the same index.
    const slot_record& s = h.slots[(h.first_slot + slot_ring - 1) & (slot_ring - 1)];
    l.own.min_rtt_strong = s.min_rtt_strong;
    l.own.min_rtt_weak = s.min_rtt_weak;
    l.own.line_tx = s.line_tx;
    l.own.line_rx = s.line_rx;
    l.own.line_rx_tcp = s.line_rx_tcp;
    l.own.strong_count = s.strong_count;
    l.own.weak_count = s.weak_count;
    // The LAN's combined slot counts only while other machines share the
    // line.
    l.lan_shared = k.net_talk && k.shaping && k.shaping->lan_machines() > 1;
    l.lan = l.lan_shared ? slot_view(h.lan_slots[(h.first_slot + slot_ring - 1) & (slot_ring - 1)]) : l.own;
    l.maxtxraw = k.maxtxraw;
    l.maxtxacked = k.maxtxacked;
    l.maxrx = k.maxrx;
    l.curr_max_tx = k.curr_max_tx;
    l.curr_max_rx = k.curr_max_rx;
    l.best_acked_rate = k.best_acked_rate;
    l.best_rx_rate = k.best_rx_rate;
    l.mindelay = k.mindelay;
    l.maxdelay = k.maxdelay;
    l.variance = k.variance;
    l.tx_limit = k.tx_limit;
    l.rx_limit = k.rx_limit;
    l.recent_rx_rate = k.recent_rx_rate;
    l.sw_diff = k.sw_diff;
    l.first_slot = h.first_slot;
    l.rwin_epoch = k.rwin_epoch;
    l.last_strong_count = k.last_strong_count;
    l.window_measure_sum = k.window_measure_sum;
    l.window_measure_count = k.window_measure_count;
    l.limited_window_sum = k.limited_window_sum;
    l.limited_window_count = k.limited_window_count;
    l.limited_window_max_count = k.limited_window_max_count;
    l.limited_cons = k.limited_cons;
    l.queued_bytes = k.queued_bytes;
    l.credit_overflow = k.credit_overflow;
    l.loss_events = k.loss.events;
    l.loss_values = k.loss.values;
    l.loss_max = k.loss.max;
    l.loss_sum = k.loss.sum;
    l.loss_squares = k.loss.squares;
    return l;
}

// Copies back only the figures a step may move. Whatever else the regulator changes in its line
// copy is lost, so a newly movable figure has to be added here as well as in
// stat_keeper_regulator_line.
void stat_keeper_take_line(stat_keeper& k, const regulator_line& l)
{
    k.curr_max_tx = l.curr_max_tx;
    k.curr_max_rx = l.curr_max_rx;
    k.maxdelay = l.maxdelay;
    k.maxtxacked = l.maxtxacked;
    k.maxtxraw = l.maxtxraw;
    k.maxrx = l.maxrx;
    k.mindelay = l.mindelay;
    k.rwin_epoch = l.rwin_epoch;
    k.last_strong_count = l.last_strong_count;
}

int32_t stat_keeper_delta_limit(const stat_keeper& k, int64_t change, uint32_t x, bool& limited)
{
    // The window that moves a receive rate by e: the slot's mean limited
    // window per segment count, scaled by e over the bytes it carried.
    const auto window_for = [&k](int64_t e) -> int64_t {
        // Without limited traffic in the slot there is no ratio to scale by; 0 also makes the
        // caller report the change as not limited.
        if (k.limited_rx_bytes == 0 || k.limited_window_max_count == 0)
            return 0;
        // A mean window of 60 000 with e = 100 000 and 1 000 000 bytes carried gives 6 000. The
        // product is taken in 128 bits so that it cannot overflow before the clamp.
        const __int128 w = __int128(k.limited_window_sum / k.limited_window_max_count) * e / __int128(k.limited_rx_bytes);
        return int64_t(std::clamp<__int128>(w, INT32_MIN, INT32_MAX));
    };
    const int64_t c = std::clamp<int64_t>(change, INT32_MIN, INT32_MAX);
    const uint32_t m = k.maxrx, limit = k.rx_limit;
    int64_t p = 0, result = c;
    // The receive limit lies within the known line rate, so the limit is the goal. The distance is
    // measured from whichever of x and the recent rate is nearer to it: limit 1 000 000, x 800 000
    // and recent 900 000 give e = 100 000. When the two rates lie on both sides of the limit, e is
    // 0.
    if (limit <= m) {
        const uint32_t lo = std::min(x, k.recent_rx_rate), hi = std::max(x, k.recent_rx_rate);
        const int64_t e = hi < limit ? int64_t(limit) - hi : lo > limit ? int64_t(limit) - lo : 0;
        p = window_for(e);
        // A change of zero or more is replaced by p, even if p is larger. A decrease is kept,
        // unless p asks for a still deeper one.
        result = c >= 0 ? p : (p < 0 ? std::min(c, p) : c);
    } else if (c > 0 && x < m) {
        // The limit lies above the line rate, so an increase aims at maxrx instead. A decrease, or
        // an increase with x already at maxrx, stays as requested.
        p = window_for(int64_t(m) - x);
        result = p;
    } else if (c == 0) {
        result = 0;
    }
    limited = p != 0 && result == p;
    return int32_t(result);
}

bool stat_keeper_regulating(const stat_keeper* k)
{
    return k && k->shaping && k->shaping->rx_window_limiting() && k->regulator && k->regulator->rx_regulating;
}

void stat_keeper_rx_connection_opens(stat_keeper& k)
{
    if (!k.regulator || k.stopping)
        return;
    regulator_line l = stat_keeper_regulator_line(k);
    k.regulator->rx_connection_opens(l);
    // Only rwin_epoch is taken back; other changes the regulator makes to this line copy are
    // dropped, unlike after a slot step.
    k.rwin_epoch = l.rwin_epoch;
}

uint64_t stat_keeper_rx_target_window(const stat_keeper& k)
{
    if (!k.regulator || k.maxrx == 0 || k.mindelay == 0xFFFFFFFF)
        return 0;
    const uint64_t target = k.regulator->rx_target_delay(stat_keeper_regulator_line(k));
    // Bytes/s times µs, divided by 1 000 000: 1 250 000 bytes/s with a 20 000 µs round trip and a
    // 30 000 µs target gives 62 500 bytes. The widening to 64 bits keeps the sum and product from
    // wrapping at 32 bits.
    return uint64_t(k.maxrx) * (uint64_t(k.mindelay) + target) / 1'000'000;
}

void stat_keeper_notify(stat_keeper* k, uint64_t type, uint64_t value)
{
    if (!k || k->stopping)
        return;
    const global_settings* gs = the_global_settings();
    if (type == 3 && k->regulator) {
        // Receive shaping became impossible: the limited windows go now,
        // not after the regulator's quiet slots.
        const bool passthru = !gs || gs->passthru != 0;
        // Missing settings count as passthru, which is why gs can be dereferenced at the end of
        // this condition.
        if (passthru || !k->shared_stats || k->shared_stats->ts_state != 2 || !gs->rx_shape)
            k->regulator->end_rx_regulation();
    } else if (type == 5) {
        k->sw_diff = gs ? gs->strong_weak_diff : 50000;
        k->sw_valid = true;
    }
    // Every type is passed on, including 3 and 5, after the keeper has done its own part.
    if (k->regulator)
        k->regulator->notify(uint32_t(type), value);
}

namespace {

// The slot's average limited window: the mean advertised window of
// received data, bounded at twice the larger of a third of maxrx and the
// average so far, smoothed 3:1.
void average_limited_window(stat_keeper& k)
{
    if (!stat_keeper_regulating(&k) || k.window_measure_count == 0 || k.limited_cons == 0)
        return;
    // The floor of 6144 keeps the cap at 12 288 or more while maxrx and the average are still
    // small. With maxrx 1 200 000 and an average of 300 000 the cap is 800 000.
    const uint64_t bound = std::max<uint64_t>({k.maxrx / 3, k.avg_limited_window, 6144});
    const uint64_t w = std::min<uint64_t>(k.limited_window_count ? k.limited_window_sum / k.limited_window_count : 0,
                                          2 * bound);
    // The first valid slot sets the average outright, as there is nothing to smooth with. Later, w
    // = 800 000 on an average of 300 000 gives (800 000 + 900 000) / 4 = 425 000.
    k.avg_limited_window = uint32_t(k.win_valid ? (w + 3ull * k.avg_limited_window) / 4 : w);
    k.win_valid = true;
}

}  // namespace

void stat_keeper_commit_rtts(stat_keeper& k, bool keep)
{
    if (!k.pinger)
        return;
    const uint32_t now_s = uint32_t(global_driver_clock.seconds.load(std::memory_order_relaxed));
    for (const auto& p : k.pinger->all)
        if (p)
            p->samples.commit(keep, now_s);
}

void stat_keeper_regulate(stat_keeper& k)
{
    if (!k.regulator)
        return;
    regulator_base& r = *k.regulator;
    // Must precede the step and the zeroing below, since it reads the slot's window sums.
    average_limited_window(k);
    regulator_line line = stat_keeper_regulator_line(k);
    k.coop_mode = stat_keeper_coop_mode(k);
    r.regulator_step(line);   // hands the scheduler its rate (the shaping side adds timer_debit)
    stat_keeper_take_line(k, line);
    // The larger request wins, so a regulator asking for few pings cannot shorten a longer run
    // already asked for by a command. A negative request counts as 0.
    k.ping_request = std::max<uint32_t>(k.ping_request, uint32_t(std::max(r.ping_request, 0)));
    r.ping_request = 0;
    r.send_debit = 0;
    k.timer_debit = 0;
    if (k.shaping)
        k.shaping->slot_windows(k.maxrx, r.rx_change);
    r.rx_change = 0;
    // The sums are cleared last: the line copy and stat_keeper_delta_limit read them, and clearing
    // them earlier would hide the ended slot from the regulator.
    k.limited_window_sum = 0;
    k.limited_window_count = 0;
    k.limited_window_max_count = 0;
    k.limited_rx_bytes = 0;
    k.window_measure_sum = 0;
    k.window_measure_count = 0;
}

void stat_keeper_regulator_create(stat_keeper& k)
{
    if (!k.shaping)
        k.shaping = make_keeper_shaping(k);
    if (!k.shaping)
        return;
    // Any kind other than 2 and 3 falls back to 3, and the corrected value stays in the keeper.
    if (k.reg_id != 2 && k.reg_id != 3)
        k.reg_id = 3;
    // The table's handlers point into the regulator's own members, so they must be removed before
    // the reset or they would dangle.
    if (k.regulator && k.chain)
        k.regulator->unregister_vars(k.chain->variables);
    k.regulator.reset();
    k.regulator = k.shaping->make_regulator(k.reg_id == 2);
    if (!k.regulator)
        return;
    stat_keeper_regulator_load(k);
    const regulator_line line = stat_keeper_regulator_line(k);
    k.regulator->auto_delays(line);
    if (k.chain && !k.conn_name().empty())
        k.regulator->register_vars(k.chain->variables);
}

void regulator_base::register_vars(var_table& t)
{
    // The handler holds the address of txspeed, so the entry must not outlive this regulator.
    // Accepted values run from 300 to 2 147 483 647.
    var_table_insert(t, u"txspeed",
                     std::unique_ptr<var_type_handler_base>(new var_type_handler_limited<uint32_t>(
                         &txspeed, 1, scan_k, 300u, 2'147'483'647u)));
    var_table_insert(t, u"fixed", std::unique_ptr<var_type_handler_base>(new var_type_handler<bool>(&fixed, 1, scan_kk)));
}

void regulator_base::unregister_vars(var_table& t)
{
    var_table_remove(t, u"txspeed");
    var_table_remove(t, u"fixed");
}
