// l7_udp_steps.cpp: the UDP signature steps that judge datagram headers.
#include "driver/classify/l7/l7_udp_steps.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/l7/l7_tcp_steps.h"

namespace {
// Judges UDP datagrams by fixed header fields, lengths and opcodes, setting the id and returning
// true on a match. Apart from uTP, a step sets finished on entry, so its first datagram decides.
// The uTP step counts datagrams and feeds the payload from the third on to l7_bittorrent_match,
// whose position it keeps between calls. The QUIC step goes on after a match to collect the server
// names from the client's handshake message.
uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint32_t le16(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t le32(const uint8_t* p)
{
    return le16(p) | le16(p + 2) << 16;
}

bool in_list(uint8_t v, std::initializer_list<uint8_t> list)
{
    return std::find(list.begin(), list.end(), v) != list.end();
}

// Kademlia opcodes.
bool in_set_a(uint8_t op)
{
    return in_list(op, {0x10, 0x11, 0x18, 0x19, 0x20, 0x21, 0x28, 0x29, 0x30, 0x38, 0x3A, 0x3B, 0x40, 0x48, 0x4A,
                        0x4B}) ||
           (op >= 0x32 && op <= 0x35) || (op >= 0x42 && op <= 0x45) || (op >= 0x50 && op <= 0x52) ||
           (op >= 0x58 && op <= 0x5A);
}
// eDonkey server opcodes.
bool in_set_b(uint8_t op)
{
    return in_list(op, {0x92, 0x94, 0x9E}) || (op >= 0x96 && op <= 0x9C) || (op >= 0xA0 && op <= 0xA4);
}
bool in_set_c(uint8_t op)
{
    return (op >= 0x90 && op <= 0x94) || op == 0xFE;
}

// The length is tested first so that the loop stays inside the datagram. A blank at the end of the
// pattern must match too, so "$SRx" does not pass for "$SR ".
bool starts_nocase(const uint8_t* data, uint32_t length, std::string_view what)
{
    if (length < what.size())
        return false;
    for (size_t i = 0; i < what.size(); ++i)
        if (l7_upper(data[i]) != l7_upper(uint8_t(what[i])))
            return false;
    return true;
}

// 21 July 2005 in NTP seconds since 1900: a time stamp with the top bit set
// before it is not a plausible clock.
constexpr uint32_t ntp_earliest = 0xC6896400;
}  // namespace

bool l7_udp_gnutella_step::detect(int, const uint8_t* p, uint32_t length)
{
    finished = true;
    if (length < 8 || p[0] != 'G' || p[1] != 'N' || p[2] != 'D')
        return false;
    // Byte 6 must lie between 1 and byte 7, unless byte 7 is zero: 2 of 3 passes, while 0 of 3 and
    // 4 of 3 fail.
    if (!(p[7] == 0 || (p[6] >= 1 && p[6] <= p[7])))
        return false;
    id = l7_gnutella;
    return true;
}

bool l7_udp_direct_connect_step::detect(int, const uint8_t* p, uint32_t length)
{
    finished = true;
    if (length < 10)
        return false;
    const bool known = starts_nocase(p, length, "$SR ") || starts_nocase(p, length, "$Ping ") ||
                       starts_nocase(p, length, "$Up") || starts_nocase(p, length, "$Search ") ||
                       starts_nocase(p, length, "$ConnectToMe ");
    if (!known)
        return false;
    const uint8_t c = l7_upper(p[2]);
    id = c == 'R' || c == 'I' ? l7_dc_cc : l7_dc_s;
    return true;
}

bool l7_ntp_step::detect(int, const uint8_t* p, uint32_t length)
{
    finished = true;
    // A bare NTP header has 48 bytes; a key id of 4 and a digest of 16 make it 68.
    if (length != 48 && length != 68)
        return false;
    // The first byte holds two leap bits, three of version and three of mode: 0x23 is version 4,
    // mode 3.
    const int version = (p[0] >> 3) & 7, mode = p[0] & 7;
    if ((version != 3 && version != 4) || !in_list(uint8_t(mode), {1, 3, 4, 5}) || p[1] > 15)
        return false;
    bool any = false;
    // These are the seconds of the four time stamps. Zero is allowed in some of them but not in
    // all. A value with the top bit clear passes the range test, which admits zero and times after
    // the 2036 wrap.
    for (uint32_t at : {16u, 24u, 32u, 40u}) {
        const uint32_t seconds = be32(p + at);
        if ((seconds & 0x80000000u) && seconds < ntp_earliest)
            return false;
        any = any || seconds != 0;
    }
    if (!any)
        return false;
    id = l7_ntp;
    return true;
}

bool l7_udp_edonkey_step::detect(int, const uint8_t* p, uint32_t length)
{
    finished = true;
    if (length < 2)
        return false;
    const uint8_t protocol = p[0], op = p[1];
    const bool length_fits = length == 6 || length >= 400;
    int found = 0;
    if (protocol == 0xE4 || protocol == 0xE5) {
        found = in_set_a(op) ? l7_kademlia : 0;
    } else if (protocol == 0xE3 || protocol == 0xD4 || protocol == 0xC5) {
        // Server opcodes are tried first, and no opcode from 0x90 on reaches the Kademlia set.
        // With 6 bytes, E3 96 is found in set b, while C5 96 is looked up in set c alone and
        // fails.
        if ((protocol == 0xE3 || protocol == 0xD4) && in_set_b(op) && length_fits)
            found = l7_e2k;
        else if (op >= 0x90)
            found = in_set_c(op) && length_fits ? l7_e2k : 0;
        else
            found = in_set_a(op) ? l7_kademlia : 0;
    }
    if (!found)
        return false;
    id = found;
    return true;
}

bool l7_rpc_step::detect(int, const uint8_t* p, uint32_t length)
{
    finished = true;
    // The body length at offset 74 must fit behind the 80-byte header: a datagram of 100 bytes
    // passes with up to 20. Testing length first keeps length - 80 from wrapping.
    if (length < 80 || p[0] != 4 || p[1] > 10 || le16(p + 74) > length - 80)
        return false;
    id = l7_rpc;
    return true;
}

bool l7_teredo_step::detect(int, const uint8_t* p, uint32_t length)
{
    finished = true;
    static constexpr uint8_t prefix[4] = {0x20, 0x01, 0x00, 0x00};
    // 41 bytes are a 40-byte IPv6 header and at least one byte of payload. The source address lies
    // at 8 and the destination at 24; either may carry the Teredo prefix.
    if (length < 41 || (p[0] >> 4) != 6)
        return false;
    if (!std::equal(prefix, prefix + 4, p + 8) && !std::equal(prefix, prefix + 4, p + 24))
        return false;
    id = l7_teredo;
    return true;
}

bool l7_utp_step::detect(int, const uint8_t* p, uint32_t length)
{
    if (length < 20) {
        finished = true;
        return false;
    }
    // The first two datagrams never match; they can only end the step by having another type. From
    // the third on the type is no longer looked at, just the payload behind the 20-byte header.
    if (++datagrams <= 2) {
        const int type = p[0] >> 4;
        if (type != 2 && type != 4)   // state or syn
            finished = true;
        return false;
    }
    const int r = l7_bittorrent_match(handshake_position, p + 20, length - 20);
    if (r == 0)
        return false;
    finished = true;
    if (r < 0)
        return false;
    id = l7_torrent;
    return true;
}

bool l7_quic_step::detect(int direction, const uint8_t* p, uint32_t length)
{
    finished = true;
    // The two flag bits announce a version tag and an 8-byte connection id, which puts the tag at
    // offset 9: a Q and three digits.
    if ((p[0] & 0x09) != 0x09 || length < 13 || p[9] != 'Q' || !l7_is_digit(p[10]) || !l7_is_digit(p[11]) ||
        !l7_is_digit(p[12]))
        return false;
    id = direction == l7_sent ? l7_quic_c : l7_quic_s;
    // The match already stands here; a return from the name reader at any point only leaves the
    // texts as they are.
    read_server_names(p, length);
    return true;
}

void l7_quic_step::read_server_names(const uint8_t* p, uint32_t length)
{
    static constexpr uint32_t packet_number_sizes[4] = {1, 2, 4, 6};
    static constexpr uint32_t offset_sizes[8] = {0, 2, 3, 4, 5, 6, 7, 8};
    // 13 bytes lead up to the end of the version tag, and 12 more fixed bytes are counted besides
    // the packet number. With flags 0x09 the number takes 1 byte and the frame starts at 26; with
    // 0x39 it takes 6 and the frame starts at 31.
    const uint64_t frame = 25 + packet_number_sizes[(p[0] >> 4) & 3];
    if (frame >= length)
        return;
    const uint8_t type = p[frame];
    if ((type & 0xE0) != 0xA0)
        return;   // not a stream frame with a data length
    const uint32_t id_size = (type & 3) + 1;
    uint64_t at = frame + 1;
    if (at + id_size > length)
        return;
    uint32_t stream = 0;
    for (uint32_t i = 0; i < id_size; ++i)
        stream |= uint32_t(p[at + i]) << (8 * i);
    // Stream 1 is the one that carries the handshake in this form of QUIC.
    if (stream != 1)
        return;
    // The offset field may be absent: type 0xA0 has a one-byte stream id and no offset, 0xA4 a
    // two-byte offset.
    at += id_size + offset_sizes[(type >> 2) & 7];
    // D: data length, "CHLO", tag count, padding, entries, values.
    if (at + 10 > length || le16(p + at) == 0 || std::string_view(reinterpret_cast<const char*>(p + at + 2), 4) != "CHLO")
        return;
    const uint32_t count = le16(p + at + 6);
    const uint64_t entries = at + 10;
    // The sums are made in 64 bits, so a large count or end offset taken from the datagram cannot
    // wrap past the length tests.
    const uint64_t values = entries + uint64_t(count) * 8;
    uint64_t value_start = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = entries + uint64_t(i) * 8;
        if (entry + 8 > length)
            return;
        const uint64_t value_end = le32(p + entry + 4);
        // Each entry gives the end of its value, counted from the start of the values, and the
        // value begins where the one before ended. With ends 4 and 15 the second value is the 11
        // bytes from 4. A falling or overlong end stops the reading, but names already added stay.
        if (value_end < value_start || values + value_end > length)
            return;
        // The tag has a zero as its fourth byte, so the size is given explicitly; without it the
        // literal would end after three characters and never compare equal.
        if (std::string_view(reinterpret_cast<const char*>(p + entry), 4) == std::string_view("SNI\0", 4)) {
            const std::string_view name(reinterpret_cast<const char*>(p + values + value_start),
                                        size_t(value_end - value_start));
            if (!data.empty())
                data += '|';
            data += name;
            if (host.empty())
                host = std::string(name);
        }
        // This must advance for tags other than SNI as well, since the next value starts here.
        value_start = value_end;
    }
}
