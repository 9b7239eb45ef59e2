// var_regulator.cpp: the regulator's step of every slot: the delay split
// between the directions, the ping requests, the send control (open,
// close, bounce, hold, marks), the receive control that starts, steers and
// ends the receive-window regulation, and the decays of every 32 slots; with
// its automatic delay targets, settled test and status lines.
#include "driver/shaping/var_regulator.h"

#include <algorithm>
#include <bit>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/format/value_text.h"
#include "common/text/u128.h"
#include "driver/control/global_settings.h"
#include "driver/control/rtt_tab.h"
#include "driver/shaping/ts_wlimit.h"

namespace {

// The value 1.0 in 32.32 fixed point, used for shares and weights.
constexpr uint64_t one_32 = uint64_t(1) << 32;

bool use_weak_rtt()
{
    const global_settings* g = the_global_settings();
    return g && g->use_weak_rtt;
}

// Without settings the value is 2; only 1 matters here, as it selects the cooperative tables.
uint32_t latency_setting()
{
    const global_settings* g = the_global_settings();
    return g ? g->latency : 2;
}

bool avoid_loss_setting()
{
    return the_wlimit_vars().avoid_loss;
}

// ppm is the part that stays, in millionths: 1,000,000 with 990,000 leaves 990,000. The product is
// formed in 64 bits, and the result rounds down.
uint32_t decay(uint32_t v, uint32_t ppm)
{
    return uint32_t(uint64_t(v) * ppm / 1'000'000);
}

// Trace cells: milliseconds rounded and capped at 999, signed ones from
// -99; kibibytes rounded and capped at 9999; speeds in three digits so
// that they fit their five columns.
uint32_t trace_ms(uint64_t us)
{
    return uint32_t(std::min<uint64_t>((us + 500) / 1000, 999));
}

int32_t trace_signed_ms(int64_t us)
{
    // Negative values are negated before rounding, so halves move away from 0 on both sides: 1,500
    // gives 2 and -1,500 gives -2.
    const int64_t ms = us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000);
    return int32_t(std::clamp<int64_t>(ms, -99, 999));
}

uint64_t trace_kib(uint64_t bytes)
{
    return std::min<uint64_t>((bytes + 512) >> 10, 9999);
}

std::string trace_speed(uint32_t rate)
{
    return cl::format_units(rate, cl::units_decimal | cl::units_digits(3) | cl::units_no_blank);
}

// A round trip above the line's smallest delay, in ms (0 when there is none
// or it lies below).
uint32_t above_min(uint32_t rtt, uint32_t mindelay)
{
    return rtt == 0xFFFFFFFF || rtt < mindelay ? 0 : trace_ms(rtt - mindelay);
}

std::string kib_cell(uint64_t sum, uint32_t count)
{
    return count ? cl::format("%4?", trace_kib(sum / count)) : "   -";
}

// Mean and standard deviation of values from their count, sum and sum of
// squares.
void mean_and_deviation(uint32_t count, unsigned __int128 sum, unsigned __int128 squares, uint64_t& mean,
                        uint64_t& deviation)
{
    // The deviation is the root of the mean square less the squared mean: 2 and 4 give mean 3, 10
    // - 9 = 1 and a deviation of 1. Both divisions truncate, hence the comparison before the
    // unsigned subtraction.
    mean = deviation = 0;
    if (count == 0)
        return;
    const unsigned __int128 m = sum / count;
    mean = uint64_t(std::min<unsigned __int128>(m, UINT64_MAX));
    const unsigned __int128 mean_square = squares / count, m2 = m * m;
    if (mean_square <= m2)
        return;
    cl::u128 v(uint64_t(mean_square - m2), uint64_t((mean_square - m2) >> 64)), root;
    cl::u128_isqrt(root, v);
    deviation = root.limb[0];
}

}  // namespace

// One set shared by every regulator, created at the first call, so a change shows in the next step
// of each.
regulator_vars& the_regulator_vars()
{
    static regulator_vars vars;
    return vars;
}

// The figures of one step: regulator_step fills in the measurements, split_delay the two parts,
// receive_control its targets, and trace_step prints them. The defaults stand for "not measured",
// so a part that returns early leaves cells the trace can recognise.
struct var_regulator::step_values {
    uint32_t strong = 0xFFFFFFFF;
    uint32_t tx_all = 0, rx_all = 0, tx_own = 0, rx_own = 0, rx_tcp = 0;
    uint64_t tx_share = one_32, rx_share = one_32;
    bool have_rtt = false, coop = false, idle = false;
    uint32_t delay = 0;
    uint32_t tx_time = 0x7FFFFFFF, rx_time = 0x7FFFFFFF;
    uint32_t tx_part = 0, rx_part = 0;
    // The receive control's targets and step, when it came that far.
    bool rx_targets = false, rx_adj_set = false, limited = false;
    uint32_t rx_lo = 0, rx_hi = 0;
    int64_t rx_adj = 0;
};

// auto_delays comes last because it depends on delay_auto and the close count set by the resets,
// and on a line whose receive rate is known; otherwise the delays of reset_speed stay.
var_regulator::var_regulator(regulator_port* port_hooks, bool cooperative, const regulator_line& line,
                             uint32_t* speed_home)
    : regulator_base(port_hooks, speed_home), kind2(cooperative)
{
    var_regulator::reset_speed();
    var_regulator::reset_state();
    auto_delays(line);
}

// Forgets what was learned about the line. With tx_bounce_cnt at 0 the next five closes only count
// again, and without rx_line_filled a new connection alone no longer starts the receive
// regulation. Delays and widths are in microseconds.
void var_regulator::reset_speed()
{
    regulator_base::reset_speed();
    min_speed = 4000;
    tx_bounce_cnt = 0;
    rx_line_filled = false;
    tx_width = 5000;
    tx_delay = 10'000;
    rx_width = 5000;
    rx_delay = 20'000;
    delay_auto = true;
}

// Clears the course of opening and closing. The marks start as an empty range, high at 0 and low
// at the maximum, so the first recorded open_mark moves both of them to itself.
void var_regulator::reset_state()
{
    regulator_base::reset_state();
    rx_quiet = 0;
    factor = the_regulator_vars().tx_factor_start;
    idle_min_rtt = 0xFFFFFFFF;
    hold = 0;
    high_mark = 0;
    low_mark = 0xFFFFFFFF;
    open_mark = 0;
    hold_base = 10;
    tx_busy = rx_busy = idle_seen = big_jump = had_traffic = closing = false;
}

// May return null when there are no settings; the callers then work with a load-dependent target
// of 0.
const rtt_tab* var_regulator::tx_table() const
{
    const global_settings* g = the_global_settings();
    if (!g)
        return nullptr;
    if (latency_setting() == 1 || kind2)
        return &g->tx_coop_rtt_tab;
    return &g->tx_var_rtt_tab;
}

const rtt_tab* var_regulator::rx_table() const
{
    const global_settings* g = the_global_settings();
    if (!g)
        return nullptr;
    if (latency_setting() == 1 || kind2)
        return &g->rx_coop_rtt_tab;
    return &g->rx_var_rtt_tab;
}

// Divides the measured delay between sending and receiving by how full each direction is. With
// sending at 25 and receiving at 50 percent and dist_exp 2, the weights are 0.25 and 1, so a delay
// of 50,000 becomes 10,000 and 40,000.
void var_regulator::split_delay(const regulator_line& line, step_values& v) const
{
    const regulator_slot& h = line.lan;
    // The time the slot's bytes need at the line's rate. A direction with an unknown rate gets the
    // largest value and so does not bound the delay below.
    v.tx_time = line.maxtxacked ? uint32_t(std::min<uint64_t>(uint64_t(h.line_tx) * 1'000'000 / line.maxtxacked,
                                                             0x7FFFFFFF))
                                : 0x7FFFFFFF;
    v.rx_time = line.maxrx ? uint32_t(std::min<uint64_t>(uint64_t(h.line_rx) * 1'000'000 / line.maxrx, 0x7FFFFFFF))
                           : 0x7FFFFFFF;
    const uint32_t d = uint32_t(std::min<uint64_t>(v.delay, uint64_t(v.tx_time) + v.rx_time));
    v.tx_part = v.rx_part = 0;
    if (d == 0)
        return;
    // A direction without traffic or without a known rate cannot be compared, so the other one
    // carries the whole delay.
    if (line.maxtxraw == 0 || h.line_tx == 0) {
        v.rx_part = d;
        return;
    }
    if (line.maxrx == 0 || h.line_rx == 0) {
        v.tx_part = d;
        return;
    }
    const uint64_t ut = std::min<uint64_t>(0xFFFFFFFF, uint64_t(h.line_tx) * 0xFFFFFFFF / line.maxtxraw);
    const uint64_t ur = std::min<uint64_t>(0xFFFFFFFF, uint64_t(h.line_rx) * 0xFFFFFFFF / line.maxrx);
    const uint64_t smaller = std::min(ut, ur), larger = std::max(ut, ur);
    const uint64_t q = larger ? (smaller << 32) / larger : one_32;
    // Equally used directions, including two that are both at the cap, share the delay in halves.
    if (q >= one_32) {
        v.tx_part = v.rx_part = d / 2;
        return;
    }
    // The lighter direction's weight: the utilisation ratio to the power
    // dist_exp, in 32.32 fixed point.
    uint64_t p = q;
    // p already holds the first power, so the loop adds dist_exp - 1 more; a dist_exp of 0 acts
    // like 1.
    for (uint32_t i = 1; i < std::max<uint32_t>(the_regulator_vars().dist_exp, 1); ++i)
        p = (p * q) >> 32;
    const uint64_t w_tx = ut < ur ? p : one_32;
    const uint64_t w_rx = ut < ur ? one_32 : p;
    // The product needs more than 64 bits when both factors are large. Each part rounds down, so
    // together they may be 1 short of d.
    v.tx_part = uint32_t(uint64_t((unsigned __int128)d * w_tx / (w_tx + w_rx)));
    v.rx_part = uint32_t(uint64_t((unsigned __int128)d * w_rx / (w_tx + w_rx)));
}

// Each rule only raises ping_request, so the strongest request wins whatever the order. Nothing is
// asked for unless the port is in shaping state 2 with at least one direction active.
void var_regulator::request_pings(const regulator_line& line, const step_values& v)
{
    if (!port || port->shaping_state() != 2 || !(port->tx_shaping_active() || port->rx_shaping_active()))
        return;
    auto request = [this](int32_t k) { ping_request = std::max(ping_request, k); };
    const uint32_t thresh = std::max<uint32_t>(the_regulator_vars().ping_thresh, 1);
    if (rx_regulating)
        request(1);
    if (v.rx_own > min_speed * 3 / 4 || v.tx_own > min_speed * 3 / 4) {
        // ping_thresh is a percentage of the line's rate: with 20 and a maxrx of 1,000,000,
        // receiving more than about 200,000 asks for pings.
        if (line.maxrx / 100 < v.rx_own / thresh || line.maxtxraw / 100 < v.tx_own / thresh)
            request(3);
        if (line.first_slot % 8 == 0)
            request(1);
        if (v.delay > rx_delay)
            request(5);
    }
    // A send speed below the line can only open again with a round trip at hand, since
    // send_control stops at "no rtt" without one.
    if (txspeed < std::min(line.maxtxacked, line.tx_limit))
        request(3);
    if (v.rx_own > 1000 || v.tx_own > 1000)
        had_traffic = true;
    // The flag allows one request after traffic; a line that stays quiet does not ask again at the
    // next such slot.
    if (line.first_slot == 0 && had_traffic) {
        had_traffic = false;
        request(1);
    }
    if (v.idle && idle_pings > 0) {
        --idle_pings;
        request(1);
    }
}

// Reacts to a send delay above the band; send_control calls it only when tx_part exceeds lower, so
// the subtraction below cannot wrap. Depending on the state it just counts, waits for the queue to
// drain, halves the speed, or cuts it in proportion to the excess.
void var_regulator::close_step(regulator_line& line, const step_values& v, uint32_t lower)
{
    const regulator_vars& rv = the_regulator_vars();
    factor = rv.tx_factor_start;
    if (tx_bounce_cnt < 5) {
        // A new link first learns its line: its first closes only count.
        state = "bounce";
        ++tx_bounce_cnt;
        return;
    }
    // After a cut for more than 150 ms the speed stays as it is until the delay is back inside the
    // band, because the queue still shows the old speed and a second cut would come too early.
    if (big_jump) {
        state = "settle";
        send_debit = int32_t(std::min<uint32_t>(v.tx_part, 0x7FFFFFFF));
        return;
    }
    const uint64_t over = std::min<uint64_t>(0x40000, v.tx_part - lower);
    // Only this port's part of the line's sending is its own to correct, so the excess is scaled
    // by tx_share.
    const uint64_t adj = (over * v.tx_share) >> 32;
    bool decreased = false;
    // A speed this far above the raw rate does not yet limit anything, and the proportional cut
    // below would need many slots to reach the line.
    if (txspeed > 2ull * line.maxtxraw && v.tx_part < v.tx_time) {
        txspeed /= 2;
        state = "fast close";
        decreased = true;
    } else {
        const uint64_t s = prev_speed;
        // The mean of the old speed and that speed divided by one plus the excess in seconds:
        // 1,000,000 with an excess of 250,000 gives (800,000 + 1,000,000) / 2 = 900,000.
        const uint64_t next = (s * 1'000'000 / (adj + 1'000'000) + s) / 2;
        if (next < s) {
            txspeed = uint32_t(next);
            state = "close";
            decreased = true;
            // open_mark is the speed from which the first opening after a close began, so this
            // branch judges one whole cycle of closing and opening. low_mark and high_mark bracket
            // the speeds at which such cycles began.
            if (open_mark != 0) {
                const uint32_t pct = v.coop ? 50 : 10;   // per mille
                bool moved = false;
                if (high_mark < open_mark) {
                    high_mark = open_mark;
                    state = "close hi+";
                    // Pulls the other end of the range along, to within 1 percent of the new mark
                    // or 5 percent under coop.
                    low_mark = std::max<uint32_t>(low_mark, uint32_t(uint64_t(1000 - pct) * open_mark / 1000));
                    moved = true;
                }
                int32_t new_hold;
                if (open_mark < low_mark) {
                    low_mark = open_mark;
                    state = "close lo-";
                    high_mark = std::min<uint32_t>(high_mark, uint32_t(uint64_t(1000 + pct) * open_mark / 1000));
                    new_hold = v.coop ? 45 : 15;
                } else {
                    // A mark inside the known range means that the line has not changed, so the
                    // wait before the next attempt doubles: 15, 30, 60 and so on up to 1800 slots.
                    // A mark outside it starts again with the short wait.
                    new_hold = moved ? (v.coop ? 45 : 15) : std::min<int32_t>(1800, 2 * hold_base);
                }
                hold_base = new_hold;
                // Cleared so that further closes of the same descent do not double the wait again.
                open_mark = 0;
                hold = std::max(hold, new_hold);
            }
        }
        const uint32_t m = std::max(v.tx_all, line.best_acked_rate);
        // Only ever lowers the current maximum, and not below what was just sent or acknowledged.
        line.curr_max_tx = std::min(line.curr_max_tx, m);
    }
    // closing makes the next opening record its starting speed, and the hold gives the queue at
    // least three slots before that.
    if (decreased) {
        closing = true;
        hold = std::max(hold, 3);
    }
    send_debit = int32_t(std::min<uint64_t>(adj, 0x7FFFFFFF));
    big_jump = !kind2 && adj > 150'000;
}

// Below lower the speed opens, above lower plus the band it closes, and in between it stays. The
// early returns skip the final clamp as well, so txspeed then keeps the value it had.
void var_regulator::send_control(regulator_line& line, const step_values& v)
{
    const regulator_vars& rv = the_regulator_vars();
    if (!port || port->shaping_state() != 2) {
        state = "off";
        big_jump = false;
        return;
    }
    if (fixed) {
        state = "fixed";
        return;
    }
    if (!port->tx_shaping_active()) {
        state = "!tx_shape";
        return;
    }
    if (!v.have_rtt) {
        state = "no rtt";
        return;
    }
    const rtt_tab* table = tx_table();
    const uint32_t target = table ? rtt_tab_value(*table, line.maxtxacked, std::max<uint32_t>(1, v.tx_all)) : 0;
    const uint32_t lower = tx_delay + target;
    // Cooperative mode drops the width, so only the line's variance separates opening from
    // closing.
    const uint64_t band = uint64_t(line.variance) + (v.coop ? 0 : tx_width);
    if (v.tx_part < lower) {
        // The waits set by close_step are used up here one slot at a time; the speed opens only
        // after they reach 0.
        if (hold >= 1) {
            --hold;
        } else {
            // A line with almost no delay and a speed under three quarters of its acknowledged
            // rate has clear room, so the step is twice the normal maximum.
            const bool fast = v.delay <= 1000 && uint64_t(prev_speed) * 4 < uint64_t(line.maxtxacked) * 3 && !v.coop;
            const uint64_t f = fast ? 2ull * rv.tx_factor_max : factor;
            // Each opening enlarges the next one by tx_factor_factor until tx_factor_max, and
            // close_step sets it back to the start. Cooperative mode stays at the start value.
            factor = v.coop ? rv.tx_factor_start
                            : uint32_t(std::min<uint64_t>(uint64_t(rv.tx_factor_factor) * f / 1'000'000,
                                                          rv.tx_factor_max));
            // The factor is in millionths: 20,000 on a rate of 1,000,000 adds 20,000. The minimum
            // of 1 keeps a small speed from standing still.
            const uint64_t step = std::max<uint64_t>(1, std::max(line.maxtxacked, prev_speed) * f / 1'000'000);
            // The speed at most doubles in a slot and exceeds the raw rate by no more than
            // max_oversubs, also in millionths.
            const uint64_t next = std::min<uint64_t>(
                {line.tx_limit, 2ull * prev_speed, regulator_unlimited, prev_speed + step,
                 uint64_t(line.maxtxraw) * (1'000'000 + rv.max_oversubs) / 1'000'000});
            if (next > prev_speed) {
                txspeed = uint32_t(next);
                // The first opening after a close leaves its starting speed for the next
                // close_step to compare with the marks.
                if (closing) {
                    closing = false;
                    open_mark = prev_speed;
                }
                state = fast ? "fast open" : "open";
            } else {
                txspeed = prev_speed;
            }
            big_jump = false;
        }
    } else if (v.tx_part > lower + band && !v.idle) {
        close_step(line, v, lower);
    } else {
        // Between the bands, or above them on an idle slot: an idle line's
        // delay is no queue of this port's making (its round trip counts as
        // the line's own, see idle_min_rtt), so it neither bounces nor cuts
        // the send speed that the next busy slot or burst needs.
        big_jump = false;
        if (hold > 0)
            --hold;
    }
    // min_speed is applied last and therefore wins over a smaller tx_limit.
    txspeed = std::max(std::min(txspeed, line.tx_limit), min_speed);
}

// Dereferences port without a test, so callers check it first. A speed counts as settled below one
// and a half times the acknowledged rate, or below one and a half times the raw rate if more than
// about half of that is acknowledged.
bool var_regulator::tx_settled(const regulator_line& line) const
{
    // Reception is regulated only once the send speed has found the line:
    // before that the delay is the send side's queue.
    return !port->tx_shaping_active() || fixed ||
           (tx_bounce_cnt > 4 &&
            (uint64_t(txspeed) * 2 < uint64_t(line.maxtxacked) * 3 ||
             (uint64_t(txspeed) * 2 < uint64_t(line.maxtxraw) * 3 && line.maxtxraw / 2 < line.maxtxacked)));
}

void var_regulator::rx_connection_opens(regulator_line& line)
{
    // A connection's slow start fills the line's queue within a few round
    // trips, long before the next slot's delay would start the regulation:
    // with the line's receive rate known, its first window is limited. The
    // rate counts as known once a download has filled the line; before
    // that it is the calibration's estimate from echo replies, often a
    // fraction of the line, and windows taken from it would hold the
    // download far below the line for many slots.
    if (rx_regulating || !rx_line_filled || !port || port->shaping_state() != 2 || !port->rx_shaping_active() ||
        port->freeze_limwin() || line.maxrx == 0 || !tx_settled(line))
        return;
    start_rx_regulation(line);
}

uint32_t var_regulator::rx_target_delay(const regulator_line& line) const
{
    // The band's lower edge at full load: the rate a download reaches.
    const rtt_tab* table = rx_table();
    const uint32_t load = table ? rtt_tab_value(*table, line.maxrx, std::max<uint32_t>(1, line.maxrx)) : 0;
    // The cap keeps the sum clear of 0xFFFFFFFF, which elsewhere stands for "no round trip".
    return uint32_t(std::min<uint64_t>(0xFFFFFFFE, uint64_t(rx_delay) + load));
}

// Decides whether the receive windows are regulated and, if so, by how many bytes they should move
// in this slot. A start takes effect at once: the same call goes on to compute the first change.
void var_regulator::receive_control(regulator_line& line, step_values& v)
{
    // Cleared first, so that every early return leaves no change from the slot before.
    rx_change = 0;
    if (!port || port->shaping_state() != 2 || !port->rx_shaping_active()) {
        end_rx_regulation();
        return;
    }
    const bool freeze = port->freeze_limwin();
    if (!v.have_rtt) {
        // Slots without a round trip count as quiet ones: the regulation lasts through 19 in a row
        // and ends with the 20th. While the windows are frozen the count stands still.
        if (rx_regulating && !freeze && ++rx_quiet > 19)
            end_rx_regulation();
        return;
    }
    const rtt_tab* table = rx_table();
    const uint32_t target = table ? rtt_tab_value(*table, line.maxrx, std::max<uint32_t>(1, v.rx_all)) : 0;
    const uint32_t rx_lo = uint32_t(std::min<uint64_t>(0xFFFFFFFE, uint64_t(rx_delay) + target));
    const uint32_t rx_hi =
        uint32_t(std::min<uint64_t>(0xFFFFFFFE, uint64_t(line.variance) + rx_lo + (v.coop ? 0 : rx_width)));
    v.rx_targets = true;
    v.rx_lo = rx_lo;
    v.rx_hi = rx_hi;
    // Needs at least 5 loss values and a rate of 20 per thousand: 6 in 300 just qualify.
    const bool lossy = avoid_loss_setting() && line.loss_values >= 5 && line.loss_events != 0 &&
                       uint64_t(line.loss_values) * 1000 / line.loss_events >= 20;
    // Windows steer only TCP, so a start requires that TCP makes up more than about two thirds of
    // this port's reception.
    if (!rx_regulating && v.rx_own / 3 < v.rx_tcp / 2) {
        // Any of three signs starts it: a receive delay above the band, reception above about
        // three quarters of rx_limit, or loss. From then on rx_connection_opens may start the
        // regulation without waiting for a delay.
        if (tx_settled(line) && (v.rx_part > rx_hi || line.rx_limit / 4 < v.rx_own / 3 || lossy)) {
            start_rx_regulation(line);
            rx_line_filled = true;
        }
    }
    if (!rx_regulating)
        return;
    // Staying on asks for less than starting: the lower edge without the table's part, half of the
    // limit and half of the traffic as TCP. The gap keeps the regulation from switching on and off
    // around one threshold.
    if (lossy || ((v.rx_part >= rx_delay || line.recent_rx_rate >= line.rx_limit / 2) && v.rx_tcp >= v.rx_own / 2)) {
        rx_quiet = 0;
    } else if (!freeze && ++rx_quiet > 19) {
        end_rx_regulation();
        return;
    }
    const uint32_t m = std::min<uint32_t>(v.rx_part, 0xC0000);
    // The target is the nearest point of the band, so inside it the step is 0. With a band of
    // 25,000 to 45,000, a delay of 60,000 gives -15,000 and one of 10,000 gives +15,000.
    // Cooperative mode aims at the lower edge from above as well.
    const uint32_t t = (v.coop || m < rx_lo) ? rx_lo : std::min(m, rx_hi);
    const int64_t rx_adj = std::max<int64_t>(-0x7FFFFFFF, int64_t(t) - int64_t(m));
    // The first three steps of a regulation do not lower the maximum; end_rx_regulation restarts
    // this count.
    if (++rx_count > 3)
        line.curr_max_rx = std::min(line.curr_max_rx, line.best_rx_rate);
    v.rx_adj_set = true;
    v.rx_adj = rx_adj;
    // The bytes the line carries in the time to be gained or lost, scaled to this port's part:
    // 2,000,000 with -15,000 and a share of one half gives -15,000 bytes.
    const int64_t change = int64_t(((__int128(line.maxrx) * rx_adj / 1'000'000) * __int128(v.rx_share)) >> 32);
    rx_change = port->delta_limit(change, v.rx_own, v.limited);
}

// Runs when first_slot is 0 and lets old maxima fade, but only those of a direction that was busy
// since the last run. An unused line keeps its figures, as it had no chance to confirm them.
void var_regulator::every_32_slots(regulator_line& line, const step_values& v)
{
    if (line.first_slot != 0)
        return;
    const regulator_vars& rv = the_regulator_vars();
    if (port && (port->tx_shaping_active() || port->rx_shaping_active())) {
        if (tx_busy || rx_busy) {
            line.maxdelay = decay(line.maxdelay, rv.value_decay);
            if (rv.speed_decay && tx_busy) {
                line.maxtxacked = decay(line.maxtxacked, rv.value_decay);
                line.maxtxraw = decay(line.maxtxraw, rv.value_decay);
            }
            if (rv.speed_decay && rx_busy)
                line.maxrx = decay(line.maxrx, rv.value_decay);
        }
        if (idle_seen && idle_min_rtt != 0xFFFFFFFF)
            line.mindelay = uint32_t((7ull * line.mindelay + idle_min_rtt) / 8);
    }
    // Cleared even when no shaping is active, so the next period judges only its own slots.
    tx_busy = rx_busy = idle_seen = false;
    idle_min_rtt = 0xFFFFFFFF;
}

// Measurements come first, then the split that both controls build on. The send control runs
// before the receive control, whose start depends on txspeed through tx_settled. The port gets the
// new speed at the end, after the trace.
void var_regulator::regulator_step(regulator_line& line)
{
    step_values v;
    state = "";
    // The speed before this step; opening and proportional closing compute from it and compare
    // with it.
    prev_speed = txspeed;
    const regulator_slot& s = line.own;
    const regulator_slot& h = line.lan;
    const bool weak_on = use_weak_rtt();
    v.strong = s.min_rtt_strong;
    uint32_t weak = 0xFFFFFFFF;
    if (weak_on && s.min_rtt_weak != 0xFFFFFFFF) {
        // Weak round trips are corrected by the part of sw_diff above 10 ms: with a sw_diff of
        // 30,000, a weak value of 50,000 counts as 30,000.
        const int64_t cut = std::max<int64_t>(0, int64_t(line.sw_diff) - 10'000);
        weak = uint32_t(std::max<int64_t>(0, int64_t(s.min_rtt_weak) - cut));
    }
    v.tx_all = slot_rate(h.line_tx);
    v.rx_all = slot_rate(h.line_rx);
    v.tx_own = slot_rate(s.line_tx);
    v.rx_own = slot_rate(s.line_rx);
    v.rx_tcp = slot_rate(s.line_rx_tcp);
    // The port's part of all the line's bytes; a line without bytes counts as 1.0, which also
    // avoids the division by 0.
    v.tx_share = h.line_tx ? std::min<uint64_t>((uint64_t(s.line_tx) << 32) / h.line_tx, one_32) : one_32;
    v.rx_share = h.line_rx ? std::min<uint64_t>((uint64_t(s.line_rx) << 32) / h.line_rx, one_32) : one_32;
    // One strong sample is enough, whereas weak ones need four.
    v.have_rtt = s.strong_count > 0 || (weak_on && s.weak_count >= 4);
    v.coop = port && port->coop_mode();
    const uint32_t rtt = std::min(v.strong, weak);
    v.delay = (rtt == 0xFFFFFFFF || rtt < line.mindelay) ? 0 : rtt - line.mindelay;
    v.idle = v.tx_all < min_speed && v.rx_all < min_speed;
    if (v.idle) {
        idle_seen = true;
        idle_min_rtt = std::min(idle_min_rtt, v.strong);
    } else {
        const rtt_tab* rt = rx_table();
        const rtt_tab* tt = tx_table();
        const uint32_t full = std::min(rt ? rt->rtt_100 : 0u, tt ? tt->rtt_100 : 0u);
        // A direction is marked busy only when the delay shows some queue and the direction itself
        // uses more than an eighth of its rate. The marks decide which maxima every_32_slots may
        // decay.
        if (v.delay > full / 4) {
            if (v.tx_all > line.maxtxacked / 8)
                tx_busy = true;
            if (v.rx_all > line.maxrx / 8)
                rx_busy = true;
        }
    }
    split_delay(line, v);
    request_pings(line, v);
    send_control(line, v);
    receive_control(line, v);
    every_32_slots(line, v);
    trace_step(line, v);
    line.last_strong_count = s.strong_count;
    if (port) {
        port->commit_rtts(v.idle);
        port->hand_rate(txspeed, send_debit);
    }
}

void var_regulator::trace_step(const regulator_line& line, const step_values& v)
{
    cl::tracer* out = port ? port->perf_sink() : nullptr;
    if (!out) {
        // Makes the next line that is written start with a fresh header, which otherwise comes
        // after every nine rows or when the layout changes.
        trace_rows = 255;
        return;
    }
    const uint32_t layout = line.lan_shared ? 3 : 1;
    if (trace_rows + 1 > 9 || layout != trace_layout) {
        std::string header = "\ns  w swd";
        if (layout == 3)
            header += " atxsp arxsp";
        header += "  txsp  rxsp srt wrt  tr  rr rlo rup rdi txspd"
                  " mxrtx mxatx  mxrx cmxtx cmxrx tcp mnr var a wchg wavg lavg wlaw con qsp wst upm uav ude umx\n";
        cl::trace_write(out, header);
        trace_rows = 0;
        trace_layout = layout;
    }
    ++trace_rows;
    const regulator_slot& s = line.own;
    const auto ms_cell = [](bool set, uint64_t us) { return set ? cl::format("%3?", trace_ms(us)) : "  -"; };
    std::string t = cl::format("%?%3? %3?", std::min<uint32_t>(s.strong_count, 9), std::min<uint32_t>(s.weak_count, 999),
                               trace_signed_ms(line.sw_diff));
    if (layout == 3)
        t += cl::format(" %5? %5?", trace_speed(v.tx_all), trace_speed(v.rx_all));
    t += cl::format(" %5? %5? %3? %3? %3? %3?", trace_speed(v.tx_own), trace_speed(v.rx_own),
                    above_min(s.min_rtt_strong, line.mindelay), above_min(s.min_rtt_weak, line.mindelay),
                    trace_ms(v.tx_part), trace_ms(v.rx_part));
    t += cl::format(" %? %? %? %5?", ms_cell(v.rx_targets, v.rx_lo), ms_cell(v.rx_targets, v.rx_hi),
                    v.rx_adj_set ? cl::format("%3?", trace_signed_ms(v.rx_adj)) : std::string("  -"),
                    trace_speed(txspeed));
    t += cl::format(" %5? %5? %5? %5? %5?", trace_speed(line.maxtxraw), trace_speed(line.maxtxacked),
                    trace_speed(line.maxrx), trace_speed(line.curr_max_tx), trace_speed(line.curr_max_rx));
    const uint64_t tcp = v.rx_own ? std::min<uint64_t>(uint64_t(v.rx_tcp) * 100 / v.rx_own, 999) : 0;
    t += cl::format(" %3? %3? %3? %? %?", tcp, trace_ms(line.mindelay), trace_ms(line.variance),
                    v.limited && rx_change != 0 ? "*" : " ",
                    rx_regulating ? cl::format("%4?", rx_change) : std::string("   -"));
    t += cl::format(" %? %? %? %3?", kib_cell(line.window_measure_sum, line.window_measure_count),
                    kib_cell(line.limited_window_sum, line.limited_window_count),
                    kib_cell(line.limited_window_sum, line.limited_window_max_count),
                    std::min<uint32_t>(line.limited_cons, 999));
    uint64_t mean = 0, deviation = 0;
    mean_and_deviation(line.loss_values, line.loss_sum, line.loss_squares, mean, deviation);
    const uint64_t per_mille =
        line.loss_events ? std::min<uint64_t>(uint64_t(line.loss_values) * 1000 / line.loss_events, 999) : 0;
    t += cl::format(" %3? %? %3? %3? %3? %3?", trace_kib(line.queued_bytes),
                    line.credit_overflow ? cl::format("%3?", trace_ms(line.credit_overflow)) : std::string("  -"),
                    per_mille, trace_kib(mean), trace_kib(deviation), trace_kib(line.loss_max));
    if (*state)
        t += cl::format(" (%?)", state);
    t += "\n";
    cl::trace_write(out, t);
}

void var_regulator::start_rx_regulation(regulator_line& line)
{
    if (rx_regulating)
        return;
    rx_regulating = true;
    // The epoch skips 0 when it wraps, so a running regulation always has a nonzero one.
    if (++line.rwin_epoch == 0)
        line.rwin_epoch = 1;
    rx_quiet = 0;
    if (port)
        port->rx_windows_reset();
}

// Does nothing when no regulation runs, so receive_control can call it in every slot without
// shaping and the windows are released only once.
void var_regulator::end_rx_regulation()
{
    if (!rx_regulating)
        return;
    rx_regulating = false;
    rx_count = 0;
    if (port)
        port->rx_windows_release();
}

// Works only on a settled line with a known receive rate; before that the width would be derived
// from an unreliable figure.
void var_regulator::auto_delays(const regulator_line& line)
{
    if (!delay_auto || !is_settled(line) || line.maxrx == 0)
        return;
    const bool coop = port && port->coop_mode();
    rx_delay = coop ? 5000 : 20'000;
    if (line.maxrx <= 40'000) {
        rx_width = 30'000;
    } else {
        const uint32_t q = 3'000'000'000u / line.maxrx;
        // The width follows the time 3,000 bytes take on the line, plus 1 ms: at 1,000,000 bytes
        // per second that is 3,000 + 1,000. Slower lines get a wider band.
        rx_width = q < 2 ? 1001 : std::min<uint32_t>(q, 80'000) + 1000;
    }
    tx_delay = 10'000;
    tx_width = 1000;
}

// Applies the same speed test as tx_settled, but also accepts a missing port, so a change to one
// belongs in the other. Without send shaping or with a fixed speed there is nothing left to find.
bool var_regulator::is_settled(const regulator_line& line) const
{
    const bool active = port && port->tx_shaping_active();
    if (!active || fixed)
        return true;
    if (tx_bounce_cnt < 5)
        return false;
    const uint64_t twice = 2ull * txspeed;
    const bool above_acked = twice >= 3ull * line.maxtxacked;
    const bool above_raw = twice >= 3ull * line.maxtxraw || line.maxtxacked <= line.maxtxraw / 2;
    return !(above_acked && above_raw);
}

// A percentage: 10 for each counted close up to the fifth, then a value by how close the speed is
// to the acknowledged rate. At or just above that rate it is 100, at one and a half times 95.
uint32_t var_regulator::calibrated(const regulator_line& line) const
{
    if (!port || !port->tx_shaping_active() || fixed)
        return 100;
    if (line.maxtxacked == 0)
        return 0;
    if (tx_bounce_cnt < 5)
        return 10 * tx_bounce_cnt;
    if (uint64_t(txspeed) < 2ull * line.maxtxacked) {
        const uint64_t r = 10ull * txspeed / line.maxtxacked;
        return r <= 10 ? 100 : uint32_t(110 - std::min<uint64_t>(r, 20));
    }
    const uint64_t r = (2ull * txspeed - 1) / line.maxtxacked;
    if (r < 2)
        return 90;
    // From twice the rate on, each doubling costs 3 more: twice gives 87 and eight times 81, with
    // 50 as the lowest.
    return uint32_t(90 - std::min<uint64_t>(40, 3ull * (std::bit_width(r) - 1)));
}

void var_regulator::print(cl::tracer* out, const regulator_line& line) const
{
    const bool coop = port && port->coop_mode();
    cl::trace_format(out, "txspeed=%?  fixed=%?  tx_bounce_cnt=%?  calibrated=%?\n", regulator_speed_text(txspeed), int(fixed),
                     tx_bounce_cnt, calibrated(line));
    // These ranges leave out the load-dependent part that the controls add from the round-trip
    // tables.
    cl::trace_format(out, "tx delay=%?-%?  rx delay=%?-%?  delay_auto=%?\n", tx_delay,
                     uint64_t(line.variance) + tx_width + tx_delay, rx_delay,
                     uint64_t(line.variance) + rx_delay + (coop ? 0 : rx_width), int(delay_auto));
}

// Appends to out and ends with a comma, so further pairs can follow directly.
void var_regulator::print_pairs(std::string& out, const regulator_line& line) const
{
    out += cl::format("txspeed:%?,fixed:%?,tx_bounce_cnt:%?,calibrated:%?,tx_delay:%?,tx_width:%?,rx_delay:%?,"
                      "rx_width:%?,delay_auto:%?,",
                      txspeed, int(fixed), tx_bounce_cnt, calibrated(line), tx_delay, tx_width, rx_delay, rx_width,
                      int(delay_auto));
}
