// rule_connection.cpp: the match operations of the connection, program,
// counter, session and priority-heuristic conditions.
#include "driver/classify/rules/rule_connection.h"

#include <algorithm>
#include <cstring>

#include "common/packet/headers.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/classify/rules/traffic_class.h"
#include "driver/classify/rules/traffic_filter.h"

namespace {
// Prefers the TCP connection and ignores the packet's protocol bits, unlike needed_connection;
// null when the packet has neither.
const xcb_base* any_connection(const ts_info& pkt)
{
    return pkt.tcp ? static_cast<const xcb_base*>(pkt.tcp) : pkt.udp;
}

uint32_t remote_port(const ts_info& pkt)
{
    const uint8_t* h = pkt_transport(pkt);
    // Ports are big-endian: the source port in bytes 0-1 is the remote one of a received packet,
    // the destination port in bytes 2-3 that of a sent one. Bytes 0x01 0xBB give 443. Callers must
    // first have checked for a TCP or UDP header.
    return pkt_rx(pkt) ? uint32_t(h[0]) << 8 | h[1] : uint32_t(h[2]) << 8 | h[3];
}

bool is_ipv6(const ts_info& pkt) { return pkt_has(pkt, pkt_f_ipv6); }

// The protocols whose requests "high" looks into.
bool is_http_family(int id)
{
    switch (id) {
    case l7_http_c: case l7_http_s: case l7_hstream_c: case l7_hstream_s: case l7_http_c_bulk:
    case l7_http_s_bulk: case l7_bstream_c: case l7_bstream_s: case l7_mpeg_dash_c: case l7_mpeg_dash_s:
        return true;
    default:
        return false;
    }
}
}  // namespace

bool id_bits::none() const
{
    // Whole words can be compared because set() ignores ids at or beyond the size, so the spare
    // bits of the last word stay 0.
    return std::all_of(words.begin(), words.end(), [](uint64_t w) { return w == 0; });
}

bool id_bits::all() const
{
    // Goes bit by bit because the last word may be partly used: with 70 bits, only 6 of the second
    // word count. An empty set answers true here and in none().
    for (uint32_t i = 0; i < bits; ++i)
        if (!test(i))
            return false;
    return true;
}

const xcb_base* needed_connection(const ts_info& pkt, con_need need)
{
    switch (need) {
    case con_need::tcp: return pkt.tcp;
    case con_need::udp: return pkt.udp;
    default:
        if (pkt_has(pkt, pkt_f_tcp) && pkt.tcp)
            return pkt.tcp;
        if (pkt_has(pkt, pkt_f_udp) && pkt.udp)
            return pkt.udp;
        return nullptr;
    }
}

uint32_t direction_mss(const ts_info& pkt, const tcp_con& con)
{
    // A received packet is limited by the MSS the local side announced, which is kept in con.tx; a
    // sent one by the remote side's in con.rx.
    const uint16_t mss = pkt_rx(pkt) ? con.tx.mss : con.rx.mss;
    return mss ? mss : 1460;
}

bool rule_prog_base::never_matches(const rule_port&) const
{
    // A set of size 0 rules the condition out even when negated. Otherwise a plain condition is
    // hopeless with no bit set and a negated one with all bits set.
    return programs.size() == 0 || (!neg && programs.none()) || (neg && programs.all());
}

bool rule_prog_base::match(const ts_info& pkt, const traffic_filter&) const
{
    const xcb_base* c = needed_connection(pkt, need);
    if (!c)
        return false;
    // A program added after the filter was read lies beyond the set.
    return result(c->program != 0 && programs.test(c->program));
}

bool rule_pid::match(const ts_info& pkt, const traffic_filter&) const
{
    const xcb_base* c = needed_connection(pkt, con_need::matching_bit);
    if (!c)
        return false;
    return result(c->pid == pid);
}

bool rule_fg_prog_base::match(const ts_info& pkt, const traffic_filter&) const
{
    if (need == con_need::tcp && !global_switch(&global_settings::fg_detect))
        return false;
    // Relaxed order is enough because only this one value is used. It is read once, so the test
    // for -1 and the comparison below see the same process.
    const int32_t fg = the_prog_table().foreground_pid.load(std::memory_order_relaxed);
    if (fg == -1)
        return false;
    const xcb_base* c = needed_connection(pkt, need);
    // An unknown pid must leave here: carried on to result(), it would make the negated condition
    // match as "not the foreground process".
    if (!c || c->pid == -1)
        return false;
    return result(c->pid == fg);
}

bool rule_l7_prot::never_matches(const rule_port&) const
{
    return !global_switch(&global_settings::l7_detect) || protocols.size() == 0 ||
           (!neg && protocols.none()) || (neg && protocols.all());
}

bool rule_l7_prot::match(const ts_info& pkt, const traffic_filter& filter) const
{
    // Asked again per packet because the switch can change after preparation; while it is off the
    // condition cannot decide and neg has no effect.
    if (!global_switch(&global_settings::l7_detect))
        return false;
    const xcb_base* c = any_connection(pkt);
    if (!c)
        return false;
    // Only the low seven bits are the protocol id, so a stored 0x85 is looked up as 5.
    const uint32_t p = c->l7 & 0x7F;
    if (!protocols.test(p))
        return result(false);
    // Bulk traffic of a protocol with a bulk size stays out of classes of
    // positive priority while bulk detection is on.
    const int32_t bulk_size = p < uint32_t(l7_protocol_count) ? l7_bulk_size(int(p)) : -1;
    // A bulk size of -1 exempts the protocol from this test, and so does an id outside the
    // protocol table.
    if (global_switch(&global_settings::bulk_detect) && filter.cls && filter.cls->prio_positive && bulk_size != -1) {
        // TCP uses the mark kept for the packet's direction; UDP judges this packet alone by its
        // length. A bulk packet then counts as not being of the protocol, so a negated condition
        // matches it.
        bool bulk;
        if (pkt.tcp)
            bulk = pkt_rx(pkt) ? pkt.tcp->rx.bulk : pkt.tcp->tx.bulk;
        else
            bulk = pkt_has(pkt, pkt_f_udp) && rule_field_udp_length(pkt) >= uint32_t(bulk_size);
        if (bulk)
            return result(false);
    }
    return result(true);
}

uint32_t rule_field_udp_length(const ts_info& pkt)
{
    // Bytes 4-5 of the UDP header, big-endian, counting the 8 header bytes too. The caller must
    // have checked that the packet is UDP.
    return uint32_t(pkt_transport(pkt)[4]) << 8 | pkt_transport(pkt)[5];
}

template <con_counter C>
bool rule_counter<C>::match(const ts_info& pkt, const traffic_filter&) const
{
    // Index 1 is received and 0 sent. The UDP counters follow the packet's direction, while the
    // TCP ones read index 0, the sent side, even for a received packet.
    const uint32_t dir = pkt_rx(pkt) ? 1 : 0;
    switch (C) {
    case con_counter::tcp_cnt:
        return pkt.tcp ? result(range.holds(pkt.tcp->stats.good.packets[0])) : false;
    case con_counter::tcp_seq:
        return pkt.tcp ? result(range.holds(pkt.tcp->stats.used_sequence_space[0])) : false;
    case con_counter::udp_cnt:
        return pkt.udp ? result(range.holds(pkt.udp->pkts[dir])) : false;
    default:
        return pkt.udp ? result(range.holds(pkt.udp->bytes[dir])) : false;
    }
}
// The match template is defined only in this source file, so each counter kind needs its
// instantiation here; a new kind without one fails to link.
template class rule_counter<con_counter::tcp_cnt>;
template class rule_counter<con_counter::tcp_seq>;
template class rule_counter<con_counter::udp_cnt>;
template class rule_counter<con_counter::udp_vol>;

bool rule_tcp_connections::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt.analyzer)
        return false;
    // Widened before adding so that the sum cannot wrap at 32 bits. Half-open connections count as
    // well.
    const uint64_t n = uint64_t(port_active_tcp(*pkt.analyzer)) + port_halfopen_tcp(*pkt.analyzer);
    return result(n >= lower && n <= upper);
}

bool tcp_in_state(const tcp_con& c, uint32_t state)
{
    const tcp_dir_state &l = c.tx, &r = c.rx;
    // The states overlap: a connection with a SYN from both sides is in states 1 and 2.
    // Odd-looking 8 is the either-side form of 6. An unknown state holds for no connection, so its
    // negation holds for each.
    switch (state) {
    case 0: return true;
    case 1: return l.syn || r.syn;
    case 2: return l.syn && r.syn;
    case 3: return l.synack && r.synack;
    case 4: return l.fin || r.fin;
    case 5: return l.fin && r.fin;
    case 6: return l.finack && r.finack;
    case 7: return l.rst || r.rst;
    case 8: return l.finack || r.finack;
    default: return false;
    }
}

bool rule_tcp_session::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt_has(pkt, pkt_f_tcp))
        return false;
    // A TCP packet without a connection counts as being in no state, not even state 0.
    if (!pkt.tcp)
        return neg;
    return result(tcp_in_state(*pkt.tcp, state));
}

bool rule_tcp_session_dadr::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt_has(pkt, pkt_f_ip_valid))
        return false;
    const ts_info& p = pkt;
    con_pair pair;
    // Builds the pair as seen from this PC, so both directions find the same entries. The packet
    // itself need not be TCP: a UDP packet matches if its two hosts share a TCP connection in the
    // state.
    std::memcpy(pair.remote.data(), pkt_rx(p) ? p.src : p.dst, 16);
    std::memcpy(pair.local.data(), pkt_rx(p) ? p.dst : p.src, 16);
    bool hit = false;
    if (pkt.analyzer)
        hit = port_tcp_table(*pkt.analyzer).any_of_pair(
            pair, [&](const tcp_map::value_type& e) { return tcp_in_state(*e.second, state); });
    return result(hit);
}

bool rule_tcp_initiated::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt.tcp)
        return false;
    return result(uint8_t(pkt.tcp->opened_rx() ? 1 : 0) == opened_rx);
}

template <bulk_mark B>
bool rule_bulk_variant<B>::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt_has(pkt, pkt_f_tcp) || !pkt.tcp)
        return false;
    switch (B) {
    case bulk_mark::connection: return result(pkt.tcp->bulk);
    case bulk_mark::rx: return result(pkt.tcp->rx.bulk);
    default: return result(pkt.tcp->tx.bulk);
    }
}
template class rule_bulk_variant<bulk_mark::connection>;
template class rule_bulk_variant<bulk_mark::rx>;
template class rule_bulk_variant<bulk_mark::tx>;

bool rule_tcp_length_lt_mss::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt.tcp)
        return false;
    // Strictly less, so a full segment does not match: with an MSS of 1460, 1459 payload bytes
    // match and 1460 do not.
    return result(pkt_tcp_payload_length(pkt) < direction_mss(pkt, *pkt.tcp));
}

bool rule_tcp_length_lt_mss_and::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt.tcp)
        return false;
    // The smaller limit wins: with an MSS of 1460, n = 500 compares against 500 and n = 2000
    // against 1460.
    return result(pkt_tcp_payload_length(pkt) < std::min(n, direction_mss(pkt, *pkt.tcp)));
}

bool rule_data_length_lt_mss_and::match(const ts_info& pkt, const traffic_filter&) const
{
    if (pkt_has(pkt, pkt_f_tcp) && pkt.tcp)
        return result(pkt_tcp_payload_length(pkt) < std::min(n, direction_mss(pkt, *pkt.tcp)));
    // The UDP length includes the 8-byte header, so n = 100 accepts at most 91 bytes of data. No
    // MSS applies here.
    if (pkt_has(pkt, pkt_f_udp))
        return result(rule_field_udp_length(pkt) < n);
    return false;
}

bool rule_highest::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt_has(pkt, pkt_f_ip_valid))
        return false;
    if (pkt.ping_kind() == 15)
        return neg;
    // The IP header without options plus 8 bytes: 20 + 8 for IPv4, 40 + 8 for IPv6. A UDP packet
    // or echo request of this length carries no data.
    const uint32_t small = is_ipv6(pkt) ? 48 : 28;
    if (pkt_has(pkt, pkt_f_tcp))
        return result(!pkt_has(pkt, pkt_f_segment));
    if (pkt_has(pkt, pkt_f_icmp)) {
        // The echo request type, 128 in ICMPv6 and 8 in ICMP; other ICMP messages do not count as
        // "highest".
        const uint8_t echo = is_ipv6(pkt) ? 128 : 8;
        if (pkt_transport(pkt)[0] != echo)
            return neg;
        return result(pkt_ip_length(pkt) == small);
    }
    if (pkt_has(pkt, pkt_f_udp))
        return result(pkt_ip_length(pkt) == small);
    return neg;
}

bool rule_higher::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt_has(pkt, pkt_f_ip_valid))
        return false;
    if (!pkt_has(pkt, pkt_f_tcp))
        return neg;
    const uint8_t flags = pkt_transport(pkt)[13];
    // An acknowledgement without data: ACK (0x10) set and SYN (0x02) clear, which keeps out the
    // SYN-ACK of a handshake. FIN or RST together with ACK still passes.
    return result(pkt_tcp_payload_length(pkt) == 0 && !(flags & 0x02) && (flags & 0x10));
}

bool payload_is_http11_get(const ts_info& pkt)
{
    // The shortest request line, "GET / HTTP/1.1", has 14 bytes and its line end 2, hence 16.
    if (!pkt.packet || pkt_tcp_payload_length(pkt) < 16)
        return false;
    cl::transfer_block& rd = *pkt.packet;
    const uint32_t saved = rd.position();
    rd.set_pos(pkt_payload_offset(pkt));
    uint32_t left = pkt_tcp_payload_length(pkt);
    uint8_t head[4];
    uint32_t head_n = 0;
    uint8_t tail[9];            // the last nine bytes before the position
    uint32_t seen = 0;
    bool found_cr = false;
    while (left > 0 && !found_cr) {
        // The payload may be split over several spans, so head and tail carry over from one to the
        // next. An empty span ends the loop, which would otherwise make no progress.
        cl::mem_span s = rd.next_span(left);
        if (!s.data || s.length == 0)
            break;
        left -= s.length;
        for (uint32_t i = 0; i < s.length; ++i) {
            const uint8_t b = s.data[i];
            if (head_n < 4)
                head[head_n++] = b;
            if (b == 13) {
                found_cr = true;
                break;
            }
            // The CR has left the loop before this point, so tail ends with the last byte of the
            // line. For "GET / HTTP/1.1" seen is 14 and tail holds " HTTP/1.1".
            std::memmove(tail, tail + 1, 8);
            tail[8] = b;
            ++seen;
        }
    }
    rd.set_pos(saved);
    // Must precede the comparison of tail, which is fully written only once nine bytes were seen.
    // A first line whose CR is not in this packet is no match.
    if (head_n < 4 || std::memcmp(head, "GET ", 4) != 0 || !found_cr || seen < 9)
        return false;
    return std::memcmp(tail, " HTTP/1.1", 9) == 0;
}

bool rule_high::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt_has(pkt, pkt_f_ip_valid))
        return false;
    const bool l7 = global_switch(&global_settings::l7_detect);
    switch (pkt_ip_protocol(pkt)) {
    case 1:
    case 58:
        if (!pkt_has(pkt, pkt_f_icmp))
            return false;
        // The IP payload includes the 8-byte ICMP header, so up to 64 bytes follow it.
        return result(pkt_ip_payload_length(pkt) <= 72);
    case 17: {
        if (!pkt_has(pkt, pkt_f_udp))
            return neg;
        if (pkt_ip_payload_length(pkt) == 8)
            return result(true);
        // With layer-7 detection on, the port heuristic is skipped; only the empty datagram above
        // counts.
        if (l7)
            return neg;
        const uint32_t port = remote_port(pkt);
        return result(port == 53 || port == 123);
    }
    case 6: {
        if (!pkt_has(pkt, pkt_f_tcp))
            return neg;
        const uint32_t port = remote_port(pkt);
        const uint32_t p = pkt_tcp_payload_length(pkt);
        if (!l7) {
            // "Short" means below 256 bytes, or below the MSS if that is smaller; without a
            // connection 256 applies.
            const uint32_t limit = pkt.tcp ? std::min<uint32_t>(direction_mss(pkt, *pkt.tcp), 256) : 256;
            if (p < limit) {
                const bool plain = port == 21 || port == 22 || port == 23 || port == 80 || port == 110 || port == 143;
                const bool ssl = port == 443 || port == 563 || port == 990 || port == 993 || port == 995;
                if (plain || (ssl && global_switch(&global_settings::prioritize_ssl)))
                    return result(true);
            }
        }
        // The port test above works without a connection; the steps below read its counters and
        // protocol and need one.
        if (!pkt.tcp)
            return neg;
        const uint8_t flags = pkt_transport(pkt)[13];
        // The start of a connection: at most 4 good segments and 2048 of sequence space sent so
        // far. FIN (0x01) and RST (0x04) packets are excluded.
        if (pkt.tcp->stats.good.packets[0] <= 4 && pkt.tcp->stats.used_sequence_space[0] <= 2048 && !(flags & 0x05))
            return result(true);
        if (pkt_rx(pkt))
            return neg;
        // Cheap tests come first, so the payload is scanned only in sent packets to port 80 or of
        // an HTTP-family protocol.
        if (port != 80 && !is_http_family(pkt.tcp->l7 & 0x7F))
            return neg;
        return payload_is_http11_get(pkt) ? result(true) : neg;
    }
    default:
        return neg;
    }
}

bool rule_low::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt_has(pkt, pkt_f_ip_valid))
        return false;
    // The port guess serves only while layer-7 detection is off; with it on, the plain condition
    // fails here, in line with never_matches.
    if (global_switch(&global_settings::l7_detect) || pkt_ip_protocol(pkt) != 6)
        return neg;
    if (!pkt_has(pkt, pkt_f_tcp))
        return false;
    const uint32_t port = remote_port(pkt);
    return result(port == 20 || port == 25);
}
