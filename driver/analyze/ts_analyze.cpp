// ts_analyze.cpp: the analysis layer's packet path (stamping, segment
// accounting, the gate, protocol dispatch), ARP learning, its lifecycle and
// its tick.
#include "driver/analyze/ts_analyze.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>

#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/packet/checksum.h"
#include "common/trace/tracer.h"
#include "driver/analyze/daily_stats.h"
#include "driver/analyze/meta_dump.h"
#include "driver/analyze/packet_dumps.h"
#include "driver/analyze/port_settings.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "driver/control/global_variables.h"
#include "common/timer/passive_timer.h"
#include "driver/common/packet_entry_info.h"
#include "driver/common/runtime.h"
#include "driver/common/next_frame.h"
#include "driver/common/serializer.h"
#include "driver/control/driver_statics.h"
#include "driver/analyze/measure_calls.h"
#include "driver/control/chain_parts.h"
#include "driver/control/shared_stat_info.h"

namespace {
// A packet sent or received goes through pass_on to analyze_packet, which restamps its record,
// works out its size on the line, checks the budget and hands it to the IPv4, IPv6 or ARP code. A
// result of 2 releases the packet; otherwise it goes on to the next link. Until connect has set
// connected, only ARP is analysed. Timer callbacks merely post, so the tick that refreshes
// settings and expires connections runs on the chain's serializer. Each layer has its own
// connection tables, statistics and budget, while the variables copied from the global settings
// are one instance shared by the layers.
analysis_vars vars_instance;
std::atomic<cl::tracer*> trace_out{&cl::msg_tracer};

// IPv4 options: each is EOL, NOP or a type-length-value that fits.
bool ip_options_well_formed(const uint8_t* p, uint32_t n)
{
    uint32_t i = 0;
    while (i < n) {
        // End of list: the bytes after it are padding and are not looked at.
        if (p[i] == 0)
            return true;
        if (p[i] == 1) {
            ++i;
            continue;
        }
        // The first test keeps the read of the length byte inside the options. The length counts
        // the type and length bytes themselves, so less than 2 is malformed, and 0 would keep the
        // loop on the same byte for ever. Example: the bytes 1, 7, 3, 4 with n = 4 step i from 0
        // to 1 to 4 and pass; with 4 in place of the 3, 1 + 4 > 4 fails.
        if (i + 1 >= n || p[i + 1] < 2 || i + p[i + 1] > n)
            return false;
        i += p[i + 1];
    }
    return true;
}

// Written as two words, as the key's hash and compare read it: bytes
// stored one by one and read as a word keep the read waiting.
ip16 mapped(const uint8_t* v4)
{
    // The second word depends on this byte order: its low half becomes bytes 8 to 11 (the marker)
    // and its high half bytes 12 to 15 (the address, still in network order).
    static_assert(std::endian::native == std::endian::little);
    static constexpr uint8_t marker[4] = {0, 0, 0xFF, 0xFF};
    uint32_t address;
    std::memcpy(&address, v4, 4);
    const uint64_t w[2] = {0, uint64_t(std::bit_cast<uint32_t>(marker)) | uint64_t(address) << 32};
    ip16 a;
    std::memcpy(a.data(), w, 16);
    return a;
}

// The mask takes in 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32. Loopback and
// link-local addresses do not count as private here.
bool is_private_v4(const cl::ip_adr& a)
{
    return a.b[0] == 10 || (a.b[0] == 172 && (a.b[1] & 0xF0) == 16) || (a.b[0] == 192 && a.b[1] == 168);
}

bool zero_mac(const cl::eth_adr& m)
{
    return m == cl::eth_adr{};
}

// Dump switches 6 and 7: the packet into dump.txt behind the port's
// receive or send prefix.
void dump_ip(const ts_info& info, const chain_parts* chain)
{
    // No chain and an empty prefix both end up as a null prefix.
    const char* prefix = chain ? (info.received() ? chain->rx_prefix : chain->tx_prefix) : nullptr;
    packet_trace_dump(info, dump_tracer_list(), 0, prefix && *prefix ? prefix : nullptr);
}
}  // namespace

analysis_vars& the_analysis_vars()
{
    return vars_instance;
}

// Without global settings the variables keep their values, so what a test set directly survives
// the refreshes in connect, notify and the tick. The fields dump_ip_packets, dump_ip_datagrams,
// dump_meta and global_counters are not touched here.
void analysis_vars_refresh()
{
    global_settings* gs = the_global_settings();
    if (!gs)
        return;
    analysis_vars& v = vars_instance;
    v.passthru = uint32_t(gs->passthru);
    v.max_udp_cons = gs->max_udp_cons;
    v.udp_timeout = gs->udp_timeout;
    v.dump_sessions = gs->dump_sessions;
    v.dump_udp_data = gs->dump_udp_data;
    v.dump_ascii = gs->dump_ascii;
    v.max_session_dump_size = gs->max_session_dump_size;
    v.checksum_ip = gs->checksum_ip;
    v.checksum_udp = gs->checksum_udp;
    v.l7_detect = gs->l7_detect;
    v.analyze_rtp = gs->analyze_rtp;
    v.strict_rtp_check = gs->strict_rtp_check;
    v.rtp_trace = gs->rtp_trace;
    v.store_dns_names = gs->store_dns_names;
    v.patch_dns_ttl = gs->patch_dns_ttl;
    tcp_vars& t = the_tcp_vars();
    t.max_cons = gs->max_cons;
    t.max_halfopen_cons = gs->max_halfopen_cons;
    t.checksum_tcp = gs->checksum_tcp;
    t.tcp_warn = tcp_warn;
    t.log_sessions = gs->log_sessions;
    t.resend_in_queue = gs->resend_in_queue;
}

cl::tracer* analysis_trace()
{
    return trace_out.load();
}

// Null selects the main trace again, so analysis_trace never returns null.
void set_analysis_trace(cl::tracer* out)
{
    trace_out.store(out ? out : &cl::msg_tracer);
}

bool port_is_own_address(const stat_info* status, const ip16& a)
{
    if (!status)
        return false;
    // Asked on every packet of a flow whose owner is unknown: the addresses
    // are compared as words (the addresses' own comparison calls the
    // library's memcmp).
    if (is_v4_mapped(a)) {
        uint32_t v4;
        std::memcpy(&v4, a.data() + 12, 4);
        for (const cl::ip_adr& own : status->secondary_ip) {
            uint32_t word;
            std::memcpy(&word, own.b.data(), 4);
            if (word == 0)
                return false;
            if (word == v4)
                return true;
        }
        return false;
    }
    for (const cl::ipv6_adr& own : status->secondary_ipv6)
        if (std::memcmp(own.b.data(), a.data(), 16) == 0)
            return true;
    return false;
}

namespace {

// The low 32 bits of the microsecond clock, which wrap after about 71 minutes; two such values can
// only be compared by their unsigned difference.
uint32_t clock_us32() { return uint32_t(global_driver_clock.microseconds.load(std::memory_order_relaxed)); }

// Hands out addresses inside the status block, not copies, so the result is valid only as long as
// that block.
slot_owner slot_owner_of(stat_info* status)
{
    if (!status)
        return {};
    return {&status->rx_scale, &status->tx_scale, &status->total_rx_speed, &status->total_tx_speed, status->slots};
}

}   // namespace

slot_files slot_files_of_driver() { return {settings_ini(), user_ini()}; }

ts_analyze::ts_analyze(stat_info* status) : status(status)
{
    daily_stats = daily_stats_current();
    slot_table_create(slots, slot_owner_of(status), clock_us32());
}

// The "budget" variable registered here sits in the chain's table, and the destructor takes it out
// again.
ts_analyze::ts_analyze(chain_parts* chain, analysis_context*, ndis_connection*)
    : status(chain ? chain->info : nullptr), chain(chain)
{
    daily_stats = daily_stats_current();
    slot_table_create(slots, slot_owner_of(status), clock_us32());
    register_budget_variable();
}

ts_analyze::~ts_analyze()
{
    // Settings are saved while the layer is still whole. stopping is set before the timers are
    // cancelled, so that neither arm_timer nor a callback that is just firing starts new work.
    // daily_stats is released only after the cancelling because the tick uses it.
    save_port_settings(false);
    stopping = true;
    daily_stats_close(daily_stats);
    cancel_timers();
    daily_stats_release(daily_stats);
    daily_stats = nullptr;
    if (chain)
        var_table_remove(chain->variables, u"budget");
    clear_tables();
}

// Ends the timed work only: the tables, the saved settings and the daily_stats pointer are left to
// the destructor.
void ts_analyze::shutdown()
{
    stopping = true;
    daily_stats_close(daily_stats);
    cancel_timers();
}

namespace {
// One posted timer round: which work of which layer.
struct timer_round {
    // A plain pointer that keeps nothing alive: the layer has to outlive a round still queued.
    ts_analyze* layer;
    void (ts_analyze::*work)();
};
}  // namespace

// Does nothing without a chain, its serializer and the driver's timer, so a layer built from a
// status block alone has no timers and its tick has to be called directly. A handle already in use
// is left running unless replace is set, which makes repeated arming harmless.
void ts_analyze::arm_timer(cl::timer_handle& handle, uint64_t period, void (ts_analyze::*work)(), bool replace)
{
    cl::passive_timer* timer = slow_timer();
    if (!chain || !chain->serializer || !timer || stopping || (handle.load() && !replace))
        return;
    // The callback only posts: every table is touched on the serializer.
    cl::add_timer(timer, &handle, [this, work] {
        // Tested again when the timer fires, since shutdown may have begun after it was armed.
        if (stopping || !chain->serializer)
            return;
        auto* round = new (std::nothrow) timer_round{this, work};
        if (!round)
            return;
        // The round belongs to the serializer from here on. The first callback runs the work and
        // then deletes the round; the second only deletes it, without running anything.
        cl::serializer_post(
            chain->serializer, cl::serializer_mode::queue_and_wake,
            [](void*, uintptr_t argument) {
                auto* r = reinterpret_cast<timer_round*>(argument);
                (r->layer->*r->work)();
                delete r;
            },
            this, reinterpret_cast<uintptr_t>(round),
            [](void*, uintptr_t argument) { delete reinterpret_cast<timer_round*>(argument); });
    }, period, 0, replace);
}

void ts_analyze::cancel_timers()
{
    cl::cancel_timer(&tick_timer, true);
    cl::cancel_timer(&rtp_timer, true);
    cl::cancel_timer(&save_timer, true);
    cl::cancel_timer(&usage_timer, true);
}

void ts_analyze::clear_tables()
{
    tcp.clear();
    tcp_tab = tcp_table{};
    // The connections are released one by one while the table still holds them; after the clear
    // they could no longer be reached. The trim comes last because only chunks without records can
    // be given back.
    for (auto& [key, con] : udp)
        udp_con_release(con);
    udp.clear();
    udp.trim_records();
    dns_open.clear();
    pings.clear();
    rtp.sources.clear();
    // The tick arms the RTP timer as long as this flag is set, and with the sources gone there is
    // nothing left to time out.
    rtp_timer_armed = false;
}

bool ts_analyze::pass_on(cl::transfer_block* pkt, int dir)
{
    if (the_analysis_vars().passthru == 3) {
        // Unstamped: the egress side must not account it.
        ts_info_of(pkt)->analyzer = nullptr;
        return true;
    }
    // Advanced once per packet: the analysis reads the stored microseconds for its time stamp
    // instead of asking the clock again.
    clock_update(global_driver_clock);
    // Both 0 (analysed) and 1 (passed unanalysed) let the packet go on. After a 2 it is released
    // below, so a caller that gets false must not touch it again.
    if (analyze_packet(pkt, dir) != 2)
        return true;
    pkt->release();
    return false;
}

void ts_analyze::send(cl::transfer_block* pkt)
{
    if (pass_on(pkt, 0))
        first_link->send(pkt);
}

void ts_analyze::receive(cl::transfer_block* pkt)
{
    if (pass_on(pkt, 1))
        second_link->receive(pkt);
}

void ts_analyze::connect(cl::message* msg)
{
    connected = true;
    // The port's first flows take the settings as they are now, not as the
    // last tick of another port found them (up to 5 s before): a time-out
    // set just before the port opened held for its first flows otherwise.
    analysis_vars_refresh();
    const slot_files files = slot_files_of_driver();
    const std::string messages = slots_reset(slots, clock_us32(), &files);
    if (!messages.empty())
        cl::trace_write(analysis_trace(), messages);
    arm_timer(tick_timer, 5000, &ts_analyze::analysis_tick);
    port_stats_update(stats, false);
    budget_session_init(budget);
    meta_dump_set_origin(global_driver_clock.microseconds.load());
    // The address map, its order list and its counter belong together and start afresh with each
    // connect.
    meta_map.clear();
    meta_order.clear();
    meta_counter = 1;
    arm_timer(usage_timer, usage_first_period_ms, &ts_analyze::usage_timer_run);
    if (chain)
        stat_keeper_start(chain->keeper);
    // Told last, so that settings, slots, budget and timers are ready before the neighbour can
    // start traffic.
    second_link->connect(msg);
}

// The reverse of connect: the flag falls first, the protocol statistics are printed, the tables
// are emptied and the settings section is left before the neighbour hears of it.
void ts_analyze::disconnect(cl::message* msg)
{
    connected = false;
    print_protocol_statistics(stats, analysis_trace());
    clear_tables();
    udp_exhausted = false;
    packet_count = 0;
    // Saves under the old name first.
    select_section(u"");
    if (chain)
        stat_keeper_stop(chain->keeper);
    second_link->disconnect(msg);
}

// Types 1, 4 and 8 have work of their own; whatever the type, the variables are refreshed and the
// notification goes on to the keeper and the next link.
void ts_analyze::notify(uint64_t type, uint64_t value)
{
    if (type == 1)
        save_port_settings(false);
    else if (type == 8)
        stats_log_write(daily_stats);
    if (type == 4 && status) {
        // A changed "shape" switch moves the port between analysing and
        // shaping.
        global_settings* gs = the_global_settings();
        const bool shape = gs && gs->shape;
        // Only the states 1 and 2 are exchanged. A port in another ts_state stays there whatever
        // the switch says.
        if (shape && status->ts_state == 1)
            status->ts_state = 2;
        else if (!shape && status->ts_state == 2)
            status->ts_state = 1;
    }
    analysis_vars_refresh();
    if (chain && chain->keeper)
        stat_keeper_notify(chain->keeper, type, value);
    if (first_link)
        first_link->notify(type, value);
}

// Small tables stay in the caches: no fetch, so no key either.
bool ts_analyze::tables_fetched_ahead() const
{
    // One large table is enough to turn fetching on for both protocols, and the UDP map's
    // threshold serves for TCP too.
    return udp.size() >= udp_map::prefetch_from || tcp.size() >= udp_map::prefetch_from;
}

namespace {

// A TCP or UDP packet's key as the lookup keys it: remote and local side by
// the direction (dir 1: received), from its IP header and the transport
// header that holds the ports.
con_key key_from_headers(const uint8_t* ip, bool v4, const uint8_t* ports, int dir)
{
    // Keying by remote and local instead of source and destination gives both directions of a flow
    // the same key. A packet sent from port 5000 to port 53 has local 5000 and remote 53; the
    // answer, received from 53 to 5000, takes its remote port from the source field and gives the
    // same pair. The addresses are chosen the same way.
    con_key key;
    if (v4) {
        key.remote = mapped(ip + (dir ? 12 : 16));
        key.local = mapped(ip + (dir ? 16 : 12));
    } else {
        std::memcpy(key.remote.data(), ip + (dir ? 8 : 24), 16);
        std::memcpy(key.local.data(), ip + (dir ? 24 : 8), 16);
    }
    key.remote_port = cl::get_be16(ports + (dir ? 0 : 2));
    key.local_port = cl::get_be16(ports + (dir ? 2 : 0));
    return key;
}

}  // namespace

void ts_analyze::prefetch_con(const con_key& key, bool is_udp) const
{
    if (is_udp)
        udp.prefetch(key);
    else
        tcp.prefetch(key);
}

// Only a hint to the caches: returning early costs time, not correctness, as the lookup itself
// does not depend on it.
void ts_analyze::con_prefetch(const ts_info& info, int dir) const
{
    if (!tables_fetched_ahead())
        return;
    const cl::packet_info& p = info.entry.parse;
    const bool is_udp = p.kind & cl::packet_info::kind_udp, is_tcp = p.kind & cl::packet_info::kind_tcp;
    // The threshold may have been reached by the other table, so the packet's own table is tested
    // for being empty. The header pointers are tested because this runs before the analysis has
    // rejected packets that did not parse.
    if (!(is_udp ? !udp.empty() : is_tcp && !tcp.empty()) || !p.transport_header || !p.ip_header ||
        !(p.is_ipv4() || p.is_ipv6()))
        return;
    prefetch_con(key_from_headers(p.ip_header, p.is_ipv4(), p.transport_header, dir), is_udp);
}

bool frame_con_key(const uint8_t* f, uint32_t n, int dir, con_key& key, bool& is_udp)
{
    // The 14 bytes of the Ethernet header must be there; this also keeps the subtraction for left
    // from wrapping.
    if (!f || n < 14)
        return false;
    const uint16_t type = cl::get_be16(f + 12);
    const uint8_t* h = f + 14;
    const uint32_t left = n - 14;
    uint32_t header;   // of the IP header: where the ports start
    uint8_t protocol;
    if (type == 0x0800) {
        if (left < 20 || (h[0] >> 4) != 4)
            return false;
        // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24, with the ports
        // starting after the options.
        header = (h[0] & 0x0F) * 4u;
        // A later fragment carries no ports.
        if (header < 20 || (cl::get_be16(h + 6) & 0x1FFF) != 0)
            return false;
        protocol = h[9];
    } else if (type == 0x86DD) {
        if (left < 40 || (h[0] >> 4) != 6)
            return false;
        // Extension headers are not walked: a packet that has one shows its number in h[6] instead
        // of 6 or 17 and is refused below.
        header = 40;
        protocol = h[6];
    } else {
        return false;
    }
    // Four bytes are enough for both ports, so the shortest usable frame is 38 bytes for IPv4 (14
    // + 20 + 4) and 58 for IPv6 (14 + 40 + 4). key and is_udp are written only once this has
    // passed.
    if (left < header + 4 || (protocol != 6 && protocol != 17))
        return false;
    is_udp = protocol == 17;
    key = key_from_headers(h, type == 0x0800, h + header, dir);
    return true;
}

void ts_analyze::next_frame_prefetch() const
{
    const next_frame& next = the_next_frame;
    if (!next.data || !tables_fetched_ahead())
        return;
    con_key key;
    bool is_udp = false;
    if (frame_con_key(next.data, next.length, next.dir, key, is_udp))
        prefetch_con(key, is_udp);
}

// Fixed order: the prefetches start first, the old record is let go and cleared, the new stamps
// and sizes are written, then come the gates, the protocol code and last the accounting, which
// needs the flags the protocol code has set.
int ts_analyze::analyze_packet(cl::transfer_block* pkt, int dir)
{
    ts_info& info = *ts_info_of(pkt);
    const analysis_vars& v = the_analysis_vars();
    // The connection's record is on its way while the work before the
    // lookup runs, and the next frame's while this packet is handled.
    con_prefetch(info, dir);
    next_frame_prefetch();
    // A packet analysed once more leaves its connection's list before its
    // record is cleared.
    ts_info_release(pkt);
    // The packet entry wrote only its own part of the record.
    std::memset(reinterpret_cast<uint8_t*>(&info) + offsetof(ts_info, seq), 0, sizeof(ts_info) - offsetof(ts_info, seq));
    info.analyzer = this;
    for (ts_info_link& l : info.links)
        l = ts_info_link{};
    info.hdr = nullptr;
    info.byte_stamp = 0;
    info.tcp = nullptr;
    info.udp = nullptr;
    info.pending_sig = nullptr;
    info.time_us = global_driver_clock.microseconds.load(std::memory_order_relaxed);
    info.packet = pkt;
    info.seq = packet_count++;
    info.set_ping_kind(ping_kind_none);
    info.flags2 &= ~1u;
    // The direction is kept as tsf_received because later steps get only the record and not dir.
    info.flags = uint8_t((info.flags & (tsf_ordinary | tsf_fragment)) | tsf_ordinary | (dir ? tsf_received : 0) |
                         (info.net_talk_mark() ? tsf_net_talk : 0));

    // Segment accounting: what the line carries of an offloaded packet.
    const uint32_t L = info.entry.parse.ip_length;
    // The headers from the IP header on, without the 14 bytes of Ethernet, so that it can be
    // subtracted from the IP length L.
    const uint32_t H = info.header_bytes() - 14u;
    uint32_t wire = L;
    // A large send goes out as n segments, each repeating the headers, with the division rounded
    // up. With L = 4040, H = 40 and 1460 payload bytes per segment, n is 5459 / 1460 = 3, the
    // segment size 1500 and the line total 4040 + 2 * 40 = 4120. L > H keeps the subtraction from
    // wrapping.
    if (dir == 0 && (info.entry.offload_flags & offload_lso) && info.entry.lso_mss_or_rsc_segments != 0 && L > H) {
        const uint32_t n = (L - H + info.entry.lso_mss_or_rsc_segments - 1) / info.entry.lso_mss_or_rsc_segments;
        info.seg_count = uint8_t(n);
        info.seg_size = uint16_t(info.entry.lso_mss_or_rsc_segments + H);
        // For received packets the same field holds the number of segments merged, so here the
        // payload per segment is derived. With L = 4040, H = 40 and 3 segments it is 4002 / 3 =
        // 1334, the segment size 1374 and the total 4120; each duplicate acknowledgement merged in
        // adds another 40.
        wire = L + (n - 1) * H;
    } else if (dir == 1 && (info.entry.offload_flags & offload_coalesced) && info.entry.lso_mss_or_rsc_segments >= 2 && L > H) {
        const uint32_t n = info.entry.lso_mss_or_rsc_segments;
        const uint32_t p = (L - H + n - 1) / n;
        info.seg_count = uint8_t(n);
        info.seg_size = uint16_t(p + H);
        wire = L + (n - 1) * H + info.entry.rsc_dup_acks * H;
    } else {
        info.seg_count = 1;
        info.seg_size = uint16_t(L);
    }
    // The size takes the low 17 bits (up to 131071); the bits above it are other data and are
    // kept.
    info.wire_total = (info.wire_total & ~0x1FFFFu) | (wire & 0x1FFFF);

    const uint16_t type = info.entry.parse.ether_type;
    // ARP skips both gates, so addresses are still learned while the port is not connected or its
    // budget is used up.
    if (type != 0x0806) {
        if (!connected)
            return 1;
        if (budget_is_exhausted(budget)) {
            // Dropped here in either direction: counted with the drops.
            if (global_counters_on())
                (dir ? global_packet_counters.rx_drop_queue : global_packet_counters.tx_drop_queue)
                    .fetch_add(1, std::memory_order_relaxed);
            return 2;
        }
    }
    if (!(info.flags & tsf_net_talk))
        stats.eth_total.add(dir, L);
    int result = 0;
    switch (type) {
    case cl::ether_type_ipv4:
        // The protocol code answers true for a packet that may go on; false becomes the drop
        // result 2.
        result = analyze_ipv4(info, dir) ? 0 : 2;
        break;
    case 0x0806:
        analyze_arp(info, dir);
        break;
    case cl::ether_type_ipv6:
        result = analyze_ipv6(info, dir) ? 0 : 2;
        break;
    default:
        stats.unknown_ether[type].add(dir, L);
        break;
    }
    (void)v;
    stat_keeper* keeper = chain ? chain->keeper : nullptr;
    const uint32_t line = stat_keeper_wire_size(keeper, info);
    // The line size goes into bits 4 to 20 and the low four bits are kept: 1500 is stored as 1500
    // << 4 = 24000.
    info.line_word = (info.line_word & 0x0Fu) | ((line & 0x1FFFFu) << 4);
    // Done after the dispatch because the protocol code decides on tsf_not_accounted. Packets
    // being sent are not accounted at this point.
    if (!(info.flags & tsf_not_accounted) && (info.flags & tsf_received))
        stat_keeper_account_packet(keeper, info);
    return result;
}

// Malformed packets return true: they go on, but are neither counted as good nor followed to a
// connection. Only the ping and TCP code can ask for a drop.
bool ts_analyze::analyze_ipv4(ts_info& info, int dir)
{
    const analysis_vars& v = the_analysis_vars();
    const bool own = info.flags & tsf_net_talk;
    if (own)
        info.flags = uint8_t((info.flags & ~tsf_ordinary) | tsf_not_accounted);
    if (dump_switch_ip_packets())
        dump_ip(info, chain);
    const uint8_t* h = info.entry.parse.ip_header;
    const uint32_t L = info.entry.parse.ip_length;
    if (!h || info.entry.parse.error() || !info.entry.parse.is_ipv4()) {
        if (!own)
            stats.ipv4_header_errors.add_atomic(dir, L);
        return true;
    }
    const uint32_t ihl = (h[0] & 0x0F) * 4u;
    if (dir == 1) {
        // The adapter's verdict comes first; the sum is computed here only when the adapter did
        // not check and checksum_ip is on. Summed over a correct header, checksum field included,
        // it gives 0. Sent packets are not checked, as their checksum may be left to the adapter.
        bool bad = offload_ip_failed(info.entry.offload_flags);
        if (!bad && !offload_ip_checked(info.entry.offload_flags) && v.checksum_ip)
            bad = cl::inet_checksum(0, h, ihl) != 0;
        if (bad) {
            if (!own)
                stats.ipv4_header_errors.add_atomic(dir, L);
            return true;
        }
    }
    if (!own)
        stats.ipv4_good.add(dir, L);
    info.flags = uint8_t((info.flags & ~tsf_fragment) | (info.entry.parse.is_fragment() ? tsf_fragment : 0));
    if (ihl > 20 && !ip_options_well_formed(h + 20, ihl - 20)) {
        if (!own)
            stats.ipv4_bad_options.add(dir, L);
        return true;
    }
    info.flags |= tsf_ip_valid;
    const ip16 s = mapped(h + 12), d = mapped(h + 16);
    std::memcpy(info.src, s.data(), 16);
    std::memcpy(info.dst, d.data(), 16);
    info.ttl = h[8];
    info.tos = h[1];
    // A fragment gets its addresses but no hdr, so it is not followed to a connection and
    // account_packet keeps it out of the traffic slots.
    if (info.flags & tsf_fragment)
        return true;
    info.hdr = h;
    info.ip_len = uint16_t(L);
    if (dump_switch_ip_datagrams())
        dump_ip(info, chain);
    switch (info.entry.parse.protocol) {
    case cl::ip_proto_icmp:
        return pinger_packet(*this, info);
    case cl::ip_proto_tcp:
        return tcp_packet_in(*this, info);
    case cl::ip_proto_udp:
        analyze_non_tcp(info);
        return true;
    default:
        stats.unknown_ipv4[info.entry.parse.protocol].add(dir, L);
        return true;
    }
}

bool ts_analyze::analyze_ipv6(ts_info& info, int dir)
{
    const uint8_t* h = info.entry.parse.ip_header;
    const uint32_t L = info.entry.parse.ip_length;
    const bool own = info.flags & tsf_net_talk;
    if (dump_switch_ip_packets())
        dump_ip(info, chain);
    if (!h || info.entry.parse.error() || !info.entry.parse.is_ipv6()) {
        if (!own)
            stats.ipv6_header_errors.add_atomic(dir, L);
        return true;
    }
    info.flags |= tsf_ip_valid;
    std::memcpy(info.src, h + 8, 16);
    std::memcpy(info.dst, h + 24, 16);
    info.ttl = h[7];
    // The traffic class straddles two bytes: 0x6A 0xB0 is joined to 0x6AB0, shifted to 0x6AB and
    // masked to 0xAB.
    info.tos = uint8_t(((h[0] << 8 | h[1]) >> 4) & 0xFF);
    if (!own)
        stats.ipv6_good.add(dir, L);
    info.flags = uint8_t((info.flags & ~tsf_fragment) | (info.entry.parse.is_fragment() ? tsf_fragment : 0));
    // As with IPv4, a fragment leaves before hdr is set, but here it has a counter of its own.
    if (info.flags & tsf_fragment) {
        stats.ipv6_fragments.add(dir, L);
        return true;
    }
    info.hdr = h;
    info.ip_len = uint16_t(L);
    if (dump_switch_ip_datagrams())
        dump_ip(info, chain);
    switch (info.entry.parse.protocol) {
    case cl::ip_proto_tcp:
        return tcp_packet_in(*this, info);
    case cl::ip_proto_udp:
        analyze_non_tcp(info);
        return true;
    case cl::ip_proto_icmpv6:
        return pinger_packet(*this, info);
    default:
        stats.unknown_ipv6[info.entry.parse.protocol].add(dir, L);
        return true;
    }
}

void ts_analyze::analyze_arp(ts_info& info, int dir)
{
    info.flags &= ~(tsf_ordinary | tsf_not_accounted);
    // ARP is accounted only on a bridged port. The flag read here is the one left by earlier ARP
    // packets, since it is recomputed at the end.
    if (!status || !status->is_bridged)
        info.flags |= tsf_not_accounted;
    const uint8_t* a = info.entry.parse.ip_header;
    const uint32_t A = info.entry.parse.ip_length;
    // 28 bytes are the 8 fixed ones plus two pairs of MAC (6) and IPv4 address (4).
    if (!a || A < 28) {
        stats.arp_errors.add(dir, A);
        return;
    }
    // Only ARP for IPv4 over Ethernet has its addresses at the fixed offsets read below.
    if (cl::get_be16(a) != 1 || cl::get_be16(a + 2) != 0x0800 || a[4] != 6 || a[5] != 4) {
        ++stats.arp_ignored[dir];
        return;
    }
    stats.arp_good.add(dir, A);
    if (!status)
        return;
    const uint16_t op = cl::get_be16(a + 6);
    cl::eth_adr smac, tmac;
    cl::ip_adr sip, tip;
    std::memcpy(smac.b.data(), a + 8, 6);
    std::memcpy(sip.b.data(), a + 14, 4);
    std::memcpy(tmac.b.data(), a + 18, 6);
    std::memcpy(tip.b.data(), a + 24, 4);
    const cl::ip_adr none{};
    cl::ip_adr f{};
    cl::eth_adr m{};
    // f becomes an address of this port and m the router's MAC, each left zero if nothing is
    // learned. A request (1) names only its sender reliably, as the target's MAC is what it asks
    // for; a reply (2) tells about both ends.
    if (op == 1) {
        if (sip == status->router_ip)
            m = smac;
        if (smac == status->interface_mac)
            f = sip;
    } else if (op == 2) {
        if (sip == status->router_ip)
            m = smac;
        else if (tip == status->router_ip)
            m = tmac;
        if (smac == status->interface_mac)
            f = sip;
        else if (tmac == status->interface_mac)
            f = tip;
    }
    if (f != none && f != status->ip_addr) {
        size_t n = 0;
        bool known = false;
        // Stops at the first free entry, so n is both the number of known addresses and the place
        // for a new one.
        while (n < 16 && status->secondary_ip[n] != none) {
            known = known || status->secondary_ip[n] == f;
            ++n;
        }
        if (!known) {
            // The first address learned becomes the primary one and also enters the list below,
            // since port_is_own_address looks only there.
            const bool primary = status->ip_addr == none;
            if (primary)
                status->ip_addr = f;
            // The last of the 16 entries is not filled, so that a zero is left to end the list.
            if (n < 15) {
                status->secondary_ip[n] = f;
                status->secondary_mask[n] = none;
                status->secondary_net[n] = none;
            }
            cl::trace_write(analysis_trace(), cl::format(primary ? "nic's primary ip is %?\n"
                                                                 : "nic's secondary ip is %?\n",
                                                         f));
        }
    }
    // An unset router_ip is zero and can equal a zero sender address above; a MAC matched that way
    // must not be taken for the router's.
    if (status->router_ip != none && !zero_mac(m)) {
        // A broadcast address cannot be the router's own. The packet is moved from the good count
        // to the ignored one, and router_mac and is_bridged stay as they were.
        if (m == cl::eth_adr{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}) {
            stats.arp_good.bytes[dir] -= A;
            stats.arp_good.packets[dir] -= 1;
            ++stats.arp_ignored[dir];
            return;
        }
        if (m != status->router_mac) {
            // Only the first MAC learned is traced; later changes are taken over silently.
            if (zero_mac(status->router_mac))
                cl::trace_write(analysis_trace(), cl::format("router IP %? has MAC %?\n", status->router_ip, m));
            status->router_mac = m;
        }
    }
    // A routed port still counts as bridged when its primary address is public and the router is
    // known, or when compatibility is set. With a 192.168 address and no compatibility it becomes
    // 0, and its next ARP packets are not accounted.
    status->is_bridged = uint8_t(status->compatibility || !status->is_routed ||
                                 (status->ip_addr != none && status->router_ip != none &&
                                  !is_private_v4(status->ip_addr)));
}

void ts_analyze::analysis_tick()
{
    if (stopping)
        return;
    clock_update(global_driver_clock);
    analysis_vars_refresh();
    ping_tables_expire_idle(pings, global_driver_clock.microseconds.load());
    const uint64_t now_ms = global_driver_clock.milliseconds.load();
    // Taken before the two expiries, so that cons_memory_give_back can tell how many connections
    // they removed.
    const size_t cons_before = tcp.size() + udp.size();
    tcp_cons_expire(*this, now_ms);
    cons_expire_check(*this, uint32_t(global_driver_clock.microseconds.load()));
    udp_cons_expire(now_ms);
    cons_memory_give_back(cons_before);
    daily_stats_day_check(daily_stats);
    budget_session_tick(&budget);
    if (chain)
        stat_keeper_time_tick(chain->keeper, !status || status->is_port_open);
    // The tick of a closed port ends itself; connect arms it again.
    if (status && !status->is_port_open)
        cl::cancel_timer(&tick_timer, false);
    if (rtp_timer_armed)
        arm_timer(rtp_timer, 1000, &ts_analyze::rtp_sources_timeout);
}

void ts_analyze::cons_memory_give_back(size_t cons_before)
{
    // Tables that emptied shrink and their arenas give back the chunks that
    // hold no record; once many records were released, the heap's free
    // memory goes back to the system instead of staying with the heap.
    tcp.shrink_if_sparse();
    udp.shrink_if_sparse();
    tcp.trim_records();
    udp.trim_records();
    const size_t now = tcp.size() + udp.size();
    // A total that did not fall adds nothing, which also keeps the unsigned difference from
    // wrapping. Ticks add up: at 800 connections removed per tick, the sixth brings 4800, passes
    // the batch of 4096 and starts the count anew.
    cons_released += cons_before > now ? cons_before - now : 0;
    if (cons_released >= cons_give_back_batch) {
        cons_released = 0;
        rt::heap_give_back();
    }
}

void ts_analyze::account_packet(const ts_info& info)
{
    // A port that is not connected passes its packets uncounted.
    if (!connected)
        return;
    budget_account_packet(daily_stats, info, budget);
    // ARP, fragments and packets with a bad IP header have no hdr: they count towards the budget
    // but not in the traffic slots.
    if (!info.hdr)
        return;
    // A packet without a connection is booked under 0 for both protocol and program.
    const xcb_base* con = info.tcp ? static_cast<const xcb_base*>(info.tcp) : info.udp;
    slots_account(slots, info.received(), con ? uint32_t(con->l7_id()) : 0, con ? con->program : 0, info.ip_len);
}

void ts_analyze::cons_update_rates()
{
    slots_tick(slots, clock_us32());
    // Once per statistics slot, as the statistics keeper would store it.
    if (status)
        status->budget_level = int32_t(budget_used_percent(budget));
    for (auto& [key, c] : tcp) {
        uint32_t* r[2] = {c->rate_ip, c->rate_payload};
        for (uint32_t* p : r) {
            // Each array holds the finished pair in 0 and 1 and the running pair in 2 and 3. The
            // test comes before the shift, so a connection that falls silent is marked once more:
            // 0, 0, 7, 9 is marked and becomes 7, 9, 0, 0, is marked again and becomes zero, and
            // is then left alone.
            if (p[0] | p[1] | p[2] | p[3])
                c->flags |= xcb_changed;
            p[0] = p[2];
            p[1] = p[3];
            p[2] = p[3] = 0;
        }
    }
    for (auto& [key, c] : udp) {
        if (c->rate[0] | c->rate[1] | c->rate[2] | c->rate[3])
            c->flags |= xcb_changed;
        c->rate[0] = c->rate[2];
        c->rate[1] = c->rate[3];
        c->rate[2] = c->rate[3] = 0;
    }
}

// Kinds 1 to 3 use the atomic add, as the IP header errors counted by the analysis do. An unknown
// kind is ignored.
void ts_analyze::count_kind(int kind, int dir, uint64_t length)
{
    switch (kind) {
    case 1: stats.eth_header_errors.add_atomic(dir, length); break;
    case 2: stats.ipv4_header_errors.add_atomic(dir, length); break;
    case 3: stats.ipv6_header_errors.add_atomic(dir, length); break;
    case 4: stats.icmp_bad.add(dir, length); break;
    case 5: stats.tcp.header_errors.add(dir, length); break;
    case 6: stats.udp_header_errors.add(dir, length); break;
    default: break;
    }
}

// Looks at the packet counts of the six IP counters only; ARP, Ethernet errors and unknown types
// do not make it true.
bool ts_analyze::counters_nonzero() const
{
    for (const traffic_counter* c : {&stats.ipv4_good, &stats.ipv4_bad_options, &stats.ipv4_header_errors,
                                     &stats.ipv6_good, &stats.ipv6_bad_options, &stats.ipv6_header_errors})
        if (c->any_packets())
            return true;
    return false;
}

// The table sizes would be too high: TCP records in other states and UDP records already marked
// ended stay in the tables until they are removed.
uint32_t ts_analyze::open_connections() const
{
    uint32_t n = 0;
    for (const auto& [key, c] : tcp)
        n += c->state == tcp_state_open;
    for (const auto& [key, c] : udp)
        n += !(c->flags & xcb_ended);
    return n;
}
