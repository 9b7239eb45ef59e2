// dump_text.cpp: the pieces of a packet dump: hex lines, TCP option text and
// the ICMP and ICMPv6 message names.
#include "common/packet/dump.h"

#include "common/format/format.h"
#include "common/packet/checksum.h"

namespace cl {

// Produces the text pieces a packet dump is assembled from, each appended to the caller's string.
// The hex writer and the TCP option decoder walk raw bytes within a given count, the decoder
// stopping at the first malformed option. ICMP and ICMPv6 messages are named in steps: an exact
// type and code pair from a constant table, then a text for the type with the code as a number,
// then both as numbers. The functions share no mutable state and need no order of calls.
void hex_dump_lines(std::string& out, const char* line_prefix, const uint8_t* bytes, size_t count, char end_mark,
                    bool with_chars)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t at = 0; at < count; at += 16) {
        const size_t n = count - at < 16 ? count - at : 16;
        // True only for the line that reaches count, so the end mark appears once; with a count of
        // 0 the loop writes nothing at all.
        const bool last = at + n == count;
        if (line_prefix) out += line_prefix;
        out += ':';
        // Taken after the prefix and colon, so the character column lines up whatever the length
        // of line_prefix.
        const size_t column0 = out.size();   // just after the colon
        for (size_t i = 0; i < n; ++i) {
            out += digits[bytes[at + i] >> 4];
            out += digits[bytes[at + i] & 15];
            // No blank follows the final byte of a line, which leaves the end mark directly behind
            // it. A full line therefore takes 32 digits and 3 blanks.
            if (i % 4 == 3 && i + 1 < n) out += ' ';
        }
        if (with_chars) {
            out += last && end_mark ? end_mark : ' ';
            // Digits, blanks and mark take at most 36 columns, so the subtraction cannot wrap.
            // Five bytes use 10 digits, 1 blank and the mark, and get 24 blanks of padding.
            out.append(column0 + 36 - out.size(), ' ');
            for (size_t i = 0; i < n; ++i) {
                const uint8_t c = bytes[at + i];
                // Bytes outside printable ASCII become dots, so control characters and newlines in
                // the packet cannot disturb the layout.
                out += c >= 0x20 && c < 0x7F ? char(c) : '.';
            }
        } else if (last && end_mark) {
            out += end_mark;
        }
        out += '\n';
    }
}

void tcp_options_to_string(std::string& out, const uint8_t* tcp, uint32_t header_bytes)
{
    // The upper nibble of byte 12 counts 32-bit words: 0x80 gives 8 x 4 = 32 bytes, of which the
    // 12 after the fixed header are options. The smaller of this and header_bytes bounds the reads
    // of options below.
    const uint32_t declared = (tcp[12] >> 4) * 4u;
    const uint32_t end = declared < header_bytes ? declared : header_bytes;
    out += " <";
    // No step in the loop head, because options differ in size: a nop advances by one, the others
    // by their own length. The bytes 02 04 05 b4 01 03 03 08 come out as "mss 1460,nop,wscale 8".
    for (uint32_t i = 20; i < end;) {
        const uint8_t kind = tcp[i];
        // Kind 0 ends the list; what follows is padding.
        if (kind == 0) break;
        if (kind == 1) {
            out += "nop,";
            ++i;
            continue;
        }
        // Kinds other than 0 and 1 carry a length byte, which must itself lie before end.
        if (i + 1 >= end) {
            out += "bad option";
            break;
        }
        const uint32_t len = tcp[i + 1];
        // The length counts the kind and length bytes, so less than 2 is invalid, and 0 would keep
        // the loop on the same option for ever. The second test keeps the option's data inside the
        // header.
        if (len < 2 || i + len > end) {
            out += "option length invalid";
            break;
        }
        const uint8_t* o = tcp + i;
        // Kind and length must both match before the data are read; a known kind with an
        // unexpected length is printed as "opt_" and its number.
        if (kind == 2 && len == 4) {
            format_append(out, "mss %?,", get_be16(o + 2));
        } else if (kind == 3 && len == 3) {
            format_append(out, "wscale %?,", o[2]);
        } else if (kind == 4 && len == 2) {
            out += "sack,";
        } else if (kind == 5 && (len - 2) % 8 == 0) {
            out += "sack ";
            // Each block is a pair of 32-bit sequence numbers, left and right edge. A length of 18
            // holds two blocks, at offsets 2 and 10, with a blank between them.
            for (uint32_t b = 2; b < len; b += 8)
                format_append(out, "%?/%?%?", get_be32(o + b), get_be32(o + b + 4), b + 8 < len ? " " : "");
            out += ',';
        } else if (kind == 8 && len == 10) {
            format_append(out, "timestamp %? %?,", get_be32(o + 2), get_be32(o + 6));
        } else {
            format_append(out, "opt_%?,", kind);
        }
        i += len;
    }
    // Removes the comma of the last option. The string holds at least " <" here, so back() is
    // valid; the error texts end without a comma and stay whole.
    if (out.back() == ',') out.pop_back();
    out += '>';
}

namespace {

struct message_name {
    uint8_t type, code;
    const char* text;
};

// Only exact pairs are listed. A type with a code not found here falls back to icmp_type_text:
// type 3 with code 16 prints "destination unreachable, code=16".
constexpr message_name icmp_names[] = {
    {0, 0, "echo reply"},
    {3, 0, "network unreachable"},
    {3, 1, "host unreachable"},
    {3, 2, "protocol unreachable"},
    {3, 3, "port unreachable"},
    {3, 4, "fragmentation needed, but DF set"},
    {3, 5, "source route failed"},
    {3, 6, "destination network unknown"},
    {3, 7, "destination host unknown"},
    {3, 8, "source host isolated"},
    {3, 9, "destination network administratively prohibited"},
    {3, 10, "destination host administratively prohibited"},
    {3, 11, "network unreachable for TOS"},
    {3, 12, "host unreachabel for TOS"},
    {3, 13, "communication administratively prohibited by filtering"},
    {3, 14, "host precedence violation"},
    {3, 15, "precedence cutoff in effect"},
    {4, 0, "source quench"},
    {5, 0, "redirect for network"},
    {5, 1, "redirect for host"},
    {5, 2, "redirect for TOS and network"},
    {5, 3, "redirect for TOS and host"},
    {8, 0, "echo request"},
    {9, 0, "router advertisement"},
    {10, 0, "router solicitation"},
    {11, 0, "TTL count exceeded"},
    {11, 1, "reassembly time exceeded"},
    {12, 0, "IP header bad"},
    {12, 1, "required IP option missing"},
    {13, 0, "timestamp request"},
    {14, 0, "timestamp reply"},
    {15, 0, "information request"},
    {16, 0, "information reply"},
    {17, 0, "address mask request"},
    {18, 0, "address mask reply"},
};

// Texts of ICMP types for codes the table above does not hold.
const char* icmp_type_text(uint8_t type)
{
    switch (type) {
    case 0: return "echo reply";
    case 3: return "destination unreachable";
    case 4: return "source quench";
    case 5: return "redirect";
    case 8: return "echo request";
    case 9: return "router advertisement";
    case 10: return "router solicitation";
    case 11: return "time exceeded";
    case 12: return "parameter problem";
    case 13: return "timestamp request";
    case 14: return "timestamp reply";
    case 15: return "information request";
    case 16: return "information reply";
    case 17: return "address mask request";
    case 18: return "address mask reply";
    // Null sends the caller to its last form, type and code as numbers.
    default: return nullptr;
    }
}

// The types in this table have no entry in icmpv6_type_text, so a code missing here prints as
// plain numbers: type 1 with code 8 gives "type=1, code=8".
constexpr message_name icmpv6_names[] = {
    {1, 0, "no route to destination"},
    {1, 1, "communication with destination administratively prohibited"},
    {1, 2, "beyond scope of source address"},
    {1, 3, "address unreachable"},
    {1, 4, "port unreachable"},
    {1, 5, "source address failed ingress/egress policy"},
    {1, 6, "reject route to destination"},
    {1, 7, "error in source routing header"},
    {2, 0, "packet too big"},
    {3, 0, "hop limit exceeded in transit"},
    {3, 1, "fragment reassembly time exceeded"},
    {4, 0, "erroneous header field encountered"},
    {4, 1, "unrecognized next header type encountered"},
    {4, 2, "unrecognized IPv6 option encountered"},
    {128, 0, "echo request"},
    {129, 0, "echo reply"},
    {133, 0, "router solicitation"},
    {134, 0, "router advertisement"},
    {135, 0, "neighbor solicitation"},
    {136, 0, "neighbor advertisement"},
    {137, 0, "redirect message"},
    {138, 0, "router renumbering command"},
    {138, 1, "router renumbering result"},
    {138, 255, "sequence number reset"},
};

// ICMPv6 types that always print with their code.
const char* icmpv6_type_text(uint8_t type)
{
    switch (type) {
    case 130: return "multicast listener query";
    case 131: return "multicast listener report";
    case 132: return "multicast listener done";
    case 139: return "icmp node information query";
    case 140: return "icmp node information response";
    case 141: return "inverse neighbor discovery solicitation message";
    case 142: return "inverse neighbor discovery advertisement message";
    case 143: return "multicast listener discovery (mldv2) reports";
    case 144: return "home agent address discovery request message";
    case 145: return "home agent address discovery reply message";
    case 146: return "mobile prefix solicitation";
    case 147: return "mobile prefix advertisement";
    case 148: return "certification path solicitation (send)";
    case 149: return "certification path advertisement (send)";
    case 151: return "multicast router advertisement (mrd)";
    case 152: return "multicast router solicitation (mrd)";
    case 153: return "multicast router termination (mrd)";
    case 155: return "rpl control message";
    default: return nullptr;
    }
}

// The table size is deduced from the array, so rows can be added without keeping a count. The scan
// returns the first match, so a second row with the same pair would not be reached.
template <size_t N>
const char* find_name(const message_name (&table)[N], uint8_t type, uint8_t code)
{
    for (const message_name& m : table)
        if (m.type == type && m.code == code) return m.text;
    return nullptr;
}

}  // namespace

void icmp_message_name(std::string& out, const uint8_t* icmp, uint32_t length)
{
    // Both bytes are read whatever length says, so the caller must hold at least two.
    const uint8_t type = icmp[0], code = icmp[1];
    if (const char* text = find_name(icmp_names, type, code)) {
        out += text;
        // The next-hop MTU stands in bytes 6 and 7, hence the test for 8 bytes. Routers that do
        // not report it leave the field zero, and then no MTU is printed.
        if (type == 3 && code == 4 && length >= 8 && get_be16(icmp + 6) != 0)
            format_append(out, ", mtu=%?", get_be16(icmp + 6));
    } else if (const char* type_text = icmp_type_text(type)) {
        format_append(out, "%?, code=%?", type_text, code);
    } else {
        format_append(out, "type=%?, code=%?", type, code);
    }
}

void icmpv6_message_name(std::string& out, const uint8_t* icmp, uint32_t length)
{
    const uint8_t type = icmp[0], code = icmp[1];
    if (const char* text = find_name(icmpv6_names, type, code)) {
        out += text;
        // ICMPv6 has a 32-bit MTU from byte 4 on, which also ends at byte 8; it is printed even
        // when zero.
        if (type == 2 && length >= 8) format_append(out, ", mtu=%?", get_be32(icmp + 4));
    } else if (const char* type_text = icmpv6_type_text(type)) {
        format_append(out, "%?, code=%?", type_text, code);
    } else {
        format_append(out, "type=%?, code=%?", type, code);
    }
}

bool ipv4_header_checksum_ok(const uint8_t* h)
{
    // The sum includes the stored checksum, so a right header folds to 0xFFFF and its complement
    // is 0. A first byte of 0x45 gives 5 x 4 = 20 bytes to sum.
    return inet_checksum(0, h, (h[0] & 0x0F) * 4u) == 0;
}

}  // namespace cl
