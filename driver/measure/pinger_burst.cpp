// pinger_burst.cpp: burst calibration: trains of 1400-byte echo requests
// that find the hops that answer pings, the largest packet the line
// carries, how much may be in flight without extra delay and whether a
// second shaper upstream adds delay; and the user-mode burst request.
#include "driver/measure/pinger.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/text/convert.h"
#include "common/timer/passive_timer.h"
#include "common/trace/tracer.h"
#include "driver/analyze/ping_answer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/sh_queue.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/start_shares.h"
#include "driver/measure/keeper_shaping.h"
#include "driver/measure/stat_keeper.h"

namespace {

// Loads the line with trains of pings and adjusts how many are in flight by how fast the answers
// come back. A timer posts step to the port's serializer, where a state number leads through hop
// search, packet-size test, a two-way load, a pause and a send load. Reports of sent and answered
// pings move tx_seq, rx_seq and the window, from which transmit works out how many pings to add.
// The meta_pinger holds the burst by raw pointer until burst_stop_and_free deletes it. The
// user-mode burst is separate: a queued request, guarded by a flag and a timeout.
constexpr uint32_t ping_bytes = 1400;
// 980000 bytes are 700 pings of 1400, the same limit as the guard in transmit's sending loop.
constexpr uint32_t window_cap = 980000;
// Set on a ping's signature to take it out of the burst's accounting: everything pending when a
// phase starts, and each ping already counted as timed out.
constexpr uint8_t not_burst_mark = 4;

bool is_private(const cl::dual_ip_adr& a)
{
    // The IPv4 address sits in the last four of the 16 bytes. The mask 0xF0 covers 172.16 to
    // 172.31. public_v4 checks the family first, as these bytes mean something else in an IPv6
    // address.
    const uint8_t b0 = a.b[12], b1 = a.b[13];
    return b0 == 10 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168);
}

bool public_v4(const cl::dual_ip_adr& a)
{
    return !a.is_zero() && a.is_ipv4() && !is_private(a);
}

uint64_t now_us()
{
    // Refreshes the shared clock before reading it. timeouts, slot_number and the answer handler
    // read the stored value, so they are only as current as the last refresh.
    clock_update(global_driver_clock);
    return global_driver_clock.microseconds.load();
}

cl::tracer* trace()
{
    return analysis_trace();
}

// A 16-bit sequence a is ahead of b.
bool ahead(uint16_t a, uint16_t b)
{
    // The signed difference survives the wrap of the sequence: 2 is ahead of 65534, because the
    // difference is 4.
    return int16_t(uint16_t(a - b)) > 0;
}

std::atomic<bool> umode_burst_running{false};
cl::timer_handle umode_burst_timer{nullptr};

}  // namespace

class kernel_burst {
public:
    explicit kernel_burst(meta_pinger* o) : owner(o) {}

    meta_pinger* owner;
    // 0 new, 1 pinging hops, 2 choosing the target, 3 packet sizes, 4 load to the target, 5 pause,
    // 6 load toward the ping destination, 7 ended. Steps do nothing in state 7.
    int32_t state = 0;
    int32_t hop_ttl = 0;
    cl::dual_ip_adr target{};
    // Both are in bytes. Up to the threshold the window grows by a whole ping per answer, above it
    // by a fraction.
    uint32_t window = ping_bytes, threshold = 0x7FFFFFFF;
    int32_t delay_count = 0;
    // rx_seq is how far the answers are taken to have come, tx_seq the last ping reported sent;
    // their distance is what is outstanding. cut_seq is tx_seq at the last halving of the window.
    uint16_t rx_seq = 0, tx_seq = 0, cut_seq = 0;
    uint64_t end_time = 0, next_growth = 0;
    int32_t answers[pinger_ttls] = {};
    int32_t hop_ping_ttl = 0, hop_round = 0;
    int32_t size_rounds = 0, size_index = 0;
    int32_t pings_sent = 0, replies = 0;
    cl::timer_handle timer{nullptr};
    uint32_t last_slot = 0, previous_rate = 0;
    int32_t steady = 0;
    // Delay samples of the current phase. A sample that is neither high nor low counts in total
    // alone.
    int32_t high = 0, low = 0, total = 0;
    uint32_t min_rtt = 0xFFFFFFFF;
};

namespace {

void post_step(kernel_burst* b);

void arm(kernel_burst* b, uint32_t period, bool one_shot = false)
{
    cl::add_timer(fast_timer(), &b->timer, [b] { post_step(b); }, period, one_shot ? cl::timer_one_shot : 0, true);
}

void post_exit(meta_pinger& m)
{
    // Freeing is posted, not done here, because callers such as step still hold a reference to the
    // burst.
    if (m.port)
        m.port->post([](void* data, uintptr_t) { burst_stop_and_free(*static_cast<meta_pinger*>(data)); }, &m);
}

void send(kernel_burst& b, const cl::dual_ip_adr& to, uint8_t ttl, uint32_t payload)
{
    meta_pinger& m = *b.owner;
    if (m.burst_pinger)
        m.burst_pinger->ping_to(to, ttl, payload);
    // tx_seq is not touched here: it follows when the ping is reported through burst_on_ping_sent.
    ++b.pings_sent;
}

void mark_pending(meta_pinger& m)
{
    if (!m.chain || !m.chain->analyze)
        return;
    // Without this, late answers and timeouts of the previous phase would change the new phase's
    // window and counts.
    for (auto& [address, table] : m.chain->analyze->pings)
        for (auto& [key, sig] : table.signatures)
            sig.flags |= not_burst_mark;
}

uint32_t slot_number()
{
    // A slot here is 2^20 µs, about 1.05 s.
    return uint32_t(global_driver_clock.microseconds.load() >> 20);
}

void phase_setup(kernel_burst& b, uint32_t seconds, uint32_t rate)
{
    meta_pinger& m = *b.owner;
    mark_pending(m);
    const uint64_t now = now_us();
    b.end_time = now + uint64_t(seconds) * 1000000;
    b.next_growth = now + 1000000;
    b.threshold = 0xFFFFFFFF;
    b.previous_rate = rate;
    b.delay_count = 0;
    b.pings_sent = b.replies = 0;
    uint64_t bdp = 0;
    if (m.keeper) {
        const stat_keeper& k = *m.keeper;
        const uint32_t delay = k.mindelay == 0xFFFFFFFF ? 0 : k.mindelay;
        // Bandwidth times delay in packets of 1428 bytes (1400 and 28 of headers), rounded. At
        // 1000000 bytes/s and 30000 µs this gives 21, a window of 29400 bytes. An unknown delay
        // counts as 0 and leaves one ping.
        bdp = (uint64_t(std::min(k.maxrx, k.maxtxraw)) * delay / 1428 + 500000) / 1000000;
    }
    b.window = uint32_t(std::max<uint64_t>(1, bdp) * ping_bytes);
    b.window = std::min(b.window, window_cap);
    // Starts the phase with nothing outstanding.
    b.rx_seq = b.tx_seq;
    b.last_slot = slot_number();
    b.steady = b.high = b.low = b.total = 0;
    b.min_rtt = 0xFFFFFFFF;
}

// Timed-out pings: each one takes one ping's bytes off the window.
void timeouts(kernel_burst& b)
{
    meta_pinger& m = *b.owner;
    if (!m.chain || !m.chain->analyze || !m.chain->info)
        return;
    const uint64_t now = global_driver_clock.microseconds.load();
    ip16 local;
    std::memcpy(local.data(), cl::dual_ip_adr::from(m.chain->info->ip_addr).b.data(), 16);
    auto t = m.chain->analyze->pings.find(local);
    if (t == m.chain->analyze->pings.end())
        return;
    for (auto& [key, sig] : t->second.signatures) {
        if ((sig.flags & not_burst_mark) || now - sig.sent <= 1000000)
            continue;
        // Marked before the size check, so a ping times out once and an answer arriving later is
        // ignored.
        sig.flags |= not_burst_mark;
        // The key holds the payload length in its low 32 bits and the sequence in its top 16.
        // Pings of other sizes do not affect the window.
        if ((key & 0xFFFFFFFF) != ping_bytes)
            continue;
        const uint16_t s = uint16_t(key >> 48);
        if (ahead(s, b.rx_seq)) {
            const uint16_t c = uint16_t(std::min<int>(uint16_t(s - b.rx_seq), 4));
            b.rx_seq = uint16_t(b.rx_seq + c);
            b.window = burst_window_after_timeouts(b.window, c);
        } else {
            --b.rx_seq;
        }
        if (pinger_vars.burst_debug)
            cl::trace_format(trace(), "to: cwnd=%? ssthresh=%? outstanding=%? tx=%? rx=%?\n", b.window / ping_bytes,
                             b.threshold / ping_bytes, uint16_t(b.tx_seq - b.rx_seq), b.tx_seq, b.rx_seq);
    }
}

}  // namespace

bool burst_phase_over(bool time_up, bool settle_on_rise, int32_t steady, int32_t n, bool settled)
{
    return time_up || (steady >= n && (settle_on_rise || settled));
}

namespace {

// One transmit step; true when the phase is over.
bool transmit(kernel_burst& b, uint32_t rate, bool settle_on_rise, int n, const cl::dual_ip_adr& to, uint8_t ttl)
{
    const uint32_t slot = slot_number();
    if (slot != b.last_slot) {
        // Toward the target, a rise of more than a seventh starts the count again (from 700, 801
        // does and 800 does not). In the send phase a fall of more than an eighth does (from 800,
        // 699 does). A phase can thus end early once the rate has stopped moving that way.
        if (settle_on_rise)
            b.steady = 7ull * rate > 8ull * b.previous_rate ? 0 : b.steady + 1;
        else
            b.steady = 8ull * rate < 7ull * b.previous_rate ? 0 : b.steady + 1;
        b.previous_rate = rate;
        b.last_slot = slot;
    }
    const uint64_t now = now_us();
    const bool settled = settle_on_rise || !b.owner->keeper || stat_keeper_settled(*b.owner->keeper);
    if (burst_phase_over(now >= b.end_time, settle_on_rise, b.steady, n, settled)) {
        cl::trace_format(trace(), "burst: %? pings sent, %? replies received\n", b.pings_sent, b.replies);
        return true;
    }
    timeouts(b);
    // Growth by time works without answers, but stops while late ones have delay_count above zero.
    if (now >= b.next_growth && b.delay_count == 0) {
        b.window += ping_bytes;
        b.next_growth = now + 1000000;
    }
    b.window = std::min(b.window, window_cap);
    uint32_t outstanding = ahead(b.tx_seq, b.rx_seq) ? uint32_t(uint16_t(b.tx_seq - b.rx_seq)) * ping_bytes : 0;
    if (pinger_vars.burst_debug)
        cl::trace_format(trace(), "tx: cwnd=%? ssthresh=%? outstanding=%? tx=%? rx=%?\n", b.window / ping_bytes,
                         b.threshold / ping_bytes, outstanding / ping_bytes, b.tx_seq, b.rx_seq);
    // outstanding is counted on locally, so the loop's end does not depend on when the sent pings
    // are reported back.
    for (int guard = 0; outstanding < b.window && guard < 700; ++guard) {
        send(b, to, ttl, ping_bytes);
        outstanding += ping_bytes;
    }
    return false;
}

void verdict(const kernel_burst& b)
{
    const int32_t h = b.high, l = b.low, t = b.total, d = t - h;
    std::string text;
    // High samples must exceed four times the rest, so more than 80% of all: 85 of 100 qualify, as
    // 85 > 60. The test of d also keeps the division from a zero divisor.
    if (h > 4 * d && d != 0)
        text = cl::format("i am %?%% sure there is a second shaper!", 100 * h / d - 100);
    else if (l > 2 * h)
        text = "i guess there is no second shaper";
    else
        text = "second shaper :";
    cl::trace_write(trace(), text + cl::format(" (high %?, low %?, total %?)\n", h, l, t));
}

void step(kernel_burst& b)
{
    meta_pinger& m = *b.owner;
    if (!burst_allowed(m)) {
        b.state = 7;
        return;
    }
    const int first_ttl = min_ping_ttl(m);
    stat_keeper* k = m.keeper;
    switch (b.state) {
    case 1:
        // Sends one ping per step, passing over hops without a public IPv4 address. TTL 255 lets
        // it reach the hop it is addressed to. The index is raised by hand before the return,
        // which skips the loop's own increment.
        for (; b.hop_ping_ttl < pinger_ttls; ++b.hop_ping_ttl) {
            const cl::dual_ip_adr& a = m.hops_v4[size_t(b.hop_ping_ttl)];
            if (!public_v4(a))
                continue;
            send(b, a, 255, ping_bytes);
            ++b.hop_ping_ttl;
            return;
        }
        if (++b.hop_round < 10) {
            b.hop_ping_ttl = first_ttl;
        } else {
            b.state = 2;
            // The longer period leaves time for the last answers before state 2 counts them.
            arm(&b, 500);
        }
        return;
    case 2: {
        cl::trace_format(trace(), "burst: %? pings sent, %? replies received\n", b.pings_sent, b.replies);
        b.target = {};
        for (int t = first_ttl; t < pinger_ttls; ++t) {
            const cl::dual_ip_adr& a = m.hops_v4[size_t(t)];
            if (a.is_zero())
                continue;
            cl::trace_format(trace(), "   hop %? (ip %?, %?/%? answers)%?\n", t, a, b.answers[t], 10,
                             b.answers[t] <= 0 ? " does not reply to pings" : "");
            // The nearest public hop with at least one answer becomes the target.
            if (b.target.is_zero() && b.answers[t] > 0 && public_v4(a))
                b.target = a;
        }
        if (b.target.is_zero()) {
            cl::trace_write(trace(), "burst: no hop answered to pings!\n");
            b.state = 7;
            post_exit(m);
            return;
        }
        cl::trace_format(trace(), "burst: testing max. packet size to %?\n", b.target);
        b.state = 3;
        arm(&b, 100);
        b.size_rounds = b.size_index = 0;
        return;
    }
    case 3: {
        static constexpr uint32_t sizes[3] = {1500, 1492, 1464};
        const uint32_t maxip = k ? k->maxiplen : 0;
        // Sizes no larger than the known maximum need no test, so the round ends there. With
        // maxiplen 1492 only 1500 is sent, once in each of four rounds. The check for 3 must come
        // first, or the array would be read past its end.
        if (b.size_index == 3 || maxip >= sizes[b.size_index]) {
            ++b.size_rounds;
            b.size_index = 0;
        }
        if (b.size_rounds >= 4) {
            cl::trace_format(trace(), "burst: max_ip_len is at least %?\n", maxip);
            cl::trace_format(trace(), "burst: sending and receiving data to %?\n", b.target);
            b.state = 4;
            arm(&b, 5);
            phase_setup(b, 20, k ? k->maxrx : 0);
            return;
        }
        // 28 bytes are the IPv4 and ICMP headers, so the whole packet has the listed size.
        send(b, b.target, 255, sizes[b.size_index] - 28);
        ++b.size_index;
        return;
    }
    case 4:
        if (transmit(b, k ? k->maxrx : 0, true, 5, b.target, 255)) {
            b.state = 5;
            // The pause lets pings still in flight be answered before the send phase sets its
            // window and counters anew.
            arm(&b, 3000, true);
        }
        return;
    case 5:
        cl::trace_format(trace(), "burst: sending data (ttl %?)\n", b.hop_ttl);
        b.state = 6;
        phase_setup(b, 120, k ? k->txspeed : 0);
        arm(&b, 5);
        return;
    case 6:
        // With this TTL the pings expire at the first public hop, whose error reply is normally
        // much smaller than the ping: the load is mostly in the send direction, unlike the
        // full-size echoes of state 4.
        if (transmit(b, k ? k->txspeed : 0, false, 5, m.ping_destination(false), uint8_t(b.hop_ttl))) {
            verdict(b);
            cl::trace_write(trace(), "burst done\n");
            if (k) {
                k->high_diff_cnt += uint32_t(b.high);
                k->low_diff_cnt += uint32_t(b.low);
            }
            b.state = 7;
            post_exit(m);
        }
        return;
    default:
        return;
    }
}

void post_step(kernel_burst* b)
{
    meta_pinger* m = b->owner;
    if (m->shutting_down || !m->port)
        return;
    // The job gets the meta_pinger, not the burst, since the burst may be freed before the job
    // runs; it looks the burst up again there.
    m->port->post(
        [](void* data, uintptr_t) {
            auto* mp = static_cast<meta_pinger*>(data);
            if (mp->burst && !mp->shutting_down) {
                clock_update(global_driver_clock);
                step(*mp->burst);
            }
        },
        m);
}

void receive_step(kernel_burst& b, uint32_t rtt, uint16_t s)
{
    if (rtt < 500000) {
        if (b.window <= b.threshold)
            b.window += ping_bytes;
        else
            b.window += 1960000 / b.window;
        if (ahead(s, b.cut_seq))
            b.delay_count = 0;
    } else {
        // Only the first late answer halves the window, 56000 to 28000, with two pings as the
        // floor. Further ones just count until a ping sent after the cut is answered in under 500
        // ms.
        if (b.delay_count++ == 0) {
            b.threshold = b.window = std::max<uint32_t>(b.window / 2, 2800);
            b.cut_seq = b.tx_seq;
        }
    }
    b.window = std::min(b.window, window_cap);
    if (ahead(s, b.rx_seq))
        b.rx_seq = uint16_t(b.rx_seq + std::min<int>(uint16_t(s - b.rx_seq), 4));
    else
        --b.rx_seq;
    if (pinger_vars.burst_debug)
        cl::trace_format(trace(), "rx: cwnd=%? ssthresh=%? (rtt=%?) outstanding=%? dupack=%? tx=%? rx=%?\n",
                         b.window / ping_bytes, b.threshold / ping_bytes, rtt / 1000, int16_t(b.tx_seq - b.rx_seq),
                         b.delay_count, b.tx_seq, b.rx_seq);
    b.min_rtt = std::min(b.min_rtt, rtt);
    const stat_keeper* k = b.owner->keeper;
    if (!k)
        return;
    const slot_record& last = const_cast<stat_keeper*>(k)->history.second_newest();
    if (last.strong_count && b.min_rtt != 0xFFFFFFFF) {
        const uint32_t delay = k->mindelay == 0xFFFFFFFF ? 0 : k->mindelay;
        const int64_t queue = std::max<int64_t>(0, int64_t(last.min_rtt_strong) - int64_t(delay));
        // Delay beyond the burst's best time and the queue already seen in the slot. With rtt 400
        // ms, best 30, slot minimum 80 and mindelay 30, the queue is 50 and the extra 320 ms: a
        // high sample.
        const int64_t extra = int64_t(rtt) - int64_t(b.min_rtt) - queue;
        if (extra > 250000)
            ++b.high;
        else if (extra < 50000)
            ++b.low;
        ++b.total;
    }
}

// Starts a new burst, or ends one that may not run.
void start_or_exit(meta_pinger& m)
{
    kernel_burst* b = m.burst;
    if (!b)
        return;
    if (b->state != 0 || !burst_allowed(m)) {
        burst_stop_and_free(m);
        return;
    }
    b->hop_ttl = 0;
    // The lowest TTL with a public hop is kept as the send phase's TTL, whether or not that hop
    // answers pings itself.
    for (int t = min_ping_ttl(m); t < pinger_ttls; ++t)
        if (public_v4(m.hops_v4[size_t(t)])) {
            b->hop_ttl = t;
            break;
        }
    if (!b->hop_ttl) {
        cl::trace_write(trace(), "burst: no hop answered yet!\n");
        b->state = 7;
        post_exit(m);
        return;
    }
    cl::trace_write(trace(), "burst: looking for hops that answer pings\n");
    mark_pending(m);
    std::fill(std::begin(b->answers), std::end(b->answers), 0);
    b->hop_ping_ttl = min_ping_ttl(m);
    b->hop_round = 0;
    b->pings_sent = b->replies = 0;
    b->state = 1;
    arm(b, 100);
}

bool burst_pinger_choose(meta_pinger& m)
{
    m.base_rtt = 0xFFFFFFFF;
    for (auto& p : m.all)
        m.base_rtt = std::min(m.base_rtt, p->min_rtt);
    one_ping_base* best = nullptr;
    uint32_t best_score = 0;
    for (int kind = 0; kind <= 1; ++kind)
        for (int t = 0; t < pinger_ttls; ++t) {
            one_ping_base* p = m.pinger_at(kind, t);
            if (!p || !p->usable() || p->reached())
                continue;
            const uint32_t s = m.pinger_score(*p);
            // The lowest score wins, and on a tie the pinger found first stays.
            if (!best || s < best_score) {
                best = p;
                best_score = s;
            }
        }
    m.burst_pinger = best;
    if (!best) {
        cl::trace_write(trace(), "burst: no usable pinger found\n");
        return false;
    }
    cl::trace_format(trace(), "burst: using %?\n", best->name());
    return true;
}

}  // namespace

// The window is kept in bytes: a timed-out ping takes its own bytes off
// (not a count off the low 16 bits, which would leave the window in
// neither unit).
uint32_t burst_window_after_timeouts(uint32_t window, uint32_t timed_out)
{
    const uint64_t cut = uint64_t(timed_out) * ping_bytes;
    // Comparing before subtracting avoids an unsigned underflow: 14000 less four pings is 8400,
    // while 5600 less four gives the floor of 1400.
    return window > cut + ping_bytes ? uint32_t(window - cut) : ping_bytes;
}

void burst_request_record(uint8_t (&record)[548], std::u16string_view parameters)
{
    std::memset(record, 0, sizeof record);
    umode_request_header(record, burst_request_size, cl::dual_ip_adr{}, cl::dual_ip_adr{}, 0, 0, 0, 5);
    // The text comes from user mode: at most 249 characters and the zero fit.
    parameters = parameters.substr(0, std::min<size_t>(parameters.find(u'\0'), 249));
    // Characters go in low byte first from byte 48. The longest text ends at byte 545, so the
    // cleared bytes 546 and 547 remain as its terminating zero.
    for (size_t i = 0; i < parameters.size(); ++i) {
        record[48 + 2 * i] = uint8_t(parameters[i]);
        record[49 + 2 * i] = uint8_t(parameters[i] >> 8);
    }
}

bool burst_allowed(const meta_pinger& m)
{
    const global_settings* gs = the_global_settings();
    // The auto_burst switch governs bursts started by command too. Missing global settings count
    // as passthru off.
    return m.running && m.port_up() && !(gs && gs->passthru) && pinger_vars.auto_burst && m.shaping_active();
}

void meta_pinger::start_burst()
{
    // Set before the checks, so that a failed attempt also keeps boot_step from arming the
    // automatic burst again.
    bursted = true;
    manual_burst = false;
    if (burst || !burst_pinger_choose(*this) || !shaping_active())
        return;
    if (keeper)
        ++keeper->burst_cnt;
    burst = new (std::nothrow) kernel_burst(this);
    // This may free the burst at once, so the member must not be relied on afterwards.
    if (burst)
        start_or_exit(*this);
}

void burst_end(meta_pinger& m)
{
    if (!m.burst)
        return;
    m.burst->state = 7;
    post_exit(m);
}

void burst_stop_and_free(meta_pinger& m)
{
    kernel_burst* b = m.burst;
    if (!b)
        return;
    b->state = 7;
    // The timer's callback holds the raw pointer, so it is cancelled before the delete. Clearing
    // m.burst makes step jobs already posted find nothing to do.
    cl::cancel_timer(&b->timer, true);
    m.burst = nullptr;
    cl::trace_write(trace(), "burst: exit\n");
    if (m.port && !m.shutting_down)
        m.port->post_command(u"speed");
    delete b;
}

void burst_on_ping_sent(meta_pinger& m, const ping_sig& sig)
{
    // The packet-size test's pings take their numbers from the same
    // sequence as the 1400-byte ones: followed too, so that a phase starts
    // with nothing outstanding instead of a gap that its one ping in flight
    // could never close.
    if (m.burst && (sig.key & 0xFFFFFFFF) != 0)
        m.burst->tx_seq = uint16_t(sig.key >> 48);
}

void burst_on_ping_answer(meta_pinger& m, const ping_sig& sig, const cl::dual_ip_adr& from, bool from_hop)
{
    kernel_burst* b = m.burst;
    if (!b || (sig.flags & not_burst_mark))
        return;
    if (!burst_allowed(m)) {
        b->state = 7;
        return;
    }
    switch (b->state) {
    case 1:
    case 2:
        // A hop's report about a ping passing through does not show that the pinged address
        // replies, so it is not counted.
        if (from_hop)
            return;
        for (int t = min_ping_ttl(m); t < pinger_ttls; ++t)
            if (m.hops_v4[size_t(t)] == from) {
                ++b->answers[t];
                ++b->replies;
            }
        return;
    case 3:
    case 4:
    case 5:
    case 6: {
        // The size test's payloads of 1472, 1464 and 1436 bytes are dropped here, so they do not
        // move the window.
        if ((sig.key & 0xFFFFFFFF) != ping_bytes)
            return;
        ++b->replies;
        const uint64_t now = global_driver_clock.microseconds.load();
        receive_step(*b, now > sig.sent ? uint32_t(now - sig.sent) : 0, uint16_t(sig.key >> 48));
        return;
    }
    default:
        b->state = 7;
        post_exit(m);
        return;
    }
}

void meta_pinger::arm_auto_burst()
{
    // Keeps boot_step from arming again each slot. The second timer cancels the check after
    // 120000, some 40 of its periods.
    bursted = true;
    cl::add_timer(fast_timer(), &auto_burst_timer, [this] {
        if (shutting_down || !port)
            return;
        port->post([](void* data, uintptr_t) { static_cast<meta_pinger*>(data)->auto_burst_check(); }, this);
    }, 3000, 0);
    cl::add_timer(fast_timer(), &auto_burst_stop_timer, [this] { cl::cancel_timer(&auto_burst_timer, false); },
                  120000, cl::timer_one_shot);
}

void meta_pinger::auto_burst_check()
{
    if (shutting_down)
        return;
    // A port without a regulator has nothing that settled its send speed.
    const bool settled = keeper && keeper->regulator && stat_keeper_settled(*keeper);
    const bool go_on = running && port && port->connected() && (!settled || manual_burst) &&
                       (!keeper || keeper->burst_cnt < 3 || manual_burst) && !burst && chain && chain->info &&
                       chain->info->ts_state != 0;
    // A failed condition gives up for good, whereas a missing address or a port not yet up, below,
    // leaves the timer running to try again. A manual burst passes over the settled check and the
    // limit of three bursts.
    if (!go_on) {
        cl::cancel_timer(&auto_burst_timer, false);
        return;
    }
    if (chain->info->ip_addr == cl::ip_adr{} || !port_up())
        return;
    if (keeper)
        keeper->slot_now();
    cl::cancel_timer(&auto_burst_timer, false);
    cl::trace_write(trace(), "auto burst activated\n");
    start_burst();
}

void burst_command(meta_pinger& m, cl::tracer* out)
{
    if (m.burst) {
        cl::trace_write(out, "burst already in progress.\n");
    } else if (!m.chain || !m.chain->info || m.chain->info->ip_addr == cl::ip_adr{}) {
        cl::trace_write(out, "ip_addr still unknown\n");
    } else if (m.boot_round >= 0) {
        cl::trace_write(out, "burst will start after pinger boot has finished.\n");
        // Clearing bursted lets boot_step arm the automatic check once the boot is over, which
        // then starts the requested burst.
        m.bursted = false;
        m.manual_burst = true;
    } else {
        cl::trace_write(out, "burst started.\n");
        m.start_burst();
    }
}

bool new_burst(meta_pinger& m, const char16_t* parameters, cl::tracer* out)
{
    sh_queue* q = ping_q;
    if (!q || !q->is_open()) {
        cl::trace_write(out, "service not active or communication broken!\n");
        return false;
    }
    // Tests and sets in one atomic step, so two callers cannot both start a burst. It comes after
    // the queue check, whose early return would otherwise leave the flag set.
    if (umode_burst_running.exchange(true)) {
        cl::trace_write(out, "burst already running!\n");
        return false;
    }
    cl::add_timer(slow_timer(), &umode_burst_timer, [] { new_burst_timeout(); }, 60000, cl::timer_one_shot, true);
    uint8_t record[burst_request_size];
    std::u16string_view text(parameters ? parameters : u"");
    burst_request_record(record, text);
    text = text.substr(0, std::min<size_t>(text.size(), 249));
    cl::trace_write_w(out, u"burst started with parameters \"" + std::u16string(text) + u"\"\n");
    (void)m;
    ping_queue_put(record, sizeof record);
    return true;
}

void new_burst_done(void*)
{
    // Cancelled before the flag is released, so that the old timeout does not end a burst started
    // afterwards.
    cl::cancel_timer(&umode_burst_timer, false);
    umode_burst_running.store(false);
    cl::trace_write(&cl::msg_tracer, "new_burst done\n");
}

void new_burst_timeout()
{
    umode_burst_running.store(false);
    cl::trace_write(&cl::msg_tracer, "new_burst timeout!\n");
}
