// dump.cpp: the packet dump, readable and K12 forms.
#include "common/packet/dump.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "common/address/address.h"
#include "common/format/format.h"
#include "common/names/names.h"
#include "common/packet/checksum.h"
#include "common/time/packed_time.h"

namespace cl {

namespace {

// Turns one captured packet into text, either a readable block or the K12 form. The caller fills a
// dump_buffer with bytes, count and checksum state; packet_dump writes the link part, runs the
// header parser over the same bytes, and collects lengths, addresses and checksum findings in a
// derived record. Hex lines and the per-protocol summary helpers then read that record together
// with the parsed packet_info. The order matters: the parser's end position is read before the
// checksum test moves the shared reader, and that test must run before the payload is hidden or
// shown, since it decides whether hiding is allowed.
dual_ip_adr ipv4_mapped(const uint8_t* a)
{
    dual_ip_adr d{};
    // Ten zero bytes, two of 0xFF and then the four address bytes form an IPv4-mapped IPv6
    // address, so source and destination have one type for both families.
    d.b[10] = d.b[11] = 0xFF;
    std::memcpy(&d.b[12], a, 4);
    return d;
}

dual_ip_adr ipv6_address(const uint8_t* a)
{
    dual_ip_adr d{};
    std::memcpy(d.b.data(), a, 16);
    return d;
}

eth_adr mac_at(const uint8_t* p)
{
    eth_adr m{};
    std::memcpy(m.b.data(), p, 6);
    return m;
}

// What one dump derives from the parsed headers.
struct derived {
    uint32_t header_bytes = 0;     // IP and extension headers, plus the TCP header or 8 for UDP
    // Signed because it is a difference that can fall below zero when headers claim more than was
    // captured; packet_dump clamps it before using it as a byte count.
    int64_t payload_bytes = 0;
    uint32_t ip_header_length = 0;
    int64_t ip_payload_length = 0;
    uint8_t ttl = 0, tos = 0;
    dual_ip_adr source{}, destination{};
    // Starts true, so a fragment or a packet without a transport header, which gets no checksum
    // test, counts as trusted.
    bool trusted = true;
    const char* ip_note = nullptr;
    const char* transport_note = nullptr;
};

// Combines the adapter's verdict in bits 0-1 of state with a fresh sum over the header. Null means
// nothing to report: states 1 and 2 stay silent when the sum is right, while state 0 yields a note
// either way. For state 3 the stored field decides, zero being taken as left for the adapter to
// fill in.
const char* ip_checksum_note(uint32_t state, const uint8_t* h)
{
    const bool ok = ipv4_header_checksum_ok(h);
    switch (state & 3) {
    case 0: return ok ? "chksum flagged bad, looks ok" : "chksum bad";
    case 1: return ok ? nullptr : "chksum flagged ok, looks bad";
    case 2: return ok ? nullptr : "chksum bad";
    default: return get_be16(h + 10) == 0 ? "chksum offload" : "chksum offload, looks bad";
    }
}

// Where the transport header starts in the buffer and how many bytes its
// checksum covers. The parser's record keeps both in 16 bits, which wrap in
// frames past 64 KB (an IPv6 packet with nearly 64 KB of extension headers
// behind its link header, or a large send whose lengths come from the data),
// so the dump takes them from the data it holds.
struct transport_span {
    uint32_t offset = 0;
    uint32_t length = 0;
};

transport_span transport_span_of(const dump_buffer& b, uint32_t captured, uint32_t parse_end)
{
    const packet_info& info = b.info;
    transport_span t;
    // Without a transport header the parse ended where one would start.
    t.offset = info.transport_header ? uint32_t(info.transport_header - b.packet) : parse_end;
    t.length = info.transport_length;
    // 0xFFFF with lengths taken from the data is the 16-bit limit, so the length is recomputed
    // from the bytes held: 65,866 captured with the transport header at 54 gives 65,812. The min
    // makes an offset past the end yield 0 instead of wrapping.
    if ((info.flags & packet_info::flag_length_from_data) && t.length == 0xFFFF)
        t.length = captured - std::min(captured, t.offset);
    return t;
}

// Whether the transport checksum holds, over the span's bytes; the same
// exceptions as transport_checksum_check.
bool transport_checksum_holds(dump_buffer& b, const transport_span& t)
{
    const packet_info& info = b.info;
    // Without a usable pseudo header or a known checksum field there is nothing to test, and the
    // packet counts as right.
    if (info.routing_pending || checksum_offset_of_protocol(info.protocol) == 0) return true;
    if (info.is_ipv4() && info.protocol == ip_proto_udp && get_be16(info.transport_header + 6) == 0) return true;
    // The parser has moved the reader, and the sum below consumes from the current position, so it
    // must be set back to the transport header first.
    b.reader.set_pos(t.offset);
    // The stored checksum is part of the summed bytes; with a right one the folded sum is 0xFFFF
    // and its complement 0.
    return inet_checksum_chain(ip_pseudo_header_sum(info), b.reader, t.length) == 0;
}

// Sets both the note for the summary and d.trusted, which later decides whether the no-data flags
// may hide the payload. The two are separate: a segment flagged bad stays untrusted even if its
// sum looks right, and one flagged good stays trusted even if its sum looks bad.
void transport_checksum_note(dump_buffer& b, derived& d, const transport_span& t)
{
    const packet_info& info = b.info;
    if (info.is_fragment() || !info.transport_header) return;   // trusted, no note
    const bool valid = transport_checksum_holds(b, t);
    // The transport state sits in bits 2-3: the default value 10 (binary 1010) gives 2, not
    // verified, so the recomputed sum alone decides.
    switch ((b.checksum_state >> 2) & 3) {
    case 0:
        d.trusted = false;
        d.transport_note = valid ? "chksum flagged bad, looks ok" : "chksum bad";
        break;
    case 1:
        if (!valid) d.transport_note = "chksum flagged ok, looks bad";
        break;
    case 2:
        d.trusted = valid;
        if (!valid) d.transport_note = "chksum bad";
        break;
    default: {
        const uint32_t offset = checksum_offset_of_protocol(info.protocol);
        // A sender that leaves the checksum to the adapter stores the folded pseudo-header sum,
        // not complemented, in the field. Finding that value there identifies an offloaded packet,
        // whose full checksum would not hold yet.
        const bool offloaded = offset != 0 && get_be16(info.transport_header + offset) == pseudo_header_sum16(info);
        d.trusted = offloaded;
        d.transport_note = offloaded ? "chksum offload" : "chksum offload, looks bad";
        break;
    }
    }
}

void append_note(std::string& out, const char* what, const char* note)
{
    if (note) format_append(out, " (%? %?)", what, note);
}

void local_time_of_day(uint32_t& h, uint32_t& m, uint32_t& s, uint32_t& ms)
{
    packed_time t;
    system_time_packed(t, false);
    h = t.hour(), m = t.minute(), s = t.second(), ms = t.millisecond();
}

// The ICMP or ICMPv6 part of the summary.
void icmp_summary(std::string& out, dump_buffer& b, const derived& d, bool v6, uint32_t message_bytes)
{
    out += v6 ? "ICMPv6" : "ICMP";
    // The protocol name is already written, so a packet without a transport header at hand still
    // shows what it carries.
    if (!b.info.transport_header) return;
    std::string name;
    if (v6)
        icmpv6_message_name(name, b.info.transport_header, message_bytes);
    else
        icmp_message_name(name, b.info.transport_header, message_bytes);
    format_append(out, " %? <%?> %? to %?", name, d.ip_payload_length, d.source, d.destination);
    append_note(out, v6 ? "ICMPv6" : "ICMP", d.transport_note);
}

void tcp_summary(std::string& out, dump_buffer& b, const derived& d, uint32_t after_link)
{
    out += "TCP";
    const uint8_t* t = b.info.transport_header;
    if (!t) return;
    const uint8_t f = t[13];
    // The table order is the print order. ACK (0x10) and URG (0x20) are left out because they are
    // printed below with their numbers: flags 0x12 give " SYN", then seq and ack.
    static const std::pair<uint8_t, const char*> names[] = {{0x02, " SYN"}, {0x01, " FIN"}, {0x04, " RST"},
                                                            {0x08, " PSH"}, {0x40, " ECE"}, {0x80, " CWR"}};
    for (auto [bit, text] : names)
        if (f & bit) out += text;
    format_append(out, " seq=%?", get_be32(t + 4));
    if (f & 0x10) format_append(out, " ack=%?", get_be32(t + 8));
    if (f & 0x20) format_append(out, " urg=%?", get_be16(t + 18));
    const uint32_t tcp_len = b.info.tcp_header_length();
    format_append(out, " win=%? (%?", get_be16(t + 14), d.ip_payload_length - int64_t(tcp_len));
    // Bytes held behind the end of the IP packet, such as Ethernet padding. With 46 bytes after
    // the link header, a 20-byte IP header and 20 bytes of IP payload this is 6, and an empty
    // segment prints as "(0+6". A short capture makes it negative, and nothing is added.
    const int64_t beyond = int64_t(after_link) - int64_t(d.ip_header_length) - d.ip_payload_length;
    if (beyond > 0) format_append(out, "+%?", beyond);
    format_append(out, ") %#?:%? to %#?:%?", d.source, get_be16(t), d.destination, get_be16(t + 2));
    if (tcp_len > 20) tcp_options_to_string(out, t, tcp_len);
    append_note(out, "TCP", d.transport_note);
}

void udp_summary(std::string& out, dump_buffer& b, const derived& d)
{
    out += "UDP";
    const uint8_t* u = b.info.transport_header;
    if (!u) return;
    // The UDP length field includes its own 8-byte header; the signed subtraction shows a field
    // below 8 as a negative number instead of a huge one.
    format_append(out, " (%?) %#?:%? to %#?:%?", int32_t(get_be16(u + 4)) - 8, d.source, get_be16(u), d.destination,
                  get_be16(u + 2));
    // Over IPv4 a zero field means that the sender computed no checksum, so this text takes the
    // place of the checksum note. Fragments go to the other branch, where their note is null and
    // adds nothing.
    if (b.info.is_ipv4() && !b.info.is_fragment() && get_be16(u + 6) == 0)
        out += " (no UDP chksum)";
    else
        append_note(out, "UDP", d.transport_note);
}

}  // namespace

std::unique_ptr<dump_buffer> dump_buffer_new()
{
    return std::unique_ptr<dump_buffer>(new (std::nothrow) dump_buffer());
}

// The caller sets packet, captured and checksum_state beforehand; reader and info are overwritten
// here, so a kept buffer can serve one dump after another.
void packet_dump(dump_buffer& b, std::string& out, uint32_t flags, const char* prefix, const uint64_t* time)
{
    const uint32_t captured = std::min(b.captured, dump_buffer::capacity);
    const uint8_t* p = b.packet;
    // K12 output switches off the readable parts through their own flags, so this must come before
    // the booleans below are taken from flags.
    if (flags & dump_k12) {
        flags |= dump_no_summary | dump_no_prefix_line | dump_no_hex;
        flags &= ~dump_empty_line;
    }
    const bool k12 = flags & dump_k12;
    const bool hex = !(flags & dump_no_hex);
    const bool prefix_line = !(flags & dump_no_prefix_line);
    const bool chars = !(flags & dump_no_ascii);
    const bool ethernet = (flags & dump_link_mask) == dump_link_ethernet;
    const bool with_time = time && !(flags & dump_ignore_time);
    if (!prefix) prefix = (flags & dump_rx) ? "rx: " : "tx: ";

    out.clear();
    // A full hex line with characters takes 54 bytes (colon, 36 columns, 16 characters, newline),
    // within the 16 x 3 + 8 = 56 reserved per line; K12 needs 3 per byte. The constant adds room
    // for the other lines.
    out.reserve(size_t(captured) * 3 + (captured + 15) / 16 * 8 + 560);
    if (k12) {
        uint32_t h, m, s, ms;
        local_time_of_day(h, m, s, ms);
        format_append(out, "+---------+---------------+----------+\n%02u:%02u:%02u,%03u,000   %?\n|0   |", h, m, s,
                      ms, ethernet ? "ETHER" : "RAWIP");
    } else {
        if (flags & dump_empty_line) out += '\n';
        if (prefix_line && hex) out += prefix;
    }

    uint16_t ether_type = 0;
    uint32_t link = 0;
    if (ethernet) {
        if (captured < 14) {
            // Assignment, not appending: it discards the heading or prefix already written.
            out = "dump: buffer too small\n";
            return;
        }
        ether_type = get_be16(p + 12);
        link = 14;
        if (prefix_line) {
            format_append(out, "%? to %? (%?), prot 0x%04x", mac_at(p + 6), mac_at(p), captured - 14, ether_type);
            if (const char* name = ethertype_name(ether_type)) format_append(out, " (%?)", name);
        }
        if (k12)
            for (uint32_t i = 0; i < 14; ++i) format_append(out, "%02x|", p[i]);
    } else if (captured != 0) {
        // Raw IP has no type field, so the version nibble selects it: 0x45 gives 4, IPv4. Other
        // values leave 0, which takes the non-IP path below.
        ether_type = (p[0] >> 4) == 4 ? ether_type_ipv4 : (p[0] >> 4) == 6 ? ether_type_ipv6 : 0;
    }
    if (prefix_line && hex) out += '\n';

    if (!k12 && !((flags & dump_no_framing) && !hex)) {
        format_append(out, "::%?%?", (flags & dump_rx) ? "rx " : "tx ",
                      (flags & dump_no_framing) ? captured - link : captured);
        if (with_time) format_append(out, (flags & dump_time_us) ? " %,.6?" : " %,.9?", *time);
        if (!(flags & dump_no_local_time)) {
            uint32_t h, m, s, ms;
            local_time_of_day(h, m, s, ms);
            format_append(out, " %02?%02?%02?.%03?", h, m, s, ms);
        }
        out += ' ';
        // Only the digits of the prefix are copied, so "rx3: " contributes "3" and the default
        // prefixes contribute nothing.
        for (const char* c = prefix; *c; ++c)
            if (*c >= '0' && *c <= '9') out += *c;
        out += '\n';
        // The end mark tells whether the packet goes on: '+' when more hex lines are to follow,
        // '*' when this is the last block.
        if (!(flags & dump_no_framing)) hex_dump_lines(out, nullptr, p, link, hex ? '+' : '*', chars);
    }

    b.reader.reset(b.packet, captured);
    b.reader.set_pos(link);
    // Must be set before parsing, which takes its lengths accordingly; the plain assignment also
    // clears flags left by an earlier dump.
    b.info.flags = (b.checksum_state & 0x10) ? packet_info::flag_length_from_data : 0;
    const bool ip = ether_type == ether_type_ipv4 || ether_type == ether_type_ipv6;
    if (!ip || !parse_packet_headers(b.reader, ether_type, b.info)) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        if (hex) hex_dump_lines(out, nullptr, p + link, captured - link, '*', chars);
        return;
    }
    if (k12) {
        for (uint32_t i = link; i < captured; ++i) format_append(out, "%02x|", p[i]);
        out += "\n\n";
        return;
    }

    const packet_info& info = b.info;
    const transport_span transport = transport_span_of(b, captured, b.reader.position());
    const uint8_t* h = info.ip_header;
    const uint32_t after_link = captured - link;
    // With the lengths from the data the record's IP length is capped at 16
    // bits; the bytes held are the length.
    const uint32_t ip_length = (info.flags & packet_info::flag_length_from_data) ? after_link : info.ip_length;
    derived d;
    if (info.is_ipv4()) {
        d.ip_header_length = (h[0] & 0x0F) * 4u;
        // A total length of 0 occurs in large sends that the adapter will segment; the length from
        // the parser or the data then stands in.
        const uint32_t total = get_be16(h + 2) != 0 ? get_be16(h + 2) : ip_length;
        d.ip_payload_length = int64_t(total) - d.ip_header_length;
        d.tos = h[1];
        d.ttl = h[8];
        d.source = ipv4_mapped(h + 12);
        d.destination = ipv4_mapped(h + 16);
        if (!(flags & dump_no_summary)) d.ip_note = ip_checksum_note(b.checksum_state, h);
    } else {
        d.ip_header_length = 40;
        d.ip_payload_length = get_be16(h + 4) != 0 ? get_be16(h + 4) : int64_t(ip_length) - 40;
        // The IPv6 traffic class straddles two bytes: 0x6B, 0x80 gives 0xB0 | 0x08 = 0xB8.
        d.tos = uint8_t((h[0] & 0x0F) << 4 | h[1] >> 4);
        d.ttl = h[7];
        d.source = ipv6_address(h + 8);
        d.destination = ipv6_address(h + 24);
    }
    // The headers run to the transport header: IPv6 extension headers are
    // shown with them, so that hiding the payload never cuts a TCP header.
    d.header_bytes = transport.offset - link;
    // Needed even without a summary, because d.trusted governs the payload lines.
    transport_checksum_note(b, d, transport);
    if (info.kind & packet_info::kind_tcp) d.header_bytes += info.tcp_header_length();
    if (info.kind & packet_info::kind_udp) d.header_bytes += 8;
    // With a 20-byte IP header, a 32-byte TCP header and 60 bytes after the link header,
    // header_bytes is 52 and 8 bytes of payload remain.
    d.payload_bytes = int64_t(after_link) - d.header_bytes;
    if (d.trusted && (((info.kind & packet_info::kind_tcp) && (flags & dump_no_tcp_data)) ||
                      ((info.kind & packet_info::kind_udp) && (flags & dump_no_udp_data))))
        d.payload_bytes = 0;

    if (hex) {
        // Both counts are limited to the bytes held, so header lengths larger than the capture
        // cannot make the hex lines read past it.
        const uint32_t head = std::min(d.header_bytes, after_link);
        const uint32_t body = uint32_t(std::clamp<int64_t>(d.payload_bytes, 0, after_link - head));
        hex_dump_lines(out, nullptr, p + link, head, body ? '+' : '*', chars);
        hex_dump_lines(out, nullptr, p + link + head, body, '*', chars);
    }
    if (flags & dump_no_summary) return;

    out += '>';
    out += prefix;
    if (with_time) {
        // Either unit is brought to milliseconds; the remainder keeps six digits, so the shown
        // time starts again after 1000 seconds.
        const uint64_t ms = (flags & dump_time_us) ? *time / 1000 : *time / 1000000;
        format_append(out, "%,7.3? ", ms % 1000000);
    }
    // Bytes of the transport message at hand, for the message-name helpers.
    const uint32_t at_hand = captured - std::min<uint32_t>(captured, transport.offset);
    // Limited by the IP payload, which excludes padding, and by the capture, so the name helpers
    // read an MTU only where one is held.
    const uint32_t message_bytes = uint32_t(std::clamp<int64_t>(d.ip_payload_length, 0, at_hand));
    switch (info.protocol) {
    case ip_proto_icmp: icmp_summary(out, b, d, false, message_bytes); break;
    case ip_proto_tcp: tcp_summary(out, b, d, after_link); break;
    case ip_proto_udp: udp_summary(out, b, d); break;
    case ip_proto_icmpv6: icmp_summary(out, b, d, true, message_bytes); break;
    default:
        if (const char* name = ip_protocol_name(info.protocol))
            format_append(out, "%? <%?> %? to %?", name, d.ip_payload_length, d.source, d.destination);
        else
            format_append(out, "%? <%?> %? to %?", info.protocol, d.ip_payload_length, d.source, d.destination);
        break;
    }
    append_note(out, "IP", d.ip_note);
    if (d.tos != 0) format_append(out, " (TOS %#x)", d.tos);
    // The lengths in the IP header promise more than was captured.
    if (int64_t(after_link) < int64_t(d.ip_header_length) + d.ip_payload_length) out += " (incomplete)";
    if (d.ttl < 32) format_append(out, " (TTL %?)", d.ttl);
    if (info.is_fragment()) {
        format_append(out, " (fragment @ %?)", info.frag_offset);
        if (info.more_fragments) out += " (MF)";
    }
    out += '\n';
}

void packet_dump_text(std::string& out, mem_block_rd_base& packet, uint32_t flags, const uint64_t* time,
                      const char* prefix)
{
    // When the allocation fails, out keeps its previous content.
    std::unique_ptr<dump_buffer> b = dump_buffer_new();
    if (!b) return;
    const uint32_t saved = packet.position();
    packet.set_pos(0);
    while (b->captured < dump_buffer::capacity) {
        // The block may lie in several pieces; asking for no more than the room left keeps the
        // copy inside packet.
        mem_span s = packet.next_span(dump_buffer::capacity - b->captured);
        if (s.length == 0) break;
        std::memcpy(b->packet + b->captured, s.data, s.length);
        b->captured += s.length;
    }
    packet.set_pos(saved);
    // The new buffer keeps its initial checksum state, "not verified" for both layers, so the
    // notes rest on recomputed sums.
    packet_dump(*b, out, flags | dump_link_ethernet, prefix, time);
}

}  // namespace cl
