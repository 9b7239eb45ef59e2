// headers.cpp: the packet header parser (IPv4, IPv6 with its extension
// headers, TCP, UDP, ICMP and ICMPv6) and the TCP option and window helpers.
#include "common/packet/headers.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace cl {

namespace {

// Moves past n bytes when they are there.
bool skip_bytes(mem_block_rd_base& rd, uint32_t n)
{
    // The base reader's skip only adds to the position, so the length is tested first.
    if (rd.remaining() < n) return false;
    rd.skip(n);
    return true;
}

bool fail(packet_info& info, uint8_t code)
{
    // The family bit survives beside the code: 0x08 for IPv4 with err_tcp 5 gives 0x0D, and
    // is_ipv4() still answers true.
    info.kind = uint8_t((info.kind & ~packet_info::kind_error) | code);
    return false;
}

// Dispatches on the protocol the IP parser stored. The kind bit is set once every read has
// succeeded, so the bit tells that the header is complete; the pointer may be set even after an
// error.
bool parse_transport(mem_block_rd_base& rd, packet_info& info)
{
    if (info.frag_offset != 0) return true;   // a later fragment has no transport header
    switch (info.protocol) {
    case ip_proto_icmp:
    case ip_proto_icmpv6:
        info.transport_header = read_exact(rd, 4);
        if (!info.transport_header) return fail(info, packet_info::err_icmp);
        info.kind |= packet_info::kind_icmp;
        return true;
    case ip_proto_tcp: {
        info.transport_header = read_exact(rd, 20);
        if (!info.transport_header) return fail(info, packet_info::err_tcp);
        const uint32_t d = (info.transport_header[12] >> 4) * 4u;
        if (d < 20) return fail(info, packet_info::err_tcp);
        if (d > 20) {
            info.tcp_options = read_exact(rd, d - 20);
            if (!info.tcp_options) return fail(info, packet_info::err_tcp);
        }
        info.kind |= packet_info::kind_tcp;
        return true;
    }
    case ip_proto_udp: {
        info.transport_header = read_exact(rd, 8);
        if (!info.transport_header) return fail(info, packet_info::err_udp);
        const uint16_t udp_length = get_be16(info.transport_header + 4);
        // The UDP length can only shorten the transport part: 16 against 30 bytes held gives 16.
        if (udp_length < info.transport_length) info.transport_length = udp_length;
        info.kind |= packet_info::kind_udp;
        return true;
    }
    default:
        // An unknown protocol is still a successful parse, with no header and length 0. Protocol
        // 59, the answer to a cut extension chain, can end here too.
        info.transport_header = nullptr;
        info.transport_length = 0;
        return true;
    }
}

bool parse_ipv4(mem_block_rd_base& rd, packet_info& info)
{
    info.kind = packet_info::kind_ipv4;
    info.ip_header = read_exact(rd, 20);
    if (!info.ip_header || info.ip_header[0] >> 4 != 4) return fail(info, packet_info::err_ipv4);
    const uint8_t* h = info.ip_header;
    const uint32_t hlen = (h[0] & 0x0F) * 4u;
    if (hlen < 20) return fail(info, packet_info::err_ipv4);
    uint32_t total = info.ip_length;
    // Without the flag the header's total length rules: more than the data held is an error, less
    // cuts off what lies behind the packet.
    if (!(info.flags & packet_info::flag_length_from_data)) {
        total = get_be16(h + 2);
        if (total > info.ip_length) return fail(info, packet_info::err_ipv4);
        info.ip_length = uint16_t(total);
    }
    if (total < hlen) return fail(info, packet_info::err_ipv4);
    info.protocol = h[9];
    if (hlen > 20) {
        info.ip_options = read_exact(rd, hlen - 20);
        if (!info.ip_options) return fail(info, packet_info::err_ipv4);
    }
    info.transport_length = uint16_t(std::min<uint32_t>(total - hlen, rd.remaining()));
    info.transport_offset = uint16_t(rd.position());
    info.routing_pending = 0;
    info.more_fragments = (h[6] & 0x20) ? 1 : 0;
    // Shifting left by 3 turns 8-byte units into bytes and pushes the three flag bits out of the
    // 16-bit result: 0x2001 becomes 0x10008, kept as 8.
    info.frag_offset = uint16_t(get_be16(h + 6) << 3);
    uint16_t id;
    std::memcpy(&id, h + 4, 2);
    info.frag_id = id;
    return parse_transport(rd, info);
}

bool parse_ipv6(mem_block_rd_base& rd, packet_info& info)
{
    info.kind = packet_info::kind_ipv6;
    info.ip_header = read_exact(rd, 40);
    if (!info.ip_header || info.ip_header[0] >> 4 != 6) return fail(info, packet_info::err_ipv6);
    const uint32_t after_fixed = rd.position();
    info.frag_id = 0;
    info.frag_offset = 0;
    info.more_fragments = 0;
    info.routing_pending = 0;
    info.protocol = ipv6_skip_ext_headers(info.ip_header, rd, &info);
    info.transport_offset = uint16_t(rd.position());
    if (!(info.flags & packet_info::flag_length_from_data)) {
        const uint32_t payload = get_be16(info.ip_header + 4);
        // The declared payload includes the extension headers: 24 with an 8-byte fragment header
        // leaves 16 bytes of transport.
        const uint32_t ext = rd.position() - after_fixed;
        // Extension headers longer than the payload the header declares are
        // as inconsistent as a payload beyond the data.
        if (uint64_t(rd.remaining()) + ext < payload || payload < ext) return fail(info, packet_info::err_ipv6);
        info.transport_length = uint16_t(std::min<uint32_t>(payload - ext, rd.remaining()));
        if (payload + 40 < info.ip_length) info.ip_length = uint16_t(payload + 40);
    } else {
        info.transport_length = uint16_t(std::min<uint32_t>(rd.remaining(), 0xFFFF));
    }
    return parse_transport(rd, info);
}

}  // namespace

uint32_t packet_info::ip_options_length() const
{
    return ip_options && ip_header ? (ip_header[0] & 0x0F) * 4u - 20 : 0;
}

uint32_t packet_info::tcp_header_length() const
{
    // The kind test is needed because transport_header may also point at 8 UDP or 4 ICMP bytes,
    // where byte 12 lies outside the header.
    return (kind & kind_tcp) && transport_header ? (transport_header[12] >> 4) * 4u : 0;
}

bool packet_info::parse(mem_block_rd_base& rd, uint16_t type)
{
    // The flags are the caller's input, so they outlive the reset that clears an earlier parse.
    const uint8_t keep_flags = flags;
    *this = packet_info{};
    flags = keep_flags;
    ether_type = type;
    ip_length = uint16_t(std::min<uint32_t>(rd.remaining(), 0xFFFF));
    if (type == ether_type_ipv4) return parse_ipv4(rd, *this);
    if (type == ether_type_ipv6) return parse_ipv6(rd, *this);
    mem_span rest = rd.next_span(rd.remaining());
    ip_header = rest.data;
    ip_length = uint16_t(std::min<uint32_t>(rest.length, 0xFFFF));
    return true;
}

bool parse_packet_headers(mem_block_rd_base& rd, uint16_t ether_type, packet_info& info)
{
    if (!info.parse(rd, ether_type)) return false;
    info.payload_offset = uint16_t(rd.position());
    return true;
}

uint8_t ipv6_skip_ext_headers(const uint8_t* ipv6_header, mem_block_rd_base& rd, packet_info* info)
{
    uint8_t type = ipv6_header[6];
    // Each round consumes at least 8 bytes, so the walk ends with the data at the latest.
    while (type < 136) {
        const uint8_t* h;
        switch (type) {
        case 0:
        case 60:
        case 135:
            // The length byte counts 8-byte units after the first 8 bytes, and 2 are already read:
            // a value of 1 skips 14, 16 bytes in total.
            if (!(h = read_exact(rd, 2)) || !skip_bytes(rd, h[1] * 8u + 6)) return ip_proto_no_next;
            break;
        case 43:
            if (!(h = read_exact(rd, 4))) return ip_proto_no_next;
            if (h[3] != 0 && info) info->routing_pending = 1;
            if (!skip_bytes(rd, h[1] * 8u + 4)) return ip_proto_no_next;
            break;
        case 44:
            if (!(h = read_exact(rd, 8))) return ip_proto_no_next;
            if (info) {
                // The offset sits in the upper 13 bits and is thus already in bytes: 0x0009 gives
                // offset 8 and sets more_fragments.
                info->frag_offset = get_be16(h + 2) & 0xFFF8;
                info->more_fragments = h[3] & 1;
                std::memcpy(&info->frag_id, h + 4, 4);
            }
            break;
        case 51:
            // This header counts 4-byte words less 2: a value of 4 skips 22, 24 bytes in total.
            if (!(h = read_exact(rd, 2)) || !skip_bytes(rd, h[1] * 4u + 6)) return ip_proto_no_next;
            break;
        default:
            return type;
        }
        type = h[0];
    }
    return type;
}

bool tcp_options_valid(const uint8_t* options, uint32_t length)
{
    uint32_t i = 0;
    while (i < length) {
        const uint8_t kind = options[i];
        if (kind == 0) return true;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= length) return false;
        const uint32_t len = options[i + 1];
        // A length of 0 would keep the walk in place, and one past the end would leave the list:
        // {2, 4, 5} fails because 0 + 4 > 3.
        if (len < 2 || i + len > length) return false;
        i += len;
    }
    return true;
}

uint8_t wscale_for_window(uint32_t window)
{
    if (window < 65536) return 0;
    // 0x3FFFC000 is 65535 << 14, the largest window a shift of 14 can express; without this cap
    // 0x40000000 would give 15.
    if (window > 0x3FFFC000u) return 14;
    return uint8_t(std::bit_width(window) - 16);
}

}  // namespace cl
