// pinger_family.cpp: the pinger kinds and the meta_pinger's table: names,
// usability, scores, the choice of and switch to the best pinger, the
// counting of ping events, the hop addresses and the per-port settings.
#include "driver/measure/pinger.h"

#include <algorithm>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/ini/cached_ini.h"
#include "common/text/convert.h"
#include "common/timer/passive_timer.h"
#include "common/trace/tracer.h"
#include "driver/analyze/ping_answer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/lists/iplist_registry.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/driver_statics.h"
#include "driver/common/serializer.h"
#include "driver/measure/line_params_ini.h"
#include "driver/measure/stat_keeper.h"

// Keeps one pinger for each kind and TTL in a flat table and picks the one with the lowest score
// as current. pinger_requested() adds to a pinger's windows when a ping is asked for, and
// pinger_event() adds the accepted answers and RTTs; pinger_score() turns both into a number that
// set_pinger() compares. Answers also pass through note_hop_answer(), which narrows the TTL range
// that usable() allows. The constructor builds the table, start() clears the state and arms the
// timer, and shutdown() must run before the table goes away, since current points into it.
pinger_globals pinger_vars;

namespace {

// Indexed by kind and added to the score, where lower wins: kernel UDP over IPv4 (kind 2) starts
// with 2, its ICMP counterpart (kind 0) with 71. Within a family the user-mode kind is 3 worse
// than the kernel one. The last entry belongs to the none pinger.
constexpr uint16_t kind_bias[9] = {71, 74, 2, 5, 71, 74, 22, 25, 999};

// The kind number is a bit field: bit 0 is user mode, bit 1 is UDP, and 4 and up is IPv6. Kind 6
// thus gives kernel, UDP and IPv6. The name functions and note_udp_ping_sent() rely on the same
// numbering.
uint8_t kind_flags(int kind)
{
    uint8_t f = (kind & 1) ? 0 : one_ping_base::f_kernel;
    f |= (kind & 2) ? one_ping_base::f_udp : one_ping_base::f_icmp;
    if (kind >= 4)
        f |= one_ping_base::f_v6;
    return f;
}

// The ICMP kinds ping any address; the UDP kinds only their destination.
class icmp_ping_base : public one_ping_base {
public:
    using one_ping_base::one_ping_base;
    cl::transfer_block* ping_to(const cl::dual_ip_adr& address, uint8_t t, uint32_t payload_length) override
    {
        // Only the kernel path has a packet block to hand back; nullptr from the user-mode path is
        // no sign of failure.
        if (kernel())
            return send_icmp_kmode(address, t, payload_length);
        send_icmp_umode(address, t, payload_length);
        return nullptr;
    }
    void ping() override
    {
        // Without a destination for this pinger's address family nothing is sent and nothing is
        // counted.
        cl::dual_ip_adr d;
        if (destination(d))
            ping_to(d, ttl, 0);
    }
};

class udp_ping_base : public one_ping_base {
public:
    using one_ping_base::one_ping_base;
    cl::transfer_block* ping_to(const cl::dual_ip_adr&, uint8_t, uint32_t) override { return nullptr; }
    void ping() override
    {
        if (kernel())
            send_udp_kmode();
        else
            send_udp_umode();
    }
};

#define PINGER_CLASS(name, base)                                                                                   \
    class name final : public base {                                                                               \
    public:                                                                                                        \
        using base::base;                                                                                          \
    };
PINGER_CLASS(icmp_kmode_ping, icmp_ping_base)
PINGER_CLASS(icmp_umode_ping, icmp_ping_base)
PINGER_CLASS(udp_kmode_ping, udp_ping_base)
PINGER_CLASS(udp_umode_ping, udp_ping_base)
PINGER_CLASS(icmpv6_kmode_ping, icmp_ping_base)
PINGER_CLASS(icmpv6_umode_ping, icmp_ping_base)
PINGER_CLASS(udpv6_kmode_ping, udp_ping_base)
PINGER_CLASS(udpv6_umode_ping, udp_ping_base)
#undef PINGER_CLASS

std::unique_ptr<one_ping_base> make_pinger(meta_pinger* owner, int kind, uint8_t ttl)
{
    // The kind indexes kind_bias unchecked and kind 7 falls to the default case, so the caller
    // must pass 0 to 7, as create_pingers() does.
    const uint16_t b = kind_bias[kind];
    const uint8_t f = kind_flags(kind);
    const uint8_t k = uint8_t(kind);
    switch (kind) {
    case 0: return std::make_unique<icmp_kmode_ping>(owner, ttl, k, b, f);
    case 1: return std::make_unique<icmp_umode_ping>(owner, ttl, k, b, f);
    case 2: return std::make_unique<udp_kmode_ping>(owner, ttl, k, b, f);
    case 3: return std::make_unique<udp_umode_ping>(owner, ttl, k, b, f);
    case 4: return std::make_unique<icmpv6_kmode_ping>(owner, ttl, k, b, f);
    case 5: return std::make_unique<icmpv6_umode_ping>(owner, ttl, k, b, f);
    case 6: return std::make_unique<udpv6_kmode_ping>(owner, ttl, k, b, f);
    default: return std::make_unique<udpv6_umode_ping>(owner, ttl, k, b, f);
    }
}

uint32_t now_seconds()
{
    return global_driver_clock.seconds.load(std::memory_order_relaxed);
}

// Loss points of one window: 0 when nothing was lost.
uint32_t loss(uint32_t weight, const ping_window& w)
{
    // A window without pings counts as loss-free, which also keeps the division from dividing by
    // zero. With weight 40, 1000 sent and 750 received the result is 40 * 250 / 1000 = 10; the
    // result cannot exceed the weight.
    if (w.sent == 0 || w.rcvd >= w.sent)
        return 0;
    return uint32_t(weight * (w.sent - w.rcvd) / w.sent);
}

}  // namespace

std::string pinger_kind_name(int kind)
{
    if (kind >= pinger_kinds)
        return "none";
    return std::string((kind & 2) ? "udp" : "icmp") + (kind >= 4 ? "v6" : "");
}

std::string pinger_full_name(int kind)
{
    // Kind 6 gives "udpv6_km". save_settings() writes this text and load_settings() compares
    // against it, so changing a name makes stored settings stop matching.
    if (kind >= pinger_kinds)
        return "none";
    return pinger_kind_name(kind) + ((kind & 1) ? "_um" : "_km");
}

one_ping_base::one_ping_base(meta_pinger* o, uint8_t t, uint8_t k, uint16_t b, uint8_t f)
    : owner(o), ttl(t), kind(k), bias(b), flags(f)
{
}

cl::transfer_block* one_ping_base::ping_to(const cl::dual_ip_adr&, uint8_t, uint32_t)
{
    return nullptr;
}

void one_ping_base::ping() {}

std::string one_ping_base::name() const
{
    return pinger_full_name(kind) + std::to_string(ttl);
}

bool one_ping_base::destination(cl::dual_ip_adr& out) const
{
    // An all-zero address stands for "no destination"; out is overwritten even when the result is
    // false.
    out = owner->ping_destination(v6());
    return !out.is_zero();
}

// Tells whether this kind can send at all, whatever its TTL: it needs a destination, its protocol
// switched on, and for user mode a registration by the service.
bool one_ping_base::family_usable() const
{
    cl::dual_ip_adr d;
    if (!destination(d))
        return false;
    const bool is_icmp = icmp();
    if (is_icmp ? !pinger_vars.ping_icmp : !pinger_vars.ping_udp)
        return false;
    if (kernel())
        return true;
    // 1 is the unregistered value of the ICMP id, while the UDP ports use 0 for that.
    if (is_icmp)
        return umode_icmp_id.load(std::memory_order_relaxed) != 1;
    return (v6() ? umode_udp6_port : umode_udp4_port).load(std::memory_order_relaxed) != 0;
}

bool one_ping_base::usable() const
{
    // Both ceilings apply: max_ttl drops to just below a TTL that reached the destination or the
    // home net, boot_max_ttl to three above an answered TTL. The lower one counts.
    const uint8_t hi = std::min(owner->max_ttl, owner->boot_max_ttl);
    return ttl >= owner->min_ttl && ttl <= hi && family_usable();
}

// Lives outside the table, so pinger_at() and the search in set_pinger() do not return it. It lets
// current point to a valid object while no real pinger is chosen.
no_base_ping::no_base_ping(meta_pinger* o) : one_ping_base(o, 255, none_kind, kind_bias[8], f_none) {}

int min_ping_ttl(const meta_pinger& p)
{
    // With the LAN flag set and a port that is not a router, or no port hooks, the floor is 3,
    // otherwise 2. The min_hops setting can raise this floor but not lower it.
    const int m = (p.lan_flag() && !(p.port && p.port->router_flag())) ? 3 : 2;
    return std::max<int>(int(pinger_vars.min_hops), m);
}

meta_pinger::meta_pinger(chain_parts* owner, std::unique_ptr<pinger_port> hooks)
    : chain(owner), keeper(owner ? owner->keeper : nullptr), port(std::move(hooks))
{
    // Reads the global settings once; later changes to max_hops reach these two ceilings only
    // through load_settings().
    boot_max_ttl = max_ttl = uint8_t(std::min<uint32_t>(pinger_vars.max_hops, 24));
    last_trim_s = now_seconds();
    // Must exist before create_pingers(), which points current at it.
    none = std::make_unique<no_base_ping>(this);
    reset_stats();
    create_pingers();
}

meta_pinger::~meta_pinger()
{
    // The none pinger goes last, because shutdown() leaves current pointing to it.
    shutdown();
    none.reset();
}

void meta_pinger::create_pingers()
{
    update_min_ttl();
    all.clear();
    current = none.get();
    all.reserve(pinger_kinds * pinger_ttls);
    // The order is fixed: kind first, then TTL, so that pinger_at() can compute the index as kind
    // * pinger_ttls + ttl. TTL 0 gets a slot too, which keeps that formula free of an offset.
    for (int k = 0; k < pinger_kinds; ++k)
        for (int t = 0; t < pinger_ttls; ++t)
            all.push_back(make_pinger(this, k, uint8_t(t)));
}

void meta_pinger::shutdown()
{
    // The order matters: the flag makes late timer callbacks and posted ticks return, then the
    // timers stop, then the pointers into the table are moved off it, and only then are the
    // pingers freed.
    shutting_down = true;
    stop_timers();
    current = none.get();
    burst_pinger = nullptr;
    all.clear();
}

one_ping_base* meta_pinger::pinger_at(int kind, int ttl) const
{
    // After shutdown() the table is empty, so callers get nullptr and must test for it.
    if (kind < 0 || kind >= pinger_kinds || ttl < 0 || ttl >= pinger_ttls || all.empty())
        return nullptr;
    return all[size_t(kind * pinger_ttls + ttl)].get();
}

bool meta_pinger::port_up() const
{
    return chain && chain->info && chain->info->is_port_open;
}

bool meta_pinger::shaping_active() const
{
    return chain && chain->info && chain->info->ts_state == 2;
}

bool meta_pinger::lan_flag() const
{
    return chain && chain->info && chain->info->is_routed;
}

cl::dual_ip_adr meta_pinger::local_address(bool v6) const
{
    if (!chain || !chain->info)
        return {};
    return v6 ? cl::dual_ip_adr::from(chain->info->ip_addr_v6) : cl::dual_ip_adr::from(chain->info->ip_addr);
}

cl::dual_ip_adr meta_pinger::ping_destination(bool v6) const
{
    if (!chain || !chain->info)
        return {};
    if (v6)
        return cl::dual_ip_adr::from(chain->info->ping_dest_v6);
    // An unset IPv4 address is caught before the conversion, so that the caller gets the empty
    // address that destination() reads as none.
    if (chain->info->ping_dest == cl::ip_adr{})
        return {};
    return cl::dual_ip_adr::from(chain->info->ping_dest);
}

void meta_pinger::update_min_ttl()
{
    const int m = min_ping_ttl(*this);
    // The cap at max_hops wins over the floor: a floor of 3 with max_hops 2 gives 2.
    min_ttl = m <= 1 ? 1 : uint8_t(std::min<uint32_t>(uint32_t(m), pinger_vars.max_hops));
}

void meta_pinger::reset_stats()
{
    std::fill(std::begin(totals), std::end(totals), 0);
    std::fill(std::begin(slot_counts), std::end(slot_counts), 0);
    no_ping_run = max_no_pings = 0;
    outages.clear();
    reported_working = reported_blocked = false;
    for (auto& p : all) {
        // The largest value means "no RTT yet": it loses against any real one in std::min, and
        // pinger_score() tests for it.
        p->min_rtt = 0xFFFFFFFF;
        p->max_rtt = 0;
        std::fill(std::begin(p->counters), std::end(p->counters), 0);
        // f_counted is left alone here; start() clears it separately.
        p->flags &= uint8_t(~one_ping_base::f_reached);
        p->samples = ping_samples{};
        for (ping_window& w : p->windows)
            w = {};
    }
}

void meta_pinger::start()
{
    if (running)
        return;
    running = true;
    loaded = booted = bursted = false;
    hops_v4.fill({});
    hops_v6.fill({});
    grace_time = 30;
    for (auto& p : all)
        p->flags &= uint8_t(~one_ping_base::f_counted);
    reset_stats();
    // Without a chain, serializer or port hooks the pinger counts as running but has no timer, so
    // no ticks come from here.
    if (!chain || !chain->serializer || !port)
        return;
    cl::add_timer(fast_timer(), &ping_timer, [this] {
        if (shutting_down)
            return;
        if (!running) {
            cl::cancel_timer(&ping_timer, false);
            return;
        }
        // The tick is posted through the port hooks instead of being run in the timer callback.
        // The posted function captures nothing and gets the object as its data pointer, so the
        // object has to outlive the post.
        port->post([](void* data, uintptr_t) { static_cast<meta_pinger*>(data)->ping_tick(); }, this);
    }, 5000, 0);
}

void meta_pinger::stop()
{
    cl::trace_write(analysis_trace(), stats_text());
    // Only clears the flag; the ping timer cancels itself at its next callback or tick.
    // stop_timers() is the one that cancels it directly.
    running = false;
}

void meta_pinger::stop_timers()
{
    // Cleared before the cancels, so that a callback running meanwhile sees that the pinger has
    // stopped.
    running = false;
    cl::cancel_timer(&ping_timer, true);
    cl::cancel_timer(&auto_burst_timer, true);
    cl::cancel_timer(&auto_burst_stop_timer, true);
    burst_stop_and_free(*this);
}

void meta_pinger::slot_step()
{
    activity_cnt = std::max(activity_cnt, 60);
    if (current)
        current->ping();
}

void meta_pinger::ping_tick()
{
    if (shutting_down)
        return;
    // Refreshed first, because the probe ages and now_seconds() below read this clock.
    clock_update(global_driver_clock);
    const uint64_t now = global_driver_clock.microseconds.load();
    // Forgets UDP probes that got no answer within 2^25 microseconds, about 33.6 seconds. This
    // bounds the list and frees their keys for reuse without a false duplicate.
    std::erase_if(udp_probes, [now](const pending_udp_probe& e) { return now - e.sent_us > (uint64_t(1) << 25); });
    if (keeper && !keeper->vari_fixed && keeper->reg_id == 2 && current && current->usable()) {
        ping_samples& s = current->samples;
        if (s.samples.empty()) {
            // Without samples there is no variance to compute, so the keeper is asked for at least
            // 5 pings; a larger pending request stays.
            keeper->ping_request = std::max<uint32_t>(keeper->ping_request, 5);
        } else {
            const uint32_t c = s.samples_at_last;
            // The variance is recomputed only after enough new samples, and the step grows with
            // the count: 3 more after 9, 5 more after 20, 10 more after 50, and an eighth from 100
            // on, so 160 samples wait for 180.
            const uint32_t d = c <= 9 ? 3 : c < 30 ? 5 : c < 100 ? 10 : c / 8;
            if (s.samples.size() >= c + d) {
                const global_settings* gs = the_global_settings();
                pinger_variance_set(s, *keeper, analysis_trace(), gs && gs->vari_trace, true);
            }
        }
    }
    const uint32_t now_s = now_seconds();
    if (now_s - last_trim_s >= 60) {
        last_trim_s = now_s;
        if (keeper && current)
            pinger_samples_trim(current->samples, *keeper, now_s, true);
    }
    if (!running)
        cl::cancel_timer(&ping_timer, false);
}

// Lower is better. Kind 2 at TTL 5 with min_ttl 2 and no loss scores 717 when unusable, 617
// without answers, 467 with answers but no RTT to compare, and 410 with an RTT 10 ms above the
// best. A TTL below min_ttl wraps in t - m, but the unsigned sum still comes out right.
uint32_t meta_pinger::pinger_score(const one_ping_base& p) const
{
    const uint32_t b = p.bias, t = p.ttl, m = min_ttl;
    if (!p.usable())
        return b + 5 * (t - m + 140);
    const ping_window& w0 = p.windows[win_total];
    if (w0.sent == 0 || w0.rcvd == 0)
        return b + 5 * (t - m + 120);
    // An empty middle window borrows the total one, and an empty recent window borrows what the
    // middle one uses, so missing data does not pass for a loss-free period.
    const ping_window& w1 = p.windows[win_middle].sent ? p.windows[win_middle] : w0;
    const ping_window& w2 = p.windows[win_recent].sent ? p.windows[win_recent] : w1;
    // The three weights add up to 100, the most that loss can cost; the two shorter windows weigh
    // twice as much as the total.
    const uint32_t l = loss(20, w0) + loss(40, w1) + loss(40, w2);
    if (p.min_rtt != 0xFFFFFFFF && base_rtt != 0xFFFFFFFF) {
        // The excess over the best RTT is capped at 80 ms and costs one point per 2 ms, so at most
        // 40 points.
        const uint32_t d = p.min_rtt > base_rtt ? std::min<uint32_t>(p.min_rtt - base_rtt, 80000) : 0;
        return t + l + b + d / 2000 - m + 400;
    }
    return b + 5 * (t - m + 90) + l;
}

void meta_pinger::set_pinger(bool forced)
{
    // The best RTT has to be known before the scoring loop, since pinger_score() reads base_rtt.
    // It covers unusable pingers too and stays at the largest value when none has an RTT.
    base_rtt = 0xFFFFFFFF;
    for (auto& p : all)
        base_rtt = std::min(base_rtt, p->min_rtt);
    one_ping_base* best = nullptr;
    uint32_t best_score = 0;
    for (auto& p : all) {
        if (!p->usable())
            continue;
        const uint32_t s = pinger_score(*p);
        // On a tie the earlier table entry stays, which means the lower kind, then the lower TTL.
        if (!best || s < best_score) {
            best = p.get();
            best_score = s;
        }
    }
    if (best)
        switch_pinger(best, forced);
    else
        switch_pinger(none.get(), false);
}

void meta_pinger::switch_pinger(one_ping_base* p, bool forced)
{
    if (!p || p == current)
        return;
    // An unforced switch needs a score more than 5 points lower, which prevents flapping between
    // near equals: against a current 416, 410 wins but 411 does not.
    if (!forced && current && pinger_score(*p) + 5 >= pinger_score(*current))
        return;
    cl::trace_format(analysis_trace(), "pinger switched from %? to %?\n", pinger_name(), p->name());
    if (current && p->ttl != current->ttl) {
        const uint32_t hi = std::max(current->min_rtt, p->min_rtt), lo = std::min(current->min_rtt, p->min_rtt);
        // RTTs of two hops count as different only when they are at least 20 ms and an eighth
        // apart. 100 and 120 ms qualify; 200 and 220 ms do not, as 8 * 220 is less than 9 * 200.
        if (hi - lo >= 20000 && 8 * hi >= 9 * lo) {
            cl::trace_format(analysis_trace(), "cleared rtts in statistics (%? %?)\n", current->min_rtt, p->min_rtt);
            if (keeper)
                stat_keeper_pinger_changed(*keeper, p->min_rtt, p->max_rtt);
        }
    }
    current = p;
    if (keeper) {
        pinger_samples_trim(p->samples, *keeper, now_seconds(), false);
        // Drops the variance learned with the former pinger to a fixed start value before the new
        // pinger's own samples are applied.
        keeper->variance = 20000;
        const global_settings* gs = the_global_settings();
        pinger_variance_set(p->samples, *keeper, analysis_trace(), gs && gs->vari_trace, true);
    }
    no_ping_run = 0;
    grace_time = 30;
    switch_pinger_cnt = 0;
    if (p != none.get())
        cl::trace_write(analysis_trace(), stats_text());
}

namespace {

void count(meta_pinger& m, one_ping_base& p, int event)
{
    // Once marked, a pinger keeps getting its events even when it stops being usable, so answers
    // still under way are not lost. The event indexes three arrays unchecked; callers must pass a
    // valid one.
    p.flags |= one_ping_base::f_counted;
    ++p.counters[event];
    ++m.totals[event];
    ++m.slot_counts[event];
}

}  // namespace

void pinger_requested(meta_pinger& m, one_ping_base& p)
{
    count(m, p, ev_requested);
    // Windows count in steps of 100 per ping. The ping is charged at the request, so one that is
    // not sent or not answered shows up as loss until pinger_event() adds the matching 100 to
    // rcvd.
    for (ping_window& w : p.windows)
        w.sent += 100;
    if (m.keeper)
        ++m.keeper->ping_cnt;
}

void meta_pinger::on_ping_sent(ping_sig& sig)
{
    // Computed afresh instead of read from min_ttl, so the cap at max_hops does not apply here.
    // The flags are written into the caller's signature.
    const int ttl_floor = min_ping_ttl(*this);
    if (sig.ttl >= ttl_floor) {
        sig.flags |= 1;
        if ((sig.key & 0xFFFFFFFF) == 0)
            sig.flags |= 2;
    }
    const int kind = sig.kind;
    if (kind >= 0 && kind < pinger_kinds && sig.ttl <= pinger_vars.max_hops) {
        one_ping_base* p = pinger_at(kind, sig.ttl);
        if (p && (p->counted() || p->usable()))
            count(*this, *p, ev_sent);
    }
    if (burst)
        burst_on_ping_sent(*this, sig);
}

void meta_pinger::pinger_event(int kind, int ttl, int event, bool from_hop, int32_t rtt)
{
    // Callers pass kind -1 for probes that belong to no pinger; such events end here.
    if (kind < 0 || kind >= pinger_kinds || ttl < 0 || uint32_t(ttl) > pinger_vars.max_hops || event < 0 ||
        event > ev_rcvd_used)
        return;
    one_ping_base* p = pinger_at(kind, ttl);
    if (!p || !(p->counted() || p->usable()))
        return;
    count(*this, *p, event);
    if (!from_hop)
        p->flags |= one_ping_base::f_reached;
    // Only ev_rcvd_used carries a real RTT. The other events pass -1, which must not reach the
    // minimum and maximum below.
    if (event != ev_rcvd_used)
        return;
    for (ping_window& w : p->windows)
        w.rcvd = std::min(w.rcvd + 100, w.sent);
    const uint32_t r = uint32_t(rtt);
    p->min_rtt = std::min(p->min_rtt, r);
    p->max_rtt = std::max(p->max_rtt, r);
    p->samples.add_pending(r);
    if (keeper)
        ++keeper->pong_cnt;
}

void meta_pinger::on_ping_answer(const ping_sig& sig, const cl::dual_ip_adr& from, bool from_hop)
{
    // May lower max_ttl below this very TTL and so make the pinger unusable before the test below;
    // counted() still lets its answer through.
    note_hop_answer(from, sig.ttl, from_hop);
    const int kind = sig.kind;
    if (kind >= 0 && kind < pinger_kinds && sig.ttl <= pinger_vars.max_hops) {
        one_ping_base* p = pinger_at(kind, sig.ttl);
        if (p && (p->counted() || p->usable())) {
            count(*this, *p, ev_rcvd);
            if (!from_hop)
                p->flags |= one_ping_base::f_reached;
        }
    }
    if (burst && from.is_ipv4())
        burst_on_ping_answer(*this, sig, from, from_hop);
}

void meta_pinger::note_hop_answer(const cl::dual_ip_adr& from, int ttl, bool from_hop)
{
    // Guards the hop arrays, and keeps ttl - 1 below from going negative.
    if (ttl < 1 || uint32_t(ttl) > pinger_vars.max_hops || ttl >= pinger_ttls)
        return;
    (from.is_ipv4() ? hops_v4 : hops_v6)[size_t(ttl)] = from;
    // An answer at TTL 5 limits the boot to TTL 8; a later answer from a farther hop does not
    // raise the limit again.
    boot_max_ttl = uint8_t(std::min(int(boot_max_ttl), ttl + 3));
    // If the destination itself or a home net address answers at TTL 6, pings may use at most 5,
    // so that they end at a hop before it.
    if (max_ttl >= ttl && (!from_hop || the_homenet().contains(from))) {
        const uint8_t old = max_ttl;
        max_ttl = uint8_t(ttl - 1);
        cl::trace_format(analysis_trace(), "lowered max ping TTL from %? to %?\n", old, max_ttl);
    }
}

void meta_pinger::load_settings()
{
    cl::cached_ini* ini = chain && chain->analyze ? chain->analyze->port_data_ini() : nullptr;
    const std::u16string section = keeper ? std::u16string(keeper->conn_name()) + u"-ping" : std::u16string();
    std::u16string ttl_text, type;
    one_ping_base* found = nullptr;
    // Both keys must be present. They are compared as text with each pinger, so a TTL of "05"
    // matches nothing and leads to a boot.
    if (ini && keeper && !keeper->conn_name().empty() && ini->get_string(section, u"pinger_ttl", ttl_text) &&
        ini->get_string(section, u"pinger_type", type)) {
        const std::string t = cl::to_multibyte(ttl_text), name = cl::to_multibyte(type);
        for (auto& p : all)
            if (std::to_string(p->ttl) == t && pinger_full_name(p->kind) == name) {
                found = p.get();
                break;
            }
    }
    if (found) {
        test_pinging = -1;
        boot_round = -1;
        concurrent_test_pings = 1;
        // Forced, since a freshly started pinger has no answers yet that could win by score.
        switch_pinger(found, true);
        loaded = true;
        return;
    }
    cl::trace_write(analysis_trace(), "no settings loaded: pinger boot\n");
    grace_time = 3;
    // Must come before boot_stage, which starts at the lowest TTL allowed.
    update_min_ttl();
    boot_round = 0;
    boot_stage = min_ttl;
    concurrent_test_pings = 8;
    test_pinging = -1;
    reboot_delay = reboot_cnt = 120;
    booted = true;
    // Lifts both ceilings again, undoing what earlier answers lowered, so that the boot can try
    // the whole range.
    max_ttl = boot_max_ttl = uint8_t(pinger_vars.max_hops);
    switch_pinger_cnt = 0;
    activity_cnt = 120;
}

void meta_pinger::save_settings()
{
    cl::cached_ini* ini = chain && chain->analyze ? chain->analyze->port_data_ini() : nullptr;
    // Only a usable current pinger is stored, so an unusable choice does not overwrite the last
    // good one.
    if (!ini || !keeper || keeper->conn_name().empty() || !current || !current->usable())
        return;
    const std::u16string section = std::u16string(keeper->conn_name()) + u"-ping";
    ini->put_string(section, u"pinger_ttl", cl::to_wide(std::to_string(current->ttl)), true);
    ini->put_string(section, u"pinger_type", cl::to_wide(pinger_full_name(current->kind)), true);
}
