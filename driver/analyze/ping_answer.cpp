// ping_answer.cpp: test pings leaving the port are remembered as signatures
// per local address; echo replies and ICMP errors quoting them are matched,
// turned into round-trip samples and reported to the pinger.
#include "driver/analyze/ping_answer.h"

#include <cstring>

#include "common/packet/checksum.h"
#include "common/packet/headers.h"
#include "driver/analyze/measure_calls.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/driver_clock.h"
#include "driver/analyze/port_calls.h"
#include "driver/common/packet_entry_info.h"

namespace {

ip16 to_ip16(const uint8_t* p)
{
    ip16 a;
    std::memcpy(a.data(), p, 16);
    return a;
}

// An IPv4 address as the tables hold it (::ffff:a.b.c.d).
ip16 mapped_ip16(const uint8_t* p)
{
    ip16 a{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(a.data() + 12, p, 4);
    return a;
}

uint32_t echo_word(const uint8_t* p)
{
    uint32_t w;
    std::memcpy(&w, p, 4);   // as stored
    return w;
}

// Matches an answer to its signature; false drops the answer. remote is
// where the answered request went, as the answer tells it: an echo reply's
// source, or the destination an ICMP error quotes. Identifier, sequence
// number and length are easily guessed; an answer that names another
// address is someone else's and moves neither the samples nor the hop
// search.
bool ping_answer_account(ts_analyze& layer, ts_info& info, const ip16& local, const ip16& remote, uint32_t word,
                         uint32_t payload, bool from_hop, bool counts)
{
    auto table_it = layer.pings.find(local);
    if (table_it == layer.pings.end())
        return true;
    ping_address_table& table = table_it->second;
    const uint64_t key = uint64_t(word) << 32 | payload;
    auto it = table.signatures.find(key);
    if (it == table.signatures.end() || it->second.remote != remote)
        return true;
    ping_sig sig = it->second;
    pinger_on_ping_answer(sig, from_hop, info);
    if (sig.kind != -1) {
        info.set_ping_kind(uint32_t(sig.kind) & 0x0F);
        info.flags &= ~tsf_ordinary;
    }
    const int ttl = pinger_current_ttl(info);
    const bool is_rtt = (sig.flags & 1) && sig.ttl >= ttl;
    const bool strong = (sig.flags & 2) && counts && sig.ttl == ttl;
    if (keeper_add_rtt_sample(sig, is_rtt, strong, info) && (sig.flags & 2) && counts)
        pinger_event(info, sig.kind, sig.ttl, 4, from_hop, int32_t(uint32_t(info.time_us - sig.sent)));
    if (sig.packet)
        sig.packet->pending_sig = nullptr;
    table.signatures.erase(it);
    if (table.count > 1000) {
        for (auto s = table.signatures.begin(); s != table.signatures.end();) {
            if (int64_t(sig.sent - s->second.sent) > 1000000) {
                if (s->second.packet)
                    s->second.packet->pending_sig = nullptr;
                s = table.signatures.erase(s);
            } else {
                ++s;
            }
        }
        table.count = 0;
    }
    // The answer to the driver's own ping goes no further: consumed, it is
    // counted where pcnt's receive balance looks for it.
    if (sig.kind == 0 && global_counters_on())
        global_packet_counters.rx_ping_reply.fetch_add(1, std::memory_order_relaxed);
    return sig.kind != 0;
}

}  // namespace

void ping_tables_expire_idle(ping_tables& tables, uint64_t now_us)
{
    for (auto t = tables.begin(); t != tables.end();) {
        auto& sigs = t->second.signatures;
        for (auto s = sigs.begin(); s != sigs.end();) {
            if (now_us - s->second.sent > (uint64_t(1) << 25)) {
                if (s->second.packet)
                    s->second.packet->pending_sig = nullptr;
                s = sigs.erase(s);
            } else {
                ++s;
            }
        }
        if (sigs.empty() && uint32_t(now_us) - t->second.last_use > 600000000u)
            t = tables.erase(t);
        else
            ++t;
    }
}

bool pinger_packet(ts_analyze& layer, ts_info& info)
{
    if (!info.hdr)
        return true;
    const int dir = info.received() ? 1 : 0;
    const uint8_t* icmp = info.entry.parse.transport_header;
    if (!(info.entry.parse.kind & cl::packet_info::kind_icmp) || !icmp) {
        layer.stats.icmp_bad.add(dir, info.ip_len);
        return true;
    }
    const bool v6 = info.entry.parse.is_ipv6();
    if (info.packet && info.packet->pkt.ping_kind) {
        info.set_ping_kind(v6 ? 4 : 0);
        info.flags &= ~tsf_ordinary;
    }
    const uint32_t len = info.entry.parse.transport_length;
    info.packet->set_pos(info.entry.parse.transport_offset);
    if (cl::transport_checksum_check(*info.packet, info.entry.parse) != 0) {
        layer.stats.icmp_bad.add(dir, len);
        return true;
    }
    // The quoted headers are read in place: a message that does not lie in
    // the header's span is counted but not matched.
    cl::tb_span* span = nullptr;
    for (uint64_t i = 0; i < info.packet->spans_in_use(); ++i) {
        cl::tb_span& s = info.packet->spans()[i];
        if (icmp >= s.data && icmp < s.data + s.length)
            span = &s;
    }
    if (!span || icmp + len > span->data + span->length) {
        layer.stats.icmp_good.add(dir, info.ip_len);
        return true;
    }
    bool keep = true;
    const uint8_t type = icmp[0], code = icmp[1];
    const uint8_t echo_request = v6 ? 128 : 8, echo_reply = v6 ? 129 : 0;
    if (type == echo_request && dir == 0 && code == 0 && len >= 8) {
        // The service's WAN-ARP notification ends here.
        if (!info.entry.parse.is_fragment() && info.packet->spans()[0].length >= 14 &&
            wanarp_packet_parse({info.packet->spans()[0].data, icmp, len, info.ttl, v6, layer.chain})) {
            global_packet_counters.tx_wan_arp.fetch_add(1, std::memory_order_relaxed);   // handled here
            return false;
        }
        const ip16 src = to_ip16(info.src);
        ping_address_table& table = layer.pings[src];
        if (port_is_own_address(layer.status, src) && len == 8 &&
            cl::get_be16(icmp + 4) == umode_ping_identifier() && umode_ping_identifier() != 1) {
            info.set_ping_kind(v6 ? 5 : 1);
            info.flags &= ~tsf_ordinary;
        }
        ping_sig sig;
        sig.key = uint64_t(echo_word(icmp + 4)) << 32 | (len - 8);
        sig.ttl = info.ttl;
        sig.kind = info.ping_kind() == ping_kind_none ? int8_t(-1) : int8_t(info.ping_kind());
        sig.ip_len = info.ip_len;
        sig.remote = to_ip16(info.dst);
        pinger_on_ping_sent(sig, info);
        if (!table.signatures.count(sig.key)) {
            sig.sent = global_driver_clock.microseconds.load();
            table.last_use = uint32_t(sig.sent);
            ping_sig& stored = table.signatures.emplace(sig.key, sig).first->second;
            // Marks the request as one whose signature waits for its
            // departure; only compared, never followed, since a request
            // the driver drops leaves the mark behind.
            info.pending_sig = &stored;
            if (sig.flags & 2)
                pinger_event(info, sig.kind, sig.ttl, 2, true, -1);
            ++table.count;
        }
    } else if (type == echo_reply && dir == 1 && code == 0 && len >= 8) {
        keep = ping_answer_account(layer, info, to_ip16(info.dst), to_ip16(info.src), echo_word(icmp + 4), len - 8,
                                   false, true);
    } else if (dir == 1 && ((!v6 && (type == 3 || type == 4 || type == 5 || type == 11 || type == 12)) ||
                            (v6 && (type >= 1 && type <= 4)))) {
        if (!v6 && len > 35) {
            const uint8_t* q = icmp + 8;
            const uint32_t ihl = (q[0] & 0x0F) * 4u;
            const uint32_t total = cl::get_be16(q + 2);
            const uint32_t frag = (cl::get_be16(q + 6) & 0x1FFF) * 8u;
            if (q[0] >> 4 == 4 && ihl >= 20 && total >= ihl && frag + total <= 65535 && 8 + ihl + 8 <= len) {
                // A quoted request or probe counts only when it left from
                // the address the error comes back to.
                const bool from_here = mapped_ip16(q + 12) == to_ip16(info.dst);
                if (from_here && q[9] == 1 && q[ihl] == 8 && q[ihl + 1] == 0)
                    keep = ping_answer_account(layer, info, to_ip16(info.dst), mapped_ip16(q + 16),
                                               echo_word(q + ihl + 4), total - ihl - 8, true, true);
                else if (from_here && q[9] == 17) {
                    uint8_t quoted_dst[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
                    std::memcpy(quoted_dst + 12, q + 16, 4);
                    keep = pinger_check_udp_ping_packet(info, quoted_dst, cl::get_be16(q + 4), q + ihl,
                                                        len - ihl - 8, type == 11 && code == 0);
                }
            }
        } else if (v6 && len > 55) {
            const uint8_t* q = icmp + 8;
            const bool from_here = to_ip16(q + 8) == to_ip16(info.dst);
            if (from_here && q[6] == 58 && len >= 8 + 40 + 8 && q[40] == 128 && q[41] == 0)
                keep = ping_answer_account(layer, info, to_ip16(info.dst), to_ip16(q + 24), echo_word(q + 44),
                                           cl::get_be16(q + 4) - 8u, true, true);
            else if (from_here && q[6] == 17 && len >= 8 + 40 + 8)
                keep = pinger_check_udp_ping_packet(info, q + 24, uint32_t(q[1] & 0x0F) << 16 | uint32_t(q[2]) << 8 | q[3],
                                                    q + 40, len - 48, type == 3 && code == 0);
        }
    }
    layer.stats.icmp_good.add(dir, info.ip_len);
    return keep;
}

void ping_request_leaves(ts_info& info, uint32_t line_size)
{
    ping_sig* const mark = info.pending_sig;
    info.pending_sig = nullptr;
    if (!mark || !info.analyzer || info.received() || !info.packet)
        return;
    const uint8_t* icmp = info.entry.parse.transport_header;
    const uint32_t len = info.entry.parse.transport_length;
    if (!icmp || len < 8)
        return;
    bool inside = false;
    for (uint64_t i = 0; i < info.packet->spans_in_use() && !inside; ++i) {
        const cl::tb_span& s = info.packet->spans()[i];
        inside = icmp >= s.data && icmp + 8 <= s.data + s.length;
    }
    if (!inside)
        return;
    // The signature is found again by its address and key: it may have
    // aged out or been answered while the request waited.
    auto table = info.analyzer->pings.find(to_ip16(info.src));
    if (table == info.analyzer->pings.end())
        return;
    auto it = table->second.signatures.find(uint64_t(echo_word(icmp + 4)) << 32 | (len - 8));
    if (it == table->second.signatures.end() || &it->second != mark)
        return;
    it->second.sent = global_driver_clock.microseconds.load();
    it->second.line_size = line_size;
}
