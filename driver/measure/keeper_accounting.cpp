// keeper_accounting.cpp: what the keeper counts: analysed (received)
// packets, packets leaving the chain and round-trip samples, each in the
// slot of its time; the slot tick and the keeper's periodic catch-up timer.
#include "driver/measure/stat_keeper.h"

#include <algorithm>
#include <new>

#include "common/clock/hrtime.h"
#include "common/timer/base_timer.h"
#include "common/timer/passive_timer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/serializer.h"
#include "driver/common/ts_info.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/line_medium.h"
#include "driver/measure/line_rates.h"

namespace {

// Only the low 32 bits of the stored microsecond clock are kept. They wrap after about 71 minutes,
// so times are compared through the sign of their difference. The value is as fresh as the last
// clock_update.
uint32_t now_us()
{
    return uint32_t(global_driver_clock.microseconds.load(std::memory_order_relaxed));
}

uint32_t line_size_of(const ts_info& info)
{
    return (info.line_word >> 4) & 0x1FFFF;
}

uint32_t ip_size_of(const ts_info& info)
{
    return info.wire_total & 0x1FFFF;
}

bool is_tcp(const ts_info& info)
{
    return info.entry.parse.kind & cl::packet_info::kind_tcp;
}

}  // namespace

// Gives the slot that holds time t and, in offset, the microseconds since that slot began. A time
// past the end of the ring first runs the slot tick and moves the window, so counting a single
// packet can set off the rate and regulator work.
slot_record& stat_keeper::slot_of(uint32_t t, uint32_t& offset)
{
    if (int32_t(t - history.latest_time) > 0)
        history.latest_time = t;
    uint32_t age = t - history.window_start;
    if (age >= slot_ring << slot_shift) {
        // n is just enough to bring t into the last slot: if t falls in slot number slot_ring + 1,
        // n is 2 and t ends up in slot_ring - 1. The tick has to come before advance, which clears
        // the slots it drops.
        const uint32_t n = (age >> slot_shift) - (slot_ring - 1);
        slot_tick(n);
        history.advance(n, maxtxraw, maxrx);
        age = t - history.window_start;
    }
    offset = age & ((1u << slot_shift) - 1);
    return history.ring(age >> slot_shift);
}

void stat_keeper::account_packet(const ts_info& info)
{
    if (conn_name().empty())
        return;
    uint32_t offset = 0;
    slot_record& s = slot_of(uint32_t(info.time_us), offset);
    const uint32_t line = line_size_of(info), ip = ip_size_of(info);
    const bool tcp = is_tcp(info);
    s.line_rx += line;
    s.ip_rx += ip;
    if (tcp) {
        s.line_rx_tcp += line;
        maxiplen = std::max<uint32_t>(maxiplen, info.entry.parse.ip_length);
    }
    // Keeps the offset and line size of the slot's earliest packet, in whatever order the packets
    // are counted.
    if (offset < s.first_rx_offset) {
        s.first_rx_offset = offset;
        s.first_rx_size = line;
    }
    volrx += ip;
    if (info.entry.offload_flags & offload_coalesced)
        volrsc += ip;
    if (info.ping_kind() == ping_kind_none)
        (info.entry.parse.is_ipv6() ? rx_v6 : rx_v4) += ip;
    if (!select_max_ip_dest.is_zero() && std::equal(select_max_ip_dest.b.begin(), select_max_ip_dest.b.end(), info.src)) {
        select_max_ip_len = std::max<uint32_t>(select_max_ip_len, info.entry.parse.ip_length);
        if (tcp && (info.flags & tsf_ordinary)) {
            // Sums header bytes for an average over select_ip_overhead_cnt. With ip and ip_length
            // both 1500 and 54 header bytes, the packet adds 0 + 54 - 14 = 40, the 14 being the
            // Ethernet header.
            select_ip_overhead += uint64_t(ip) - info.entry.parse.ip_length + info.header_bytes() - 14;
            ++select_ip_overhead_cnt;
        }
    }
    // Leaves the adaptive method on an unrouted port once an IP length reaches 1493. ISDN rates
    // are tested first; a link of 128000 or less without them keeps the method.
    if (info.entry.parse.ip_length > 1492 && method() == method_adaptive && shared_stats && !shared_stats->is_routed) {
        if (isdn_rates())
            method_switch(*this, 3, info.entry.parse.ip_length, 1, &info);
        else if (link_speed_max() > 128000)
            method_switch(*this, 2, info.entry.parse.ip_length, 1, &info);
    }
}

void stat_keeper::account_egress(const ts_info& info)
{
    if (conn_name().empty())
        return;
    uint32_t offset = 0;
    // Egress is booked at the current clock, unlike account_packet, which uses the packet's own
    // time.
    slot_record& s = slot_of(now_us(), offset);
    const uint32_t line = line_size_of(info), ip = ip_size_of(info);
    s.line_tx += line;
    s.ip_tx += ip;
    // A segment counts in both sums, a packet with only a pending signature in the first.
    // line_tx_data later bounds what add_rtt_sample may add to sampled_tx_data.
    if (info.pending_sig || (info.flags & tsf_segment))
        s.line_tx_tracked += line;
    if (info.flags & tsf_segment)
        s.line_tx_data += line;
    voltxraw += ip;
    if (info.entry.offload_flags & offload_lso)
        vollso += ip;
    if (info.ping_kind() == ping_kind_none)
        (info.entry.parse.is_ipv6() ? tx_v6 : tx_v4) += ip;
}

bool stat_keeper::note_rx_segment(uint32_t t, int32_t gap, uint32_t mss)
{
    // The statistics are the slot's: a segment of a later slot first lets
    // the slot tick hand the finished slot's to the regulator.
    if (!conn_name().empty()) {
        uint32_t offset = 0;
        slot_of(t, offset);
    }
    ++loss.events;
    if (gap <= 0)
        return false;
    loss.max = std::max(loss.max, uint32_t(gap));
    // Gaps below the threshold still raise loss.max but stay out of the sum, count and squares.
    // With an mss of 1460 and unacked_thresh at 3 or less, a gap counts from 4380 bytes. The
    // 64-bit product cannot overflow.
    if (uint64_t(gap) < uint64_t(mss) * std::max<uint32_t>(unacked_thresh, 3))
        return false;
    const uint32_t v = uint32_t(gap);
    loss.sum += v;
    ++loss.values;
    loss.squares += static_cast<unsigned __int128>(v) * v;
    return true;
}

// Books one round trip in two slots, the one it was sent in and the one it was answered in, and
// optionally updates a caller's smoothed time. False means the sample was refused.
bool stat_keeper::add_rtt_sample(const rtt_sample& sample, bool is_rtt, bool strong, bool counts_sent,
                                 uint32_t* smoothed, bool* smoothed_valid, uint32_t reply_time)
{
    if (sample.line_size == 0 || conn_name().empty())
        return false;
    // The acknowledged volume grows before the time checks, so a sample refused for its times
    // still counts here.
    voltxacked += sample.ip_size;
    uint32_t s = sample.send_time - history.window_start;
    uint32_t r = reply_time - history.window_start;
    // Refuses a reply earlier than its send and a round trip above 2^25 microseconds, about 33.5
    // seconds.
    if (int32_t(reply_time - sample.send_time) < 0 || reply_time - sample.send_time > (1u << 25))
        return false;
    // A send time before the window start wraps to a huge slot number and is refused when the
    // reply lies inside the window.
    if (int32_t(s) > int32_t(r) || (s >> slot_shift) > (r >> slot_shift))
        return false;
    if (int32_t(reply_time - history.latest_time) > 0)
        history.latest_time = reply_time;
    int32_t send_slot = int32_t(s >> slot_shift);
    if (r >= (slot_ring << slot_shift)) {
        const uint32_t n = (r >> slot_shift) - (slot_ring - 1);
        slot_tick(n);
        history.advance(n, maxtxraw, maxrx);
        // Everything measured from the old window start has to move with it. With n = 1, a send in
        // slot 0 becomes slot -1, meaning its record is gone.
        send_slot -= int32_t(n);
        s -= n << slot_shift;
        r -= n << slot_shift;
    }
    const uint32_t d = reply_time - sample.send_time;
    // Both slots are booked or neither, with the same size, because keeper_history::advance
    // carries the difference of sampled_tx and sampled_ack as the unacknowledged bytes.
    if (send_slot >= 0) {
        slot_record& sent = history.ring(uint32_t(send_slot));
        sent.first_send_offset = std::min(sent.first_send_offset, s & 0xFFFFF);
        sent.sampled_tx += sample.line_size;
        // Keeps sampled_tx_data within line_tx_data by leaving out a whole sample: with 3000 sent
        // and 2000 sampled, another 1500 is not added.
        if (counts_sent && sent.sampled_tx_data + sample.line_size <= sent.line_tx_data)
            sent.sampled_tx_data += sample.line_size;
        slot_record& reply = history.ring(r >> slot_shift);
        reply.last_ack_offset = std::max(reply.last_ack_offset, r & 0xFFFFF);
        reply.sampled_ack += sample.line_size;
        if (is_rtt) {
            if (strong) {
                reply.min_rtt_strong = std::min(reply.min_rtt_strong, d);
                ++reply.strong_count;
            } else {
                reply.min_rtt_weak = std::min(reply.min_rtt_weak, d);
                ++reply.weak_count;
            }
            maxdelay = std::max(maxdelay, d);
        }
    }
    // Runs even if the send slot has been dropped. The first sample is taken as it is; later ones
    // weigh a tenth: 20000 after 10000 gives (20000 + 90000) / 10 = 11000.
    if (smoothed && is_rtt) {
        if (smoothed_valid && !*smoothed_valid) {
            *smoothed = d;
            *smoothed_valid = true;
        } else {
            *smoothed = uint32_t((uint64_t(d) + 9ull * *smoothed) / 10);
        }
    }
    return true;
}

// True when the line is nearly idle, under 2000 bytes per second each way. It takes the larger of
// the two newest slots, since the newest may have only just begun, and scales slot bytes to a
// second.
bool stat_keeper::slot_now()
{
    clock_update(global_driver_clock);
    uint32_t offset = 0;
    slot_of(now_us(), offset);
    const slot_record &a = history.newest(), &b = history.second_newest();
    const uint64_t tx = uint64_t(std::max(a.line_tx, b.line_tx)) * 1000000 >> slot_shift;
    const uint64_t rx = uint64_t(std::max(a.line_rx, b.line_rx)) * 1000000 >> slot_shift;
    return tx < 2000 && rx < 2000;
}

// Closes the current slot before the history moves on by n slots. The steps depend on their order:
// the figures of the newest slot are read here while it still holds them.
void stat_keeper::slot_tick(uint32_t n)
{
    if (stopping)
        return;
    if (shaping)
        shaping->slot_begin(n);
    stat_keeper_class_table(*this);
    pinger_boot_step();
    stat_keeper_history_eval(*this);
    stat_keeper_tx_cap(*this, false);
    slot_record& last = history.newest();
    if (last.strong_count && last.weak_count) {
        const int64_t d = int64_t(last.min_rtt_weak) - int64_t(last.min_rtt_strong);
        const global_settings* gs = the_global_settings();
        // alpha is the percentage kept of the old difference: at 90, an old 1000 and a new 2000
        // give (10 * 2000 + 90 * 1000) / 100 = 1100. At 100 the first value stays for good.
        int64_t alpha = gs ? int64_t(int32_t(gs->strong_weak_alpha)) : 90;
        alpha = std::clamp<int64_t>(alpha, 0, 100);
        sw_diff = sw_valid ? int32_t(((100 - alpha) * d + alpha * sw_diff) / 100) : int32_t(d);
        sw_valid = true;
    }
    // Zero stands for no limit, but stat_keeper_delta_limit compares rx_limit with maxrx and would
    // take 0 as the tightest limit.
    if (rx_limit == 0)
        rx_limit = no_limit;
    stat_keeper_regulate(*this);
    // Cleared only after the regulator has run, so that the next slot's gaps start from zero.
    loss = rx_loss_stats{};
    if (chain && chain->analyze)
        chain->analyze->cons_update_rates();
    const global_settings* gs = the_global_settings();
    const uint64_t rate = stat_keeper_queue_rate(*this);
    class_credit_max = 1000000;
    credit_overflow = 0;
    // A rate of 125000 and a max_queue_time of 500 allow 62500 bytes. Without settings the limit
    // equals the rate; larger results are capped to 32 bits.
    queue_limit = uint32_t(std::min<uint64_t>(rate * (gs ? gs->max_queue_time : 1000) / 1000, 0xFFFFFFFF));
    stat_keeper_publish_rates(*this);
    pinger_slot_steps();
}

void stat_keeper::start()
{
    // The window stays where it was: the first packet after a connect finds
    // it behind and brings the history up to its time, so the slot tick
    // (rates, regulator, scheduler rate, pinger) runs at once.
    history.reset(true, now_us());
    win_valid = false;   // the window average starts again
    if (shared_stats) {
        stat_info& b = *shared_stats;
        b.rx_speed = b.tx_speed = b.total_rx_speed = b.total_tx_speed = 0;
        b.rx_scale = b.tx_scale = b.curr_rx_scale = b.curr_tx_scale = 0;
        b.cps = b.rx_cps = b.tx_cps = 0;
    }
    prio_hist.clear();
    lan_prio_hist.clear();
    stat_keeper_tx_cap(*this, true);
    cl::passive_timer* timer = fast_timer();
    if (!timer || !chain || !chain->serializer || stopping)
        return;
    // Without traffic nothing else would move the window, so the timer does. Its callback leaves
    // the history alone and posts a job to the serializer.
    cl::add_timer(timer, &keeper_timer, [this] {
        if (stopping || !chain->serializer)
            return;
        if (shared_stats && !shared_stats->is_port_open) {
            cl::cancel_timer(&keeper_timer, false);
            return;
        }
        post_job([](stat_keeper& k) {
            cl::timer_resolution_refresh();
            // now_us reads a stored value, so the clock must be updated first.
            clock_update(global_driver_clock);
            const uint32_t t = now_us();
            if (t - k.history.window_start >= slot_ring << slot_shift) {
                uint32_t offset = 0;
                k.slot_of(t, offset);
            }
        });
    }, keeper_period_ms, 0, true);
}

void stat_keeper::post_job(void (*job)(stat_keeper&))
{
    if (stopping || !chain || !chain->serializer)
        return;
    cl::serializer_post(
        chain->serializer, cl::serializer_mode::queue_and_wake,
        [](void* data, uintptr_t function) {
            auto* k = static_cast<stat_keeper*>(data);
            // stopping is tested again because it may have been set while the job was queued. The
            // job holds a plain pointer, so the keeper must outlive it.
            if (!k->stopping)
                reinterpret_cast<void (*)(stat_keeper&)>(function)(*k);
        },
        this, reinterpret_cast<uintptr_t>(job), nullptr);
}

void stat_keeper::stop()
{
    if (!shared_stats)
        return;
    stat_info& b = *shared_stats;
    b.rx_speed = b.tx_speed = b.total_rx_speed = b.total_tx_speed = 0;
    b.rx_scale = b.tx_scale = b.curr_rx_scale = b.curr_tx_scale = 0;
    b.cps = b.rx_cps = b.tx_cps = 0;
    b.ping_time = b.ping_val = 0;
    b.tx_queue_bytes = b.tx_queue_level = b.rx_rwin_reduce_bytes = b.rx_rwin_reduce_level = 0;
    b.variance = 0;
    b.variance_certainty = 0;
    b.variance_index = 0;
}

void stat_keeper::cancel_timers()
{
    // Set before the timers are cancelled, so that a callback still running posts no new job.
    stopping = true;
    cl::cancel_timer(&keeper_timer, true);
    cl::cancel_timer(&spare_timer, true);
    cl::cancel_timer(&ping_step_timer, true);
}

void stat_keeper::time_tick()
{
    const uint32_t now_ms = uint32_t(global_driver_clock.milliseconds.load(std::memory_order_relaxed));
    if (!time_counting) {
        time_base_ms = now_ms;
        time_used = 0;
        time_counting = true;
        return;
    }
    // Only whole seconds are taken and the rest stays in the base: 2500 ms adds 2 and moves the
    // base by 2000, leaving 500 for the next call.
    const uint32_t seconds = (now_ms - time_base_ms) / 1000;
    time_used += seconds;
    time_base_ms += seconds * 1000;
}

void stat_keeper::cons_tick(uint64_t tcp_total, uint64_t udp_total)
{
    // The arguments are running totals, so only the growth since the last call is added: a base of
    // 10 and a total of 14 add 4.
    tcp_cons += tcp_total - tcp_cons_base;
    udp_cons += udp_total - udp_cons_base;
    tcp_cons_base = tcp_total;
    udp_cons_base = udp_total;
}
