// tcp_stream.cpp: the data side of a tracked TCP connection: the resend
// filter, the sequence check with its bounded reorder queue (which skips a
// hole when full), payload inspection with layer-7 detection and HTTP
// re-detection, burst, transfer unit and bulk accounting.
#include <algorithm>
#include <cstring>

#include "common/packet/headers.h"
#include "driver/analyze/measure_calls.h"
#include "driver/analyze/meta_dump.h"
#include "driver/classify/l7/l7_detectors.h"
#include "driver/classify/l7/rdns_cache.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/common/packet_entry_info.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/shaping/tcp_tracker.h"
#include "driver/shaping/ts_schedule.h"

namespace {

// The packet's payload in one piece: in place when it lies in one span,
// else joined into the context's string.
const uint8_t* packet_payload(tcp_segment_ctx& c)
{
    ts_info& info = *c.pkt;
    const uint32_t offset = info.entry.parse.transport_offset + c.hdr_len;
    cl::transfer_block* b = info.packet;
    if (!b || !c.payload)
        return nullptr;
    b->set_pos(offset);
    cl::mem_span first = b->next_span(c.payload);
    if (first.length >= c.payload)
        return first.data;
    c.held.assign(reinterpret_cast<const char*>(first.data), first.length);
    while (c.held.size() < c.payload && b->remaining()) {
        cl::mem_span s = b->next_span(uint32_t(c.payload - c.held.size()));
        if (!s.length)
            break;
        c.held.append(reinterpret_cast<const char*>(s.data), s.length);
    }
    if (c.held.size() < c.payload)
        return nullptr;
    return reinterpret_cast<const uint8_t*>(c.held.data());
}

void count_resent(tcp_segment_ctx& c, uint64_t bytes)
{
    count_both(c, &tcp_segment_stats::resent, bytes);
}

void queue_remove(tcp_table& t, tcp_dir_state& s, std::list<tcp_held_segment>::iterator it)
{
    s.reorder_bytes -= it->length;
    t.reorder_bytes -= it->length;
    --t.reorder_segments;
    s.reorder.erase(it);
}

// The options a retransmission must repeat: every option but SACK blocks
// and timestamps, which change from copy to copy, and padding, which
// carries nothing, in order. An option of length below 2 or past the header
// ends the list.
std::string lasting_options(const uint8_t* o, uint32_t n)
{
    std::string out;
    tcp_options_walk(o, n, [&](uint8_t kind, const uint8_t* option, uint8_t length) {
        if (kind != 5 && kind != 8)
            out.append(reinterpret_cast<const char*>(option), length);
    });
    return out;
}

// The newest packet of the connection that waits in the scheduler's queues
// (the only place a sent packet stays inside the driver) and that a sent
// segment may repeat: same sequence number, data or control, and none of
// FIN, SYN, RST, URG, ECE, CWR. Null when there is none.
const ts_info* newest_queued_copy(const tcp_segment_ctx& c)
{
    const ts_schedule* s = c.layer->chain ? c.layer->chain->schedule : nullptr;
    if (!s)
        return nullptr;
    constexpr uint8_t special = tcp_fin | tcp_syn | tcp_rst | tcp_urg | tcp_ece | tcp_cwr;
    const ts_info* best = nullptr;
    for (const limit_set* set : {&s->lim_set, &s->reg_set})
        for (const traffic_class* cls : set->classes)
            for (const ts_info* p = cls->queue_tail; p && (!best || p->seq > best->seq);
                 p = static_cast<const ts_info*>(p->links[class_queue_link].prev)) {
                const uint8_t* th = p->entry.parse.transport_header;
                if (p->tcp == c.con && !p->received() && (p->flags2 & tsf2_data_or_control) && th &&
                    cl::get_be32(th + 4) == c.seq && !(th[13] & special)) {
                    best = p;
                    break;
                }
            }
    return best;
}

// The reorder queue is full: rather than leave the stream stuck behind a
// hole that may never be filled, the stream skips to its first byte after
// the hole, held or this segment's, inside the window the receiver granted
// (the sender may send nothing beyond it, so a forged sequence number cannot
// move the stream far ahead). The skipped bytes count once as a receive gap
// (and as used sequence space: the sender used them). When held data comes
// first, this segment is put back and placed again after it. True: the
// context describes the segment to inspect now; false: nothing to skip to.
bool skip_hole(tcp_segment_ctx& c)
{
    tcp_dir_state& S = *c.s;
    auto usable = [&](uint32_t at) { return seq_diff(at, S.seq) > 0 && seq_diff(at, S.winend) < 0; };
    bool found = usable(c.seq);
    uint32_t first = c.seq;
    for (const tcp_held_segment& h : S.reorder)
        if (usable(h.start) && (!found || seq_diff(h.start, first) < 0)) {
            first = h.start;
            found = true;
        }
    if (!found)
        return false;
    const uint32_t skipped = uint32_t(seq_diff(first, S.seq));
    S.seq = first;
    c.port->used_sequence_space[c.d] += skipped;
    c.stats->used_sequence_space[c.d] += skipped;
    if (c.d == 1)
        gap_stat_add(c.con->gaps, skipped);
    if (first == c.seq) {
        c.data = packet_payload(c);
        return true;
    }
    c.deferred = true;
    c.deferred_seq = c.seq;
    c.deferred_payload = c.payload;
    c.deferred_flags = c.flags;
    return tcp_queue_next(c);
}

}  // namespace

void gap_stat_add(gap_stat& g, uint32_t v)
{
    g.sum += v;
    ++g.count;
    g.squares += static_cast<unsigned __int128>(v) * v;
}

void tcp_queue_clear(tcp_table& t, tcp_dir_state& s)
{
    t.reorder_bytes -= std::min<uint64_t>(t.reorder_bytes, s.reorder_bytes);
    t.reorder_segments -= std::min<uint32_t>(t.reorder_segments, uint32_t(s.reorder.size()));
    s.reorder.clear();
    s.reorder_bytes = 0;
}

bool tcp_resend_in_queue_check(tcp_segment_ctx& c)
{
    // A segment that moves the other side's window end on tells the sender
    // something new, whatever data it repeats.
    if (seq_diff(c.ack + c.win, c.o->winend) > 0)
        return false;
    const ts_info* q = newest_queued_copy(c);
    if (!q)
        return false;
    const cl::packet_info& pi = q->entry.parse;
    const uint32_t hl = pi.tcp_header_length();
    if (pi.transport_length - hl < c.payload || pi.transport_header[13] != c.flags)
        return false;
    if (hl > 20 && lasting_options(pi.tcp_options, hl - 20) != lasting_options(c.options, c.hdr_len - 20))
        return false;
    for (tcp_segment_stats* st : {c.port, c.stats}) {
        st->filtered_resend_bytes += c.pkt->ip_len;
        ++st->filtered_resend_packets;
    }
    if (global_counters_on())
        global_packet_counters.tx_resent_drop.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool tcp_sequence_check(tcp_segment_ctx& c)
{
    tcp_dir_state& S = *c.s;
    const uint32_t fin = (c.flags & tcp_fin) ? 1 : 0;
    const uint32_t now = uint32_t(global_driver_clock.milliseconds.load());
    if (seq_diff(c.seq + c.payload + fin, S.acked) > 0)
        S.rexmit_to = (now + 300000) | 1;
    else
        S.rexmit_to = 0;
    const int32_t g = seq_diff(c.seq, S.seq);
    if (c.d == 1) {
        ++c.con->rx_segments_slot;
        const uint32_t m = c.con->tx.mss ? c.con->tx.mss : 1460;
        if (keeper_note_rx_segment(*c.pkt, g, m))
            gap_stat_add(c.con->gaps, uint32_t(g));
    }
    return tcp_sequence_place(c);
}

bool tcp_sequence_place(tcp_segment_ctx& c)
{
    tcp_dir_state& S = *c.s;
    const uint32_t fin = (c.flags & tcp_fin) ? 1 : 0;
    const int32_t g = seq_diff(c.seq, S.seq);
    // New data that start beyond the window the local host granted never
    // reach its stream (a sender that ignores the window): they are neither
    // taken nor held, or the stream would run ahead of what the host accepts.
    const bool refused = c.payload + fin != 0 && received_beyond_window(c, g < 0 ? S.seq : c.seq);
    if (g == 0) {
        if (refused)
            return true;
        c.data = packet_payload(c);
        return false;
    }
    if (int64_t(c.payload) + fin + g <= 0) {
        count_resent(c, c.pkt->ip_len);
        return true;
    }
    if (refused)
        return true;
    if (g > 0) {
        tcp_table& t = c.layer->tcp_tab;
        // The queue is bounded per direction and per port: beyond that the
        // stream skips its first hole.
        if (S.reorder.size() >= tcp_reorder_max_segments || S.reorder_bytes + c.payload > tcp_reorder_max_bytes ||
            t.reorder_segments >= tcp_reorder_port_max_segments ||
            t.reorder_bytes + c.payload > tcp_reorder_port_max_bytes)
            return !skip_hole(c);
        tcp_held_segment h;
        if (c.con->detector) {
            const uint8_t* p = packet_payload(c);
            if (p)
                h.payload.assign(reinterpret_cast<const char*>(p), c.payload);
        }
        h.start = c.seq;
        h.length = uint16_t(c.payload);
        h.flags = c.flags;
        S.reorder.push_back(std::move(h));
        S.reorder_bytes += c.payload;
        t.reorder_bytes += c.payload;
        ++t.reorder_segments;
        count_both(c, &tcp_segment_stats::reordered, c.pkt->ip_len);
        return true;
    }
    c.port->resent.add(c.d, uint64_t(-int64_t(g)));
    c.stats->resent.add(c.d, uint64_t(-int64_t(g)));
    c.data = packet_payload(c);
    return false;
}

bool tcp_queue_next(tcp_segment_ctx& c)
{
    tcp_dir_state& S = *c.s;
    tcp_table& t = c.layer->tcp_tab;
    for (auto it = S.reorder.begin(); it != S.reorder.end();) {
        const int32_t e = seq_diff(it->start, S.seq);
        if (e > 0) {
            ++it;
            continue;
        }
        if (e < 0 && e + int32_t(it->length) < 1) {
            c.port->resent.add(c.d, it->length);
            c.stats->resent.add(c.d, it->length);
            queue_remove(t, S, it);
            it = S.reorder.begin();
            continue;
        }
        if (e < 0) {
            c.port->resent.add(c.d, uint64_t(-int64_t(e)));
            c.stats->resent.add(c.d, uint64_t(-int64_t(e)));
        }
        c.seq = it->start;
        c.payload = it->length;
        c.flags = it->flags;
        c.held = std::move(it->payload);
        c.data = c.held.size() >= c.payload && c.payload ? reinterpret_cast<const uint8_t*>(c.held.data()) : nullptr;
        queue_remove(t, S, it);
        return true;
    }
    return false;
}

bool http_request_line_check(const uint8_t* b, uint32_t n)
{
    if (n < 16)
        return false;
    for (int i = 0; i < 3; ++i)
        if (b[i] < 'A' || b[i] > 'Z')
            return false;
    static constexpr const char* methods[] = {"GET",    "PUT",    "ACL",    "HEAD",    "POST",     "COPY",     "LOCK",
                                              "MOVE",   "MKCOL",  "UNLOCK", "DELETE",  "REPORT",   "OPTIONS", "PROPFIND",
                                              "PROPPATCH"};
    uint32_t blank = 0;
    for (const char* m : methods) {
        const uint32_t len = uint32_t(std::strlen(m));
        if (len < n && std::memcmp(b, m, len) == 0 && b[len] == ' ') {
            blank = len;
            break;
        }
    }
    if (!blank)
        return false;
    for (uint32_t i = blank + 1; i < n; ++i) {
        if (b[i] != '\r')
            continue;
        return i - blank >= 11 && b[i - 9] == ' ' && std::memcmp(b + i - 8, "HTTP/1.1", 8) == 0;
    }
    return false;
}

void tcp_con_inspect_payload(tcp_segment_ctx& c)
{
    tcp_con& k = *c.con;
    tcp_dir_state& S = *c.s;
    const analysis_vars& v = the_analysis_vars();
    count_both(c, &tcp_segment_stats::data, c.pkt->ip_len);
    if (S.fin)
        return;
    const int32_t g = seq_diff(c.seq + c.payload, S.seq);
    c.port->used_sequence_space[c.d] += uint64_t(int64_t(g));
    c.stats->used_sequence_space[c.d] += uint64_t(int64_t(g));
    S.seq = c.seq + c.payload;
    const uint8_t* data = c.data;
    uint32_t length = c.payload;
    if (g > 0) {
        k.rate_payload[2 + c.d] += uint32_t(g);
        if (data && uint32_t(g) < length) {
            data += length - uint32_t(g);
            length = uint32_t(g);
        }
    } else {
        data = nullptr;
    }
    if (!k.detector && v.l7_detect && c.data && c.payload) {
        const int id = k.l7_id();
        const bool client = id == 2 || id == 38 || id == 46 || id == 48 || id == 54;
        const bool server = id == 3 || id == 39 || id == 47 || id == 49 || id == 55;
        if (((client && c.d == 0) || (server && c.d == 1)) && http_request_line_check(c.data, c.payload))
            k.detector.reset(new_l7_tcp_detector(&c.layer->tcp_tab));
    }
    if (k.detector) {
        if (!v.l7_detect) {
            k.set_l7_id(0);
            k.detector.reset();
        } else if (!c.data) {
            if (!c.payload)
                return;
            k.detector.reset();
        } else if (data && length) {
            if (k.detector->detect(c.d, data, length)) {
                k.set_l7_id(k.detector->protocol_id());
                tcp_con_bulk_protocol(k, false);
                c.layer->apply_temp_prio(k);
            }
            con_set_host_name(k, k.detector->host_name());
            const std::string second = k.detector->protocol_data();
            if (!second.empty() && !(k.flags & xcb_host_locked))
                k.prot_data = second;
            if (k.detector->is_finished())
                k.detector.reset();
        }
    }
    if (!k.detector && k.host.empty())
        con_set_host_name(k, dns_name_lookup(k.remote));
    c.data = nullptr;
}

void tcp_burst_account(tcp_segment_ctx& c)
{
    tcp_dir_state& S = *c.s;
    const ts_info& info = *c.pkt;
    S.burst += c.payload;
    if (info.ip_len < S.ltu) {
        if (S.burst < 4096)
            S.bulk_acc = S.bulk_acc > 16384 ? S.bulk_acc - 16384 : 0;
        else
            S.bulk_acc += S.burst;
        S.burst = 0;
    }
    const uint32_t k = info.seg_count;
    const uint32_t u = info.seg_size;
    if (k != 0)
        S.atu = uint16_t(k < 32 && S.atu != 0 ? (u * k + S.atu * (32 - k)) >> 5 : u);
    S.ltu = uint16_t(std::max<uint32_t>(S.ltu, u));
}

void tcp_con_bulk_protocol(tcp_con& con, bool apply_prio)
{
    static constexpr int pairs[][2] = {{0, 1}, {2, 46}, {3, 47}, {9, 43}, {10, 44}, {11, 45}};
    const int id = con.l7_id();
    for (const auto& p : pairs) {
        if (id == p[0] || id == p[1]) {
            const int to = con.bulk ? p[1] : p[0];
            con.set_l7_id(to);
            if (apply_prio && id == 0 && to != 0 && con.owner)
                con.owner->apply_temp_prio(con);
            return;
        }
    }
}

void tcp_dir_bulk_update(tcp_dir_state& d, uint32_t bytes, uint32_t bulk_threshold, uint32_t quiet_threshold)
{
    if (d.burst || d.bulk_acc) {
        if (d.burst >= 4096) {
            d.bulk_acc += d.burst;
            d.burst = 0;
        }
        d.bulk_acc = std::min<uint64_t>(d.bulk_acc, 2097152);
        if (bytes == 0) {
            d.bulk_acc /= 2;
            d.burst = 0;
            d.bulk = false;
        }
    }
    if (bytes > bulk_threshold)
        d.bulk = (std::min<uint64_t>(d.burst + d.bulk_acc, 524288) * 100 + 262144) / 524288 >= 25;
    else
        d.bulk = false;
    if (bytes < quiet_threshold && d.bulk_acc == 0)
        d.quiet_count = uint8_t(std::min(d.quiet_count + 1, 15));
    else
        d.quiet_count = 0;
    d.quiet = d.quiet_count >= 5;
    d.lite = d.quiet && bytes != 0;
}

void tcp_con_slot_update(tcp_con& con, uint32_t maxrx, uint32_t maxtxraw)
{
    if (con.state != tcp_state_open) {
        for (tcp_dir_state* d : {&con.tx, &con.rx})
            d->bulk = d->lite = d->quiet = false;
    } else {
        const bool fast = maxrx >= 30720 && maxtxraw >= 6144;
        const uint32_t bulk_threshold = fast ? 10240 : 0xFFFFFFFF;
        const uint32_t quiet_threshold = fast ? 6144 : 0;
        tcp_dir_bulk_update(con.tx, con.rate_payload[0], bulk_threshold, quiet_threshold);
        tcp_dir_bulk_update(con.rx, con.rate_payload[1], bulk_threshold, quiet_threshold);
    }
    con.bulk = con.tx.bulk || con.rx.bulk;
    con.lite = con.tx.quiet && con.rx.quiet && (con.tx.lite || con.rx.lite);
    tcp_con_bulk_protocol(con, true);
}
