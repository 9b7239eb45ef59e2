// ts_wlimit.cpp: the receive-window limiting layer: window rewrite and
// accounting of every TCP segment, holding of segments beyond the stack's
// window with their window updates and release, the resets and caps of the
// limited windows.
#include "driver/shaping/ts_wlimit.h"

#include <algorithm>
#include <cstring>

#include "common/format/tformat.h"
#include "common/packet/checksum.h"
#include "common/packet/headers.h"
#include "driver/analyze/packet_dumps.h"
#include "driver/analyze/tcp_con_print.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/common/ts_info.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/keeper_shaping.h"
#include "driver/measure/stat_keeper.h"
#include "platform/nt/irql.h"

namespace {

// Signed distance from b to a modulo 2^32, right while the two are less than 2^31 apart. It holds
// across the wrap: a = 5 and b = 0xFFFFFFFE give 7, so a is after b.
int32_t seq_after(uint32_t a, uint32_t b)
{
    return int32_t(a - b);
}

struct expand_settings {
    // The variables' defaults, for a layer that runs before the global settings exist.
    bool expand = true, log = false, relseq = false, raise = true, counters = false;
    uint32_t min = 0, perc = 100, add = 0, hold_ms = 300, dest_ms = 200;
};

expand_settings read_settings()
{
    expand_settings e;
    if (const global_settings* g = the_global_settings()) {
        e.expand = g->expand_rwin;
        e.log = g->expand_rwin_log;
        e.relseq = g->dump_relseq;
        e.raise = g->raise_irql;
        e.counters = g->global_counters;
        e.min = g->expand_rwin_min;
        e.perc = g->expand_rwin_perc;
        e.add = g->expand_rwin_add;
        e.hold_ms = g->max_expand_rwin_time;
        e.dest_ms = g->expand_rwin_dest_time;
    }
    return e;
}

uint64_t now_us()
{
    return global_driver_clock.microseconds.load();
}

// x must not be zero but need not be a power of two: segment pairs are rounded with it as well as
// scale units. For example 2920 in units of 256 becomes 12 * 256 = 3072.
uint64_t round_up(uint64_t v, uint64_t x)
{
    return (v + x - 1) / x * x;
}

// A slot (2^20 µs) in whole milliseconds, rounded up.
constexpr uint64_t slot_ms = 1049;

std::string con_text(const tcp_con& con)
{
    return tcp_con_text(con);
}

}  // namespace

wlimit_vars& the_wlimit_vars()
{
    static wlimit_vars vars;
    return vars;
}

// Null when the connection has no class and no set is given, so callers test the result.
traffic_class* tcp_con_current_class(const tcp_con& con, limit_set* set)
{
    if (con.cls)
        return con.cls;
    return set ? &set->default_class : nullptr;
}

// Works from the running count, sum and sum of squares alone. Gaps of 2 and 4 give count 2, sum 6
// and squares 20: the mean is 3, the variance (20 - 36 / 2) / 2 = 1 and the deviation 1. With no
// gaps both figures are 0, with a single one the deviation is.
void gap_stat_figures(const gap_stat& g, uint64_t& mean, uint64_t& deviation)
{
    mean = deviation = 0;
    if (g.count == 0)
        return;
    mean = uint64_t(g.sum / g.count);
    if (g.count < 2)
        return;
    const unsigned __int128 square_of_sum = g.sum * g.sum / g.count;
    // Keeps the unsigned subtraction below from wrapping; equal gaps end here with deviation 0.
    if (g.squares <= square_of_sum)
        return;
    const unsigned __int128 variance = (g.squares - square_of_sum) / g.count;
    // Integer square root by bisection on 64 bits: the root of a 128-bit
    // value fits in 64. The probe lies in (lo, hi]; rounding up keeps it
    // there without the overflow of hi - lo + 1 on the first step.
    uint64_t lo = 0, hi = ~uint64_t(0);
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2 + 1;
        if ((unsigned __int128)mid * mid <= variance)
            lo = mid;
        else
            hi = mid - 1;
    }
    deviation = lo;
}

ts_wlimit::ts_wlimit(chain_parts* owner, std::unique_ptr<wlimit_port> port_hooks)
    : chain(owner), port(std::move(port_hooks))
{
}

ts_wlimit::~ts_wlimit()
{
    // Held segments go with the layer; the connections outlive it.
    if (chain && chain->analyze)
        for (auto& [key, con] : chain->analyze->tcp) {
            // hold pointed held_total at this layer's held_bytes, so the pointer has to be cleared
            // before the layer's memory goes.
            con->wl.purge();
            con->wl.held_total = nullptr;
        }
}

bool ts_wlimit::active() const
{
    return enabled && chain && chain->info && chain->info->ts_state == 2;
}

bool ts_wlimit::regulating() const
{
    return chain && chain->keeper && chain->keeper->rx_regulating;
}

traffic_class* ts_wlimit::class_of(const tcp_con& con) const
{
    return tcp_con_current_class(con, chain ? chain->regular_set : nullptr);
}

// With an MSS of 1460 and a window scale of 8 the unit is 256, the least window 2920 rounded up to
// 3072, and the largest 65535 * 256 = 16,776,960. An unknown MSS counts as 1460.
ts_wlimit::geometry ts_wlimit::geometry_of(const tcp_con& con) const
{
    geometry g;
    g.mss = con.tx.mss ? con.tx.mss : 1460;
    g.unit = 1u << con.tx.wscale;
    g.mask = g.unit - 1;
    g.min_window = uint32_t(round_up(2 * g.mss, g.unit));
    g.max_window = 0xFFFFu * g.unit;
    return g;
}

// With an MSS of 1460 and a unit of 256, v = 10000 goes down to 8760 (three pairs) and up to 8960
// (35 units). A v below one pair still gives one pair, so the result can exceed a very small v.
uint32_t ts_wlimit::fitted_window(const geometry& g, uint64_t v)
{
    // Down to whole pairs of segments, so that the shares stay within what
    // they share; up to the scale unit, which the window field needs.
    const uint64_t pairs = v - v % (2ull * g.mss);
    const uint64_t w = round_up(std::max<uint64_t>(pairs, 2ull * g.mss), g.unit);
    return uint32_t(std::clamp<uint64_t>(w, g.min_window, g.max_window - 2ull * g.mss));
}

bool ts_wlimit::receiving(const tcp_con& con, uint64_t now_ms)
{
    if (con.state == tcp_state_reset || con.state == tcp_state_closed || con.rx.fin)
        return false;
    return con.wl.rx_cur != 0 || con.wl.rx_prev != 0 || now_ms - con.created_ms < slot_ms;
}

// Does nothing without a line target. The regulation state is read twice on purpose: the keeper
// call in between may switch regulation on, and then this very connection already gets a share.
void ts_wlimit::connection_opens(tcp_con& con)
{
    if (!active() || !chain->keeper)
        return;
    stat_keeper& k = *chain->keeper;
    const uint64_t line = stat_keeper_rx_target_window(k);
    if (line == 0)
        return;
    if (!regulating())
        stat_keeper_rx_connection_opens(k);
    if (!regulating())
        return;
    // The connections that received in the last slot or opened since, this
    // one among them; a connection that ended since still counts until the
    // next step, which errs toward smaller windows.
    ++opened_since_step;
    // The count was raised just before, so n is at least 1 and the division holds. A target window
    // of 300,000 with two receiving connections and one opening gives each a share of 100,000.
    const uint64_t n = uint64_t(receiving_cons) + opened_since_step;
    open_share = uint32_t(std::clamp<uint64_t>(line / n, 1, wlimit_window_max));
    // The opening number skips 0 when it wraps.
    if (++open_epoch == 0)
        open_epoch = 1;
    // Marks the share as taken, so that take_open_share does not apply this opening to the new
    // connection again.
    con.wl.share_epoch = open_epoch;
    set_limwin(con, std::min(port_max_rwin(), fitted_window(geometry_of(con), open_share)));
}

// Runs from window_rewrite while reception is regulated. The opening number is noted before the
// receiving test, so an idle connection lets this share pass and is not lowered by it later. The
// share only lowers a window, it does not raise one.
void ts_wlimit::take_open_share(tcp_con& con)
{
    if (open_share == 0 || con.wl.share_epoch == open_epoch)
        return;
    con.wl.share_epoch = open_epoch;
    if (!receiving(con, global_driver_clock.milliseconds.load()))
        return;
    const uint32_t w = fitted_window(geometry_of(con), open_share);
    if (w < limwin_of(con))
        set_limwin(con, w);
}

void ts_wlimit::connect(cl::message* msg)
{
    if (second_link)
        second_link->connect(msg);
    else if (msg)
        msg->release();
}

void ts_wlimit::disconnect(cl::message* msg)
{
    if (second_link)
        second_link->disconnect(msg);
    else if (msg)
        msg->release();
}

void ts_wlimit::send(cl::transfer_block* pkt)
{
    ts_info& info = *ts_info_of(pkt);
    tcp_con* con = info.packet == pkt ? info.tcp : nullptr;
    if (con && active())
        window_rewrite(info, *con);
    // Sent traffic is what triggers the release of held segments, since the stack's window may
    // have moved by then. The test leaves active() out, so segments still held when the layer is
    // switched off can get out this way too.
    if (con && !con->wl.held.empty() && read_settings().expand)
        post_release(*con);
    if (first_link)
        first_link->send(pkt);
    else
        pkt->release();
}

void ts_wlimit::receive(cl::transfer_block* pkt)
{
    ts_info& info = *ts_info_of(pkt);
    tcp_con* con = info.packet == pkt ? info.tcp : nullptr;
    if (con && active()) {
        // On true the layer has taken the packet over, so it must not be touched or passed up
        // here.
        if (hold(pkt, info, *con))
            return;
        account_received(info, *con);
    }
    if (second_link)
        second_link->receive(pkt);
    else
        pkt->release();
}

// Computes the window to advertise in three stages: the stack's window is scaled to bytes and
// expanded, then cut to the connection's limit while reception is regulated, then checked against
// the right edge already advertised. Segments without a complete TCP header are left alone.
void ts_wlimit::window_rewrite(ts_info& info, tcp_con& con)
{
    const cl::packet_info& pi = info.entry.parse;
    uint8_t* tcp = pi.transport_header;
    if (!tcp || pi.tcp_header_length() < 20 || pi.tcp_header_length() > pi.transport_length)
        return;
    const expand_settings e = read_settings();
    const uint8_t flags = tcp[13];
    const bool syn = flags & tcp_syn;
    // The window field of a SYN is not scaled by TCP's rules, whatever shift is agreed on.
    const uint32_t shift = syn ? 0 : con.tx.wscale;
    const bool reg = regulating();
    uint64_t limit = wlimit_window_max;
    if (reg) {
        take_open_share(con);
        limit = limwin_of(con);
        // A limit below one scale unit would shift down to a zero window and stop the sender: a
        // limit of 100 with shift 8 becomes 256.
        if ((limit >> shift) == 0)
            limit = 1u << shift;
    }
    const uint16_t win = cl::get_be16(tcp + 14);
    const uint64_t m = uint64_t(win) << shift;
    uint64_t expanded = 0;
    // A zero window is the stack's own stop and is not expanded. Otherwise the window grows by
    // what the target exceeds the largest window by, or by percentage and addend if that gives
    // more. With a target of 65,536, max_win 50,000 and m = 40,000, extra is 15,536 and the
    // candidate 55,536.
    if (m != 0) {
        const uint64_t base = std::max<uint64_t>(e.min, expand_target);
        const uint64_t extra = base > con.rx.max_win ? base - con.rx.max_win : 0;
        const uint64_t cand = std::max<uint64_t>(m + extra, m * e.perc / 100 + e.add);
        expanded = cand <= m ? m : std::min<uint64_t>(cand, wlimit_window_max);
    }
    uint16_t field = win;
    if (flags & tcp_ack) {
        const uint64_t eff = std::min(e.expand ? expanded : m, limit);
        const uint32_t ack = cl::get_be32(tcp + 8);
        // The new right edge would fall before the one advertised earlier, which TCP senders
        // should not be shown. While regulating, the field is what is left up to the old edge: ack
        // 1000, old edge 9000 and a window of 4000 give 8000, not 4000. Without regulation the
        // stack's field stays.
        if (seq_after(ack + uint32_t(eff), con.rx.lim_winend) < 0) {
            if (reg)
                field = uint16_t(std::min<uint32_t>((con.rx.lim_winend - ack) >> shift, 0xFFFF));
        } else {
            uint64_t w = std::min<uint64_t>(eff >> shift, 0xFFFF);
            // A window smaller than one unit is rounded up to one unit, so that it does not read
            // as closed.
            if (eff != 0 && w == 0)
                w = 1;
            // The edge is stored as the remote end will compute it, after rounding to the unit:
            // 10,000 bytes with shift 8 go out as 39 and count as 9984.
            con.rx.lim_winend = ack + uint32_t(w << shift);
            field = uint16_t(w);
        }
    } else if (syn) {
        // A first SYN acknowledges nothing, so there is no edge to keep, and the limit can only
        // lower its window.
        if (reg && limit < m)
            field = uint16_t(std::min<uint64_t>(limit, 0xFFFF));
        con.tx.lim_syn_win = field;
    }
    if (field != win) {
        // With both checksum offloads asked for, the adapter computes the sum.
        if ((info.entry.offload_flags & (offload_l4_good | offload_l4_unchecked)) ==
            (offload_l4_good | offload_l4_unchecked))
            cl::put_be16(tcp + 14, field);
        else
            cl::csum_replace_u16(tcp + 14, field, tcp + 16);
    }
    if (chain && chain->keeper) {
        stat_keeper& k = *chain->keeper;
        const uint32_t slot = global_driver_clock.mega_ticks.load();
        // Each connection adds its windows before and after the rewrite once per slot, however
        // many segments it sends.
        if (con.last_rewrite_slot != slot) {
            con.last_rewrite_slot = slot;
            k.rwin_bytes += m;
            k.rwin_reduced_bytes += uint64_t(field) << shift;
        }
        // Zero windows are left out, so last_adv stays the last window that allowed data;
        // account_received charges received data to it.
        if (field != 0) {
            con.wl.last_adv = uint32_t(uint64_t(field) << shift);
            k.window_measure_sum += m;
            ++k.window_measure_count;
        }
    } else if (field != 0) {
        con.wl.last_adv = uint32_t(uint64_t(field) << shift);
    }
}

// Adds the last advertised window once per received data segment, so sum divided by count is a
// mean weighted by segments. Payload counts in rx_cur even before a window was advertised; the
// window figures start only after that.
void ts_wlimit::account_received(ts_info& info, tcp_con& con)
{
    const cl::packet_info& pi = info.entry.parse;
    const uint32_t hl = pi.tcp_header_length();
    // A header length beyond the segment counts as no payload instead of wrapping.
    const uint32_t payload = pi.transport_length > hl ? pi.transport_length - hl : 0;
    con.wl.rx_cur += payload;
    if (payload == 0 || con.wl.last_adv == 0)
        return;
    const uint32_t w = con.wl.last_adv;
    con.wl.win_sum += w;
    ++con.wl.win_count;
    const uint32_t ip_bytes = info.wire_total & 0x1FFFF;
    con.wl.slot_bytes += ip_bytes;
    if (chain && chain->keeper) {
        stat_keeper& k = *chain->keeper;
        k.limited_window_sum += w;
        ++k.limited_window_count;
        k.limited_window_max_count = std::max(k.limited_window_max_count, con.wl.win_count);
        k.limited_rx_bytes += ip_bytes;
    }
    if (traffic_class* c = class_of(con)) {
        c->wlaw_sum += w;
        ++c->wlaw_count;
        // The class keeps the highest segment count among its connections, not their total.
        c->wl_work = std::max(c->wl_work, con.wl.win_count);
    }
}

// True means the segment now belongs to the connection's held list and pkt names the copy. On
// false the caller still owns its packet and passes it on as usual, which also happens when the
// hold limit is reached or no memory is left.
bool ts_wlimit::hold(cl::transfer_block*& pkt, ts_info& info, tcp_con& con)
{
    const expand_settings e = read_settings();
    if (!e.expand)
        return false;
    const cl::packet_info& pi = info.entry.parse;
    const uint8_t* tcp = pi.transport_header;
    const uint32_t hl = pi.tcp_header_length();
    if (!tcp || hl < 20 || hl > pi.transport_length || (tcp[13] & tcp_syn))
        return false;
    const uint32_t len = pi.transport_length - hl;
    const uint32_t seq = cl::get_be32(tcp + 4);
    const uint32_t stack_end = con.rx.winend;
    // Only data past the stack's right edge are held: sequence 1000 with 1460 bytes ends at 2460
    // and is held if the edge is 2000, while an end of exactly 2000 passes.
    if (seq_after(seq + len, stack_end) <= 0)
        return false;
    if (uint64_t(held_bytes) + len >= held_limit)
        return false;
    // The data leave the adapter's buffers at once: a private copy of the
    // frame with its record; the original goes back to the adapter.
    const uint32_t size = uint32_t(pkt->length());
    cl::transfer_block* copy = cl::transfer_block_new(size, 1, pkt->info_size(), 0);
    if (!copy)
        return false;
    pkt->set_pos(0);
    uint32_t at = 0;
    // The frame may lie in several spans. A missing span ends the copy early, so the lengths below
    // use at, the bytes really copied, rather than size.
    while (at < size) {
        cl::mem_span s = pkt->next_span(size - at);
        if (!s.data || !s.length)
            break;
        std::memcpy(copy->own_data() + at, s.data, s.length);
        at += s.length;
    }
    copy->spans()[0] = cl::tb_span{copy->own_data(), at};
    copy->set_span_count(1);
    copy->set_length(at);
    copy->set_fill_length(at);
    copy->pkt.flags = pkt->pkt.flags;
    copy->pkt.vlan_tag = pkt->pkt.vlan_tag;
    copy->pkt.filter_handle = pkt->pkt.filter_handle;
    copy->pkt.adapter = pkt->pkt.adapter;
    std::memcpy(copy->info(), pkt->info(), std::min(copy->info_size(), pkt->info_size()));
    ts_info& ci = *ts_info_of(copy);
    // The copied record still names the original; every layer's test of info.packet against the
    // packet would reject the copy without this.
    ci.packet = copy;
    copy->set_pos(ci.entry.reader_position ? ci.entry.reader_position : 14);
    const uint16_t type = ci.entry.parse.ether_type;
    // Header pointers in the copied record lead into the original frame, which is released below,
    // so the copy is parsed again to point them at its own data.
    cl::parse_packet_headers(*copy, type, ci.entry.parse);
    if (ci.hdr)
        ci.hdr = ci.entry.parse.ip_header;
    for (ts_info_link& l : ci.links)
        l = {};
    // This check comes before the original is released, so that the caller can still pass it on if
    // the parse disagrees.
    if (ci.entry.parse.tcp_header_length() != hl) {
        copy->release();
        return false;
    }
    pkt->release();
    pkt = copy;

    con.wl.held.push_back({copy, seq, len, ci.time_us ? ci.time_us : now_us()});
    con.wl.held_total = &held_bytes;
    held_bytes += len;
    send_window_update(con, copy);
    if (e.log) {
        const uint32_t base = e.relseq ? con.rx.isn : 0;
        packet_log(ci, cl::format("~~packet held: winend=%? endseq=%? seq=%? acked=%? buffered=%? [%?]\n",
                                  stack_end - base, seq + len - base, con.rx.seq, con.rx.acked, held_bytes,
                                  con_text(con)), false);
    }
    con.holding = true;
    return true;
}

// Builds a bare ACK whose window ends at the stack's own right edge. It carries no data, so the
// connection's sequence state is read but not advanced. Without port hooks or a built frame
// nothing is sent and the segment stays held.
void ts_wlimit::send_window_update(tcp_con& con, const cl::transfer_block*)
{
    if (!port)
        return;
    const bool v6 = !is_v4_mapped(con.local);
    cl::dual_ip_adr source, destination;
    std::memcpy(source.b.data(), con.local.data(), 16);
    std::memcpy(destination.b.data(), con.remote.data(), 16);
    uint8_t* tcp = nullptr;
    cl::transfer_block* b = port->build_packet(source, destination, cl::ip_proto_tcp, wlimit_update_ttl, 20, &tcp);
    if (!b)
        return;
    ts_info_parse_frame(b);
    std::memset(tcp, 0, 20);
    cl::put_be16(tcp, con.local_port);
    cl::put_be16(tcp + 2, con.remote_port);
    cl::put_be32(tcp + 4, con.tx.seq);
    cl::put_be32(tcp + 8, con.rx.acked);
    tcp[12] = 5 << 4;
    tcp[13] = tcp_ack;
    // The subtraction is modulo 2^32, so it holds across a sequence wrap; 65,536 bytes with scale
    // 8 give a field of 256.
    cl::put_be16(tcp + 14,
                 uint16_t(std::min<uint32_t>((con.rx.winend - con.rx.acked) >> con.tx.wscale, 0xFFFF)));
    // The checksum covers the addresses too, so the range starts at the IP header: 20 bytes before
    // TCP for IPv4, 40 for IPv6. It comes after all TCP fields are written.
    cl::mem_block_rd rd(tcp - (v6 ? 40 : 20), uint32_t(v6 ? 60 : 40));
    cl::set_transport_checksum(rd, v6);
    if (read_settings().counters)
        global_packet_counters.tx_rwin_expand_insert.fetch_add(1, std::memory_order_relaxed);
    port->send_from_head(b);
}

// Reads the packet's record, so call it before the packet is released or handed on, and after
// held_bytes is lowered, since the line shows what remains.
void ts_wlimit::log_unheld(const tcp_con& con, const wlimit_held& h, const char* what) const
{
    const expand_settings e = read_settings();
    if (!e.log)
        return;
    const uint32_t base = e.relseq ? con.rx.isn : 0;
    packet_log(*ts_info_of(h.packet),
               cl::format("~~packet %?: winend=%? endseq=%? buffered=%? [%?]\n", what, con.rx.winend - base,
                          h.seq + h.length - base, held_bytes, con_text(con)),
               false);
}

// On true the entry is dropped and erased, so the caller's index already names the next one. An
// age of exactly 5,000,000 µs is still kept, and the signed difference keeps an entry stamped
// later than now.
bool ts_wlimit::timed_out(tcp_con& con, size_t index, uint64_t now)
{
    wlimit_held& h = con.wl.held[index];
    if (int64_t(now - h.arrival_us) <= int64_t(wlimit_hold_timeout_us))
        return false;
    const expand_settings e = read_settings();
    held_bytes -= h.length;
    log_unheld(con, h, "timeouted");
    con.wl.held_timed_out = true;
    if (e.counters)
        global_packet_counters.rx_expand_rwin.fetch_add(1, std::memory_order_relaxed);
    h.packet->release();
    con.wl.held.erase(con.wl.held.begin() + ptrdiff_t(index));
    return true;
}

void ts_wlimit::post_release(tcp_con& con)
{
    // One pending job is enough for a burst of sent segments, because release_held goes through
    // the whole list and clears the flag.
    if (con.wl.release_pending)
        return;
    con.wl.release_pending = true;
    if (!port) {
        release_held(con);
        return;
    }
    // The job finds the connection by its key: it may be gone by then.
    auto* key = new (std::nothrow) con_key{con.remote, con.local, con.remote_port, con.local_port};
    if (!key) {
        // Clearing the flag lets the next sent segment try again.
        con.wl.release_pending = false;
        return;
    }
    // The key is freed once: by the job if it runs, by the drop function if it does not.
    port->post(&ts_wlimit::release_job, this, reinterpret_cast<uintptr_t>(key),
               [](void*, uintptr_t argument) { delete reinterpret_cast<con_key*>(argument); });
}

void ts_wlimit::release_job(void* data, uintptr_t argument)
{
    auto* self = static_cast<ts_wlimit*>(data);
    auto* key = reinterpret_cast<con_key*>(argument);
    if (self->chain && self->chain->analyze) {
        auto& map = self->chain->analyze->tcp;
        auto it = map.find(*key);
        if (it != map.end())
            self->release_held(*it->second);
    }
    delete key;
}

void ts_wlimit::release_held(tcp_con& con)
{
    // Cleared before any segment goes up, so that a segment the stack sends in answer can ask for
    // another pass.
    con.wl.release_pending = false;
    const expand_settings e = read_settings();
    const uint64_t now = now_us();
    bool raised = false;
    nt::kirql old = 0;
    for (size_t i = 0; i < con.wl.held.size();) {
        // Once the serializer is lost the loop stops and the remaining segments stay held for a
        // later pass.
        if (port && !port->owns_serializer())
            break;
        wlimit_held h = con.wl.held[i];
        // Segments that still do not fit stay unless they are too old; those behind them are
        // tested all the same, so a later one that fits can go first.
        if (seq_after(h.seq + h.length, con.rx.winend) > 0) {
            if (!timed_out(con, i, now))
                ++i;
            continue;
        }
        // The entry is copied and taken off the list before it goes up, because the receive call
        // may come back into this layer and change the list.
        con.wl.held.erase(con.wl.held.begin() + ptrdiff_t(i));
        held_bytes -= h.length;
        log_unheld(con, h, "released");
        // The IRQL is raised only when a first segment goes up, and lowered once after the loop.
        if (e.raise && !raised) {
            old = nt::raise_to_dispatch();
            raised = true;
        }
        if (second_link)
            second_link->receive(h.packet);
        else
            h.packet->release();
    }
    if (raised)
        nt::lower_irql(old);
    con.holding = con.wl.settle_held();
}

void ts_wlimit::set_port_rate(uint32_t rate)
{
    const expand_settings e = read_settings();
    // At 1,000,000 bytes/s the default 300 ms and 200 ms give a hold limit of 300,000 bytes and a
    // target of 200,000. The 64-bit product keeps high rates from overflowing.
    held_limit = uint32_t(uint64_t(rate) * e.hold_ms / 1000);
    expand_target = uint32_t(uint64_t(rate) * e.dest_ms / 1000);
    expand_wscale = cl::wscale_for_window(std::max(e.min, expand_target));
}

// What arrives at the rate during one round trip plus the time of 1460 bytes, and one pair of
// segments on top. The rate must not be zero. With 50,000 µs, 100,000 bytes/s, MSS 1460 and unit
// 256, t is 64,600 µs and v is 2920 + 6460 = 9380, rounded up to 11,680 and then 11,776.
uint32_t ts_wlimit::rtt_window(const tcp_con& con, const geometry& g, uint32_t rate) const
{
    const uint64_t t = std::max<uint64_t>(uint64_t(con.rtt_us) + 1'460'000'000ull / rate, 1000);
    const uint64_t v = std::min<uint64_t>(2ull * g.mss + t * rate / 1'000'000, g.max_window - 2ull * g.mss);
    const uint64_t w = round_up(round_up(v, 2ull * g.mss), g.unit);
    return uint32_t(std::max<uint64_t>(w, g.unit));
}

void ts_wlimit::rtt_cap(tcp_con& con, uint32_t rate)
{
    // Without a measured round trip, or below 2000 bytes/s, the window is left as it is.
    if (!con.rtt_valid || rate < 2000)
        return;
    const geometry g = geometry_of(con);
    const uint32_t w = rtt_window(con, g, rate);
    if (w < limwin_of(con))
        set_limwin(con, w);
}

void ts_wlimit::reset_windows(cl::tracer* out)
{
    if (!chain || !chain->analyze)
        return;
    for (auto& [key, p] : chain->analyze->tcp) {
        tcp_con& con = *p;
        const uint32_t old = limwin_of(con);
        const geometry g = geometry_of(con);
        // Twice the bytes of the better of two slots serves as a rate per second, a slot being
        // about a second, so the window leaves a connection room to double its speed.
        const uint64_t h = 2ull * std::max(con.wl.rx_prev, con.wl.rx_cur);
        bool set = false;
        if (con.rtt_valid && h >= 2000) {
            const uint32_t w = rtt_window(con, g, uint32_t(std::min<uint64_t>(h, 0xFFFFFFFF)));
            if (w < old) {
                set_limwin(con, w);
                set = true;
            }
        }
        if (!set) {
            // Reached when the round trip gives no smaller window. This can also raise a window
            // that was limited before, up to the smallest of the three bounds, rounded up.
            const uint64_t a = std::min<uint64_t>({window_cap, con.rx.max_win, g.max_window});
            set_limwin(con, round_up(round_up(a, 2ull * g.mss), g.unit));
        }
        // Last, so that a connection with a max_win of 0 still gets its least window.
        set_limwin(con, std::max(limwin_of(con), g.min_window));
        if (out && limwin_of(con) != old)
            cl::trace_format(out, "%?: rwin: %? to %?\n", con_text(con), old, limwin_of(con));
    }
}

// Delays that are not automatic keep their value.
void ts_wlimit::reset_auto_delays()
{
    if (!chain || !chain->regular_set)
        return;
    for (traffic_class* c : chain->regular_set->classes)
        if (c->delay_auto) {
            c->delay = 0;
            c->wl_work2 = 0;
        }
}
