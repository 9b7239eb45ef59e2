// tcp_options.cpp: the option scan of receive-window expansion: SYN options
// added, aligned, raised or hidden, and the windows of later segments
// rescaled between the two ends' shifts.
#include "driver/shaping/tcp_options.h"

#include <cstring>

#include "common/packet/checksum.h"
#include "common/packet/headers.h"
#include "driver/common/packet_writable.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/chain_parts.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"

namespace {

bool setting(bool global_settings::*field)
{
    const global_settings* g = the_global_settings();
    return g && g->*field;
}

// One's-complement addition of a 16-bit value to a 16-bit field (the
// pseudo header's sum that an adapter completes).
void ones_complement_add(uint8_t* field, uint16_t value)
{
    cl::put_be16(field, cl::inet_checksum_fold(uint32_t(cl::get_be16(field)) + value));
}

// Carries the changes of a segment's options into its TCP checksum field
// (RFC 1624): the header length word, the pseudo header's length and the
// inserted words, which sit at an even offset, so the payload behind them
// keeps its sum. A sum that was wrong stays wrong by the same amount.
void checksum_after_insert(uint8_t* checksum, uint16_t old_word12, uint16_t new_word12, uint32_t old_length,
                           const uint8_t* bytes, uint32_t add)
{
    uint32_t sum = uint16_t(~cl::get_be16(checksum));
    auto change = [&sum](uint16_t from, uint16_t to) { sum += uint16_t(~from) + uint32_t(to); };
    change(old_word12, new_word12);
    const uint32_t new_length = old_length + add;
    change(uint16_t(old_length >> 16), uint16_t(new_length >> 16));
    change(uint16_t(old_length), uint16_t(new_length));
    for (uint32_t i = 0; i + 1 < add; i += 2)
        change(0, cl::get_be16(bytes + i));
    cl::put_be16(checksum, uint16_t(~cl::inet_checksum_fold(sum)));
}

// Opens add bytes at the end of the TCP header and fills them with the
// options; lengths, headers and the checksum follow. False when the packet
// could not be made writable.
bool insert_options(ts_info& info, const uint8_t* bytes, uint32_t add)
{
    cl::transfer_block* pkt = info.packet;
    cl::packet_info& pi = info.entry.parse;
    const uint32_t ip_off = 14;   // every frame of the chain starts with an Ethernet header
    const uint32_t hl = pi.tcp_header_length();
    const uint32_t tcp_off = pi.transport_offset;
    const uint32_t end = tcp_off + hl;
    const bool ipv6 = pi.is_ipv6();
    const uint16_t ether_type = ipv6 ? cl::ether_type_ipv6 : cl::ether_type_ipv4;
    const bool ip_direct = ip_checksum_by_adapter(info);
    const bool tcp_direct = tcp_checksum_by_adapter(info);
    const uint16_t old_word12 = cl::get_be16(pi.transport_header + 12);
    const uint32_t old_tcp_length = pi.transport_length;
    uint8_t* data = packet_make_writable(pkt, end, add);
    if (!data)
        return false;
    std::memcpy(data + end, bytes, add);
    uint8_t* ip = data + ip_off;
    uint8_t* tcp = data + tcp_off;
    tcp[12] = uint8_t((((hl + add) / 4) << 4) | (tcp[12] & 0x0F));
    if (ipv6) {
        cl::put_be16(ip + 4, uint16_t(cl::get_be16(ip + 4) + add));
    } else {
        const uint16_t total = uint16_t(cl::get_be16(ip + 2) + add);
        if (ip_direct)
            cl::put_be16(ip + 2, total);
        else
            cl::csum_replace_u16(ip + 2, total, ip + 10);
    }
    const uint8_t keep_flags = pi.flags;
    pi = cl::packet_info{};
    pi.flags = keep_flags;
    pkt->set_pos(ip_off);
    cl::parse_packet_headers(*pkt, ether_type, pi);
    info.hdr = pi.ip_header;
    info.ip_len = pi.ip_length;
    if (!pi.transport_header)
        return true;
    if (tcp_direct) {
        ones_complement_add(pi.transport_header + 16, uint16_t(add));
    } else if (info.received()) {
        // A received segment may have come with a wrong checksum that the
        // adapter did not check: the stack must still see it wrong.
        checksum_after_insert(pi.transport_header + 16, old_word12, cl::get_be16(pi.transport_header + 12),
                              old_tcp_length, bytes, add);
    } else {
        pkt->set_pos(pi.transport_offset);
        cl::set_transport_checksum(*pkt, pi);
    }
    pkt->set_pos(0);
    return true;
}

}  // namespace

tcp_syn_options tcp_syn_options_find(uint8_t* options, uint32_t length)
{
    tcp_syn_options o;
    uint32_t i = 0;
    while (options && i < length) {
        const uint8_t kind = options[i];
        if (kind == 0) {
            o.ended = true;
            break;
        }
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= length)
            break;
        const uint32_t len = options[i + 1];
        if (len < 2 || i + len > length)
            break;
        if (kind == 2 && len == 4)
            o.mss = options + i;
        else if (kind == 3 && len == 3)
            o.wscale = options + i;
        else if (kind == 8 && len == 10)
            o.timestamp = options + i;
        i += len;
    }
    return o;
}

void tcp_header_writer::put8(uint8_t* p, uint8_t v) const
{
    if (direct)
        *p = v;
    else
        cl::csum_replace_byte(p, v, checksum);
}

void tcp_header_writer::put16(uint8_t* p, uint16_t v) const
{
    if (direct)
        cl::put_be16(p, v);
    else
        cl::csum_replace_u16(p, v, checksum);
}

bool tcp_header_readable(const ts_info& info)
{
    const cl::packet_info& pi = info.entry.parse;
    const uint32_t hl = pi.tcp_header_length();
    return (pi.kind & cl::packet_info::kind_tcp) && pi.transport_header && hl >= 20 && hl <= pi.transport_length &&
           (hl == 20 || pi.tcp_options);
}

bool tcp_checksum_by_adapter(const ts_info& info)
{
    return !info.received() && (info.entry.offload_flags & offload_l4_good);
}

bool ip_checksum_by_adapter(const ts_info& info)
{
    return !info.received() && (info.entry.offload_flags & offload_ip_good);
}

tcp_header_writer tcp_writer_of(const ts_info& info)
{
    return {info.entry.parse.transport_header + 16, tcp_checksum_by_adapter(info)};
}

uint8_t rwin_expand_wscale(const rwin_expand_context* x)
{
    return x && x->has_wlimit ? std::min<uint8_t>(x->expand_wscale, 14) : 0;
}

uint32_t mss_align_mask(const rwin_expand_context* x)
{
    if (!setting(&global_settings::align_mss) || !x || !x->has_wlimit)
        return 0xFFFFFFFF;
    return 0xFFFFFFFFu << std::min<uint32_t>(x->expand_wscale, 10);
}

rwin_expand_context* rwin_expand_of(const ts_analyze& layer)
{
    if (!layer.chain || !layer.status || layer.status->ts_state != 2)
        return nullptr;
    return layer.chain->rwin_expand;
}

void tcp_option_scan_leaving(ts_info& info)
{
    if (!info.received() || !info.tcp || !info.analyzer || info.packet == nullptr)
        return;
    if (rwin_expand_context* x = rwin_expand_of(*info.analyzer))
        tcp_option_scan(x, info, *info.tcp);
}

void tcp_option_scan(rwin_expand_context* x, ts_info& info, tcp_con& con)
{
    if (!tcp_header_readable(info))
        return;
    uint8_t* tcp = info.entry.parse.transport_header;
    if (tcp[13] & tcp_syn) {
        if (setting(&global_settings::expand_rwin))
            tcp_option_adjust(x, info, con);
        return;
    }
    const tcp_dir_state& s = info.received() ? con.rx : con.tx;
    if (s.wscale_in == s.wscale_out)
        return;
    const uint32_t w = cl::get_be16(tcp + 14);
    if (w == 0)
        return;
    const uint32_t scaled = std::clamp<uint32_t>(uint32_t(uint64_t(w) << s.wscale_in >> s.wscale_out), 1, 0xFFFF);
    if (scaled != w)
        tcp_writer_of(info).put16(tcp + 14, uint16_t(scaled));
}

void tcp_option_adjust(rwin_expand_context* x, ts_info& info, tcp_con& con)
{
    const bool received = info.received();
    cl::packet_info& pi = info.entry.parse;
    uint32_t hl = pi.tcp_header_length();
    tcp_syn_options o = tcp_syn_options_find(pi.tcp_options, hl - 20);
    const uint8_t flags = pi.transport_header[13];
    if (!(flags & tcp_ack)) {
        uint8_t add[8];
        uint32_t n = 0;
        if (!received) {
            con.tx.had_wsopt = o.wscale != nullptr;
            if (!o.wscale) {
                const uint8_t ws[4] = {3, 3, 0, 1};
                std::memcpy(add + n, ws, 4);
                n += 4;
            }
        }
        if (!o.mss) {
            const uint8_t mss[4] = {2, 4, 2, 24};
            std::memcpy(add + n, mss, 4);
            n += 4;
        }
        // Without room in the header the missing options stay missing;
        // behind an end-of-list option the other end would never read them.
        if (n && hl + n <= 60 && !o.ended && insert_options(info, add, n)) {
            hl = pi.tcp_header_length();
            o = tcp_syn_options_find(pi.tcp_options, hl - 20);
        }
    }
    if (!tcp_header_readable(info))
        return;
    const tcp_header_writer w = tcp_writer_of(info);
    if (!received && o.mss) {
        const uint32_t v = cl::get_be16(o.mss + 2) & mss_align_mask(x);
        if (v > 28) {
            w.put16(o.mss + 2, uint16_t(v));
            con.tx.mss = uint16_t(v);
        }
    }
    const uint8_t needed = rwin_expand_wscale(x);
    if (received) {
        if (!(flags & tcp_ack))
            return;
        if (!o.wscale) {
            // The remote end refused scaling.
            con.tx.wscale_in = con.tx.wscale_out = 0;
            return;
        }
        if (!con.tx.had_wsopt) {
            // The local SYN's option was ours: the local stack sees no
            // scaling and the remote end's windows are rescaled for it.
            con.rx.wscale_out = 0;
            con.rx.wscale_in = std::min<uint8_t>(o.wscale[2], 14);
            for (int i = 0; i < 3; ++i)
                w.put8(o.wscale + i, 1);
        }
        return;
    }
    if (!o.wscale)
        return;
    con.tx.wscale_in = std::min<uint8_t>(o.wscale[2], 14);
    if (o.wscale[2] < needed)
        w.put8(o.wscale + 2, needed);
    con.tx.wscale_out = std::min<uint8_t>(o.wscale[2], 14);
}
