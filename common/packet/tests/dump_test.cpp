// dump_test.cpp: packet dumps against golden text, the K12 form, checksum
// notes, and the helpers: hex lines, TCP options, ICMP message names.
#include "common/packet/dump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/packet/checksum.h"
#include "common/packet/tests/packet_builder.h"
#include "common/packet/transfer_block.h"
#include "platform/nt/clock.h"

namespace {

using namespace packet_test;

// Binary mode keeps the line ends of the stored text as they are, so the comparison is byte for
// byte. A file that can't be opened gives an empty string, and the test then fails against the
// dump.
std::string golden(const std::string& name)
{
    std::ifstream in(std::string(KV_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets the transport and IP checksums of a frame so that they verify.
bytes with_checksums(bytes frame)
{
    // The reader starts behind the 14-byte Ethernet header, so its position 0 is the IP header.
    cl::mem_block_rd rd(frame.data() + 14, uint32_t(frame.size() - 14));
    // Bytes 12 and 13 hold the EtherType, high byte first: 0x86 for IPv6 (0x86DD), 0x08 for IPv4
    // (0x0800). IPv6 has no header checksum, so the second step is for IPv4 alone.
    const bool v6 = frame[12] == 0x86;
    cl::set_transport_checksum(rd, v6);
    if (!v6) {
        // The low four bits of the first IP byte count 4-byte words: 0x45 gives 5 * 4 = 20 bytes,
        // and options make it more. The sum runs over the checksum field too, so that field has to
        // be 0 on entry. It lies at 14 + 10 = 24.
        uint16_t sum = cl::inet_checksum(0, frame.data() + 14, (frame[14] & 15) * 4u);
        std::memcpy(&frame[24], &sum, 2);
    }
    return frame;
}

// Copies the frame into a dump buffer and returns the text. A null prefix lets the dump put its
// own "tx: " into the summary; an empty one leaves it out. The default state has the value 2 in
// both 2-bit checksum fields: no verdict is given, so the dump computes the sums and notes only
// the bad ones.
std::string dump(const bytes& frame, uint32_t flags, const char* prefix = nullptr, const uint64_t* time = nullptr,
                 uint32_t checksum_state = 2 | 2 << 2)
{
    auto b = cl::dump_buffer_new();
    // The copy has no bound of its own: a frame must fit dump_buffer::capacity. The test with the
    // large send asserts this before it calls.
    std::memcpy(b->packet, frame.data(), frame.size());
    b->captured = uint32_t(frame.size());
    b->checksum_state = checksum_state;
    std::string out;
    // The Ethernet flag is added here for every caller, so frames passed in start with a link
    // header.
    cl::packet_dump(*b, out, flags | cl::dump_link_ethernet, prefix, time);
    return out;
}

// The lengths used by the expected texts come from here: 20 bytes of IP header, 20 + 12 of TCP
// header with its options, and 23 of payload make 75, or 0x4b in the total length field. With the
// Ethernet header the frame has 89 bytes. A change to the options or the payload changes the
// golden file and several rows below.
bytes tcp_ipv4_frame()
{
    bytes tcp = tcp_header(51234, 443, 0x01020304, 0x0a0b0c0d, 0x18, 502,
                           {1, 1, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0x56, 0x78});
    append(tcp, bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n', 'H', 'o',
                      's', 't', ':', ' ', 'x'});
    return with_checksums(ethernet(0x0800, ipv4(6, tcp, {192, 168, 1, 20}, {93, 184, 216, 34}, 64, 0x10)));
}

// Each extension header names the one after it, so the walk goes 0, 43, 60, 17 and ends at UDP.
// The UDP length is 8 header bytes plus the 12 bytes appended next.
bytes ipv6_ext_frame()
{
    bytes udp = udp_header(5353, 53, 8 + 12);
    append(udp, bytes{'k', 'o', 'r', 'v', 'a', 'l', 'u', 'n', 'e', '!', 0, 1});
    bytes chain = ext_options(43);   // hop-by-hop, then routing (no segments left), then destination options
    append(chain, ext_routing(60, 0));
    append(chain, ext_options(17));
    append(chain, udp);
    return with_checksums(ethernet(0x86DD, ipv6(0, chain, 9, 0xb8)));
}

TEST(packet_dump, golden_tcp_ipv4_frame)
{
    // 3723456789 microseconds are 1 hour, 2 minutes, 3 seconds and 456789 microseconds, so every
    // digit group of the printed time differs.
    const uint64_t time_us = 3723456789;
    EXPECT_EQ(dump(tcp_ipv4_frame(), cl::dump_no_local_time | cl::dump_time_us, "tx 3: ", &time_us),
              golden("tcp_ipv4.txt"));
}

TEST(packet_dump, golden_ipv6_frame_with_extension_headers)
{
    EXPECT_EQ(dump(ipv6_ext_frame(), cl::dump_rx | cl::dump_no_local_time), golden("ipv6_ext.txt"));
}

TEST(packet_dump, flags_shape_the_block)
{
    const bytes frame = tcp_ipv4_frame();
    struct row { const char* what; uint32_t flags; std::string expect; };
    // The second row shows that leaving out the TCP data cuts only the hex part. The lines hold 52
    // bytes, the 20 of IP and 32 of TCP headers, while the head still gives the full 75. No
    // checksum note appears in either row, because both sums hold and the default state reports
    // only bad ones.
    const row rows[] = {
        {"summary only", cl::dump_no_local_time | cl::dump_no_hex | cl::dump_no_prefix_line | cl::dump_no_framing,
         ">tx: TCP PSH seq=16909060 ack=168496141 win=502 (23) 192.168.1.20:51234 to 93.184.216.34:443"
         " <nop,nop,timestamp 4660 22136> (TOS 0x10)\n"},
        {"no summary, no data", cl::dump_no_local_time | cl::dump_no_summary | cl::dump_no_tcp_data |
                                    cl::dump_no_ascii | cl::dump_no_prefix_line | cl::dump_no_framing,
         "::tx 75 \n"
         ":4510004b 12344000 400630d2 c0a80114\n"
         ":5db8d822 c82201bb 01020304 0a0b0c0d\n"
         ":801801f6 f0cd0000 0101080a 00001234\n"
         ":00005678*\n"},
    };
    for (const row& r : rows) EXPECT_EQ(dump(frame, r.flags), r.expect) << r.what;
}

TEST(packet_dump, checksum_notes_by_offload_state)
{
    bytes frame = tcp_ipv4_frame();
    const uint32_t quiet = cl::dump_no_local_time | cl::dump_no_hex | cl::dump_no_prefix_line | cl::dump_no_framing;
    // Cuts the summary behind the TCP options. "22136>" is the end of the timestamp option and has
    // 6 characters, so what remains is the checksum, TOS and TTL notes. The state has two bits for
    // each of the two checksums; here both get the same value: 0 flagged bad, 1 flagged ok, 2 not
    // judged, 3 left to offload.
    auto summary_tail = [&](const bytes& f, uint32_t state) {
        std::string s = dump(f, quiet, "", nullptr, state);
        return s.substr(s.find("22136>") + 6);
    };
    // A flag is checked against the computed sum, and a note appears when the two disagree. The
    // sums of this frame hold, so state 0 draws a note for both and state 1 draws none.
    EXPECT_EQ(summary_tail(frame, 0 | 0 << 2), " (TCP chksum flagged bad, looks ok) (IP chksum flagged bad, looks ok) (TOS 0x10)\n");
    EXPECT_EQ(summary_tail(frame, 1 | 1 << 2), " (TOS 0x10)\n");
    bytes bad = frame;
    // TCP starts at 14 + 20 = 34 and its payload at 66, so offset 74 is the ninth payload byte.
    // The TTL is not part of the TCP pudo header, which keeps the two failures apart.
    bad[14 + 20 + 40] ^= 0xFF;   // a payload byte: the TCP checksum no longer holds
    bad[14 + 8] = 5;             // TTL: neither does the IP checksum
    EXPECT_EQ(summary_tail(bad, 1 | 1 << 2), " (TCP chksum flagged ok, looks bad) (IP chksum flagged ok, looks bad) (TOS 0x10) (TTL 5)\n");
    EXPECT_EQ(summary_tail(bad, 2 | 2 << 2), " (TCP chksum bad) (IP chksum bad) (TOS 0x10) (TTL 5)\n");
    bytes offload = frame;
    cl::mem_block_rd rd(offload.data() + 14, uint32_t(offload.size() - 14));
    cl::packet_info info;
    ASSERT_TRUE(info.parse(rd, 0x0800));
    // With offload, the checksum field of TCP, 16 bytes into its header, holds just the
    // pseudo-header sum for the hardware to complete. The parse above has to come first, since the
    // sum is made from its result. The IP checksum field stays 0.
    cl::put_be16(&offload[14 + 20 + 16], cl::pseudo_header_sum16(info));
    offload[14 + 10] = offload[14 + 11] = 0;
    EXPECT_EQ(summary_tail(offload, 3 | 3 << 2), " (TCP chksum offload) (IP chksum offload) (TOS 0x10)\n");
    // A finished checksum is the wrong content for state 3, which expects the pseudo-header sum
    // and a zero IP field. That is why the frame that passes in state 1 looks bad here.
    EXPECT_EQ(summary_tail(frame, 3 | 3 << 2), " (TCP chksum offload, looks bad) (IP chksum offload, looks bad) (TOS 0x10)\n");
}

TEST(packet_dump, udp_icmp_other_and_cut_packets)
{
    const uint32_t quiet = cl::dump_no_local_time | cl::dump_no_hex | cl::dump_no_prefix_line | cl::dump_no_framing;
    // This frame and the next skip with_checksums, so the IP checksum note is expected. A UDP
    // checksum of 0 means that the sender made none, which is reported as missing, not as bad.
    bytes no_sum = ethernet(0x0800, ipv4(17, udp_header(68, 67, 8), {10, 0, 0, 1}, {10, 0, 0, 2}, 200));
    // The low 13 bits count units of 8 bytes: 3 gives the offset 24, and 0x2000 is the
    // more-fragments bit. A later fragment has no UDP header, so the expected line has no ports
    // and no length.
    bytes frag = ethernet(0x0800, ipv4(17, bytes(16, 1), {10, 0, 0, 1}, {10, 0, 0, 2}, 64, 0, 0x2000 | 3));
    bytes mtu = with_checksums(ethernet(0x0800, ipv4(1, icmp_header(3, 4, 1400), {10, 0, 0, 1}, {10, 0, 0, 2})));
    bytes mtu0 = with_checksums(ethernet(0x0800, ipv4(1, icmp_header(3, 4, 0), {10, 0, 0, 1}, {10, 0, 0, 2})));
    bytes big = with_checksums(ethernet(0x86DD, ipv6(58, icmp_header(2, 0, 1280))));
    bytes gre = with_checksums(ethernet(0x0800, ipv4(47, bytes(8, 0), {10, 0, 0, 1}, {10, 0, 0, 2}, 20)));
    // Protocol 200 has no name in the dump, so its number is printed.
    bytes odd = with_checksums(ethernet(0x0800, ipv4(200, bytes(4, 0), {10, 0, 0, 1}, {10, 0, 0, 2})));
    bytes cut = tcp_ipv4_frame();
    // The IP header still says 75 bytes while 65 are left. The expected count stays at 23, which
    // fits the header, though only 13 payload bytes were captured. The TCP sum can't hold without
    // the missing bytes; the IP header is whole and its sum does.
    cut.resize(cut.size() - 10);
    struct row { const char* what; bytes frame; std::string expect; };
    const row rows[] = {
        {"UDP without checksum", no_sum, ">UDP (0) 10.0.0.1:68 to 10.0.0.2:67 (no UDP chksum) (IP chksum bad)\n"},
        {"later fragment", frag, ">UDP (IP chksum bad) (fragment @ 24) (MF)\n"},
        {"ICMP with MTU", mtu, ">ICMP fragmentation needed, but DF set, mtu=1400 <8> 10.0.0.1 to 10.0.0.2\n"},
        {"ICMP with MTU 0", mtu0, ">ICMP fragmentation needed, but DF set <8> 10.0.0.1 to 10.0.0.2\n"},
        {"ICMPv6 too big", big, ">ICMPv6 packet too big, mtu=1280 <8> 2001:db8::1 to 2001:db8::2\n"},
        {"GRE", gre, ">GRE <8> 10.0.0.1 to 10.0.0.2 (TTL 20)\n"},
        {"unnamed protocol", odd, ">200 <4> 10.0.0.1 to 10.0.0.2\n"},
        {"cut capture", cut, ">TCP PSH seq=16909060 ack=168496141 win=502 (23) 192.168.1.20:51234 to 93.184.216.34:443"
                             " <nop,nop,timestamp 4660 22136> (TCP chksum bad) (TOS 0x10) (incomplete)\n"},
    };
    // The cut row is picked out by its frame size, 79 bytes. A new row of the same size would get
    // bit 4 as well.
    for (const row& r : rows) {
        // The cut capture is read with the lengths from the data (state bit 4).
        const uint32_t state = r.frame.size() == cut.size() ? 0x10 | 2 | 2 << 2 : 2 | 2 << 2;
        EXPECT_EQ(dump(r.frame, quiet, "", nullptr, state), r.expect) << r.what;
    }
    // Without that bit the headers of a cut capture do not parse: no summary.
    EXPECT_EQ(dump(cut, quiet, ""), "");
}

// Checksum verdicts of frames past 64 KB, where 16-bit offsets and lengths
// would wrap: one IPv6 packet whose extension headers put its UDP header
// beyond byte 65535 of the frame, and one large send (lengths from the data)
// with more than 64 KB of TCP segment.
TEST(packet_dump, checksums_of_frames_past_64_kb)
{
    bytes chain;
    for (int i = 0; i < 32; ++i) {   // 31 destination options of 2048 bytes and one of 2000
        // The length byte counts 8-byte units after the first: 255 gives 256 * 8 = 2048 bytes, 249
        // gives 2000. The chain is 31 * 2048 + 2000 = 65488 bytes. With the 12 bytes of UDP the
        // IPv6 payload is 65500, which still fits its 16-bit length field; a last header of 2048
        // bytes would not.
        const uint8_t units = i < 31 ? 255 : 249;
        bytes ext((units + 1) * 8u, 0);
        // Next header 60 leads to another destination options header, 17 ends the chain at UDP.
        // The zero bytes that fill the body are one-byte padding options.
        ext[0] = i < 31 ? 60 : 17;
        ext[1] = units;
        append(chain, ext);
    }
    bytes udp = udp_header(5353, 53, 12);
    append(udp, bytes{'k', 'o', 'r', 'v'});
    append(chain, udp);
    const bytes deep = with_checksums(ethernet(0x86DD, ipv6(60, chain)));
    // The UDP header lies at 14 + 40 + 65488 = 65542 in the frame, but at 65528 from the IP
    // header. Only the offset that includes the link header passes 16 bits.
    ASSERT_GT(deep.size() - 12, 65535u);       // the UDP header starts past 16 bits

    bytes tcp = tcp_header(40000, 80, 1, 2, 0x10, 1000, {});
    tcp.resize(20 + 65700, 'x');
    bytes packet = ipv6(6, tcp);
    packet[4] = packet[5] = 0;                 // a large send leaves the payload length 0
    cl::mem_block_rd rd(packet.data(), uint32_t(packet.size()));
    cl::packet_info info;
    ASSERT_TRUE(info.parse(rd, 0x86DD));
    // The packet has no Ethernet header yet, so TCP starts at 40. The length comes from
    // tcp.size(), 65720, a value that no 16-bit field can hold.
    const uint16_t sum = cl::inet_checksum(cl::ip_pseudo_header_sum(info), packet.data() + 40, tcp.size());
    std::memcpy(&packet[40 + 16], &sum, 2);
    const bytes large = ethernet(0x86DD, packet);
    ASSERT_LE(large.size(), cl::dump_buffer::capacity);

    const uint32_t quiet = cl::dump_no_local_time | cl::dump_no_hex | cl::dump_no_prefix_line | cl::dump_no_framing;
    struct row { const char* what; bytes frame; uint32_t state; std::string expect; };
    const row rows[] = {
        {"UDP behind 64 KB of extension headers", deep, 2 | 2 << 2,
         ">UDP (4) [2001:db8::1]:5353 to [2001:db8::2]:53\n"},
        {"large send of 65720 TCP bytes", large, 0x10 | 2 | 2 << 2,
         ">TCP seq=1 ack=2 win=1000 (65700) [2001:db8::1]:40000 to [2001:db8::2]:80\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(dump(r.frame, quiet, "", nullptr, r.state), r.expect) << r.what;
        bytes bad = r.frame;
        // One changed byte can't cancel out in the 16-bit sum. The second dump proves that the
        // checksum was really computed: without it, a dump that skipped the check would pass the
        // row above.
        bad.back() ^= 0x5A;   // the last payload byte: the checksum no longer holds
        EXPECT_NE(dump(bad, quiet, "", nullptr, r.state).find("chksum bad"), std::string::npos) << r.what;
    }
}

TEST(packet_dump, frames_that_are_not_ip)
{
    // 13 bytes are one short of an Ethernet header, so the dump gives a message instead of a
    // summary.
    EXPECT_EQ(dump(bytes(13, 0), 0), "dump: buffer too small\n");
    // The summary counts the 8 bytes behind the link header, the hex head the whole 22. The link
    // header gets its own lines, closed by '+', and the data starts a new line, closed by '*'.
    bytes arp = ethernet(0x0806, bytes{0, 1, 8, 0, 6, 4, 0, 1});
    EXPECT_EQ(dump(arp, cl::dump_no_local_time | cl::dump_no_ascii),
              "tx: 00:50:56:01:02:03 to 00:1a:2b:3c:4d:5e (8), prot 0x0806 (ARP)\n"
              "::tx 22 \n"
              ":001a2b3c 4d5e0050 56010203 0806+\n"
              ":00010800 06040001*\n");
}

TEST(packet_dump, k12_form_of_a_udp_packet)
{
    // No time is passed to the dump, so the K12 head takes it from the clock; the fake one has to
    // be in place before the call.
    nt::fake_clock clock;
    clock.advance(std::chrono::milliseconds(3723004));   // 01:02:03.004 local time
    bytes frame = with_checksums(ethernet(0x0800, ipv4(17, udp_header(1, 2, 8), {1, 2, 3, 4}, {5, 6, 7, 8})));
    std::string expect = "+---------+---------------+----------+\n01:02:03,004,000   ETHER\n|0   |";
    for (uint8_t c : frame) {
        // Room for two hex digits, the bar and the terminating zero.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x|", c);
        expect += hex;
    }
    expect += "\n\n";
    EXPECT_EQ(dump(frame, cl::dump_k12), expect);
}

TEST(packet_dump_text, reads_a_packet_in_pieces_and_keeps_the_position)
{
    bytes frame = tcp_ipv4_frame();
    cl::transfer_block* b = cl::transfer_block_new(0, 2, 0, 0);
    // The cut at 30 falls inside the IPv4 header, between the source and destination addresses, so
    // no piece holds the whole header. The spans point into frame, which has to outlive the block.
    b->spans()[0] = {frame.data(), 30};
    b->spans()[1] = {frame.data() + 30, frame.size() - 30};
    // The spans were filled in directly, so the block's length has to be counted again before the
    // dump.
    b->recount_length();
    b->pkt.own_nbl = b;
    // A position other than 0 shows two things: the dump starts at the first byte of the packet
    // all the same, and it puts the position back afterwards.
    b->set_pos(7);
    std::string out;
    const uint32_t flags = cl::dump_no_local_time;
    cl::packet_dump_text(out, *b, flags, nullptr, "x: ");
    EXPECT_EQ(b->position(), 7u);
    EXPECT_EQ(out, dump(frame, flags, "x: "));
    b->release();
}

TEST(hex_dump_lines, columns_and_end_marks)
{
    bytes sixteen(16);
    for (size_t i = 0; i < 16; ++i) sixteen[i] = uint8_t('a' + i);
    std::string out;
    cl::hex_dump_lines(out, nullptr, sixteen.data(), 16, '*', true);
    EXPECT_EQ(out, ":61626364 65666768 696a6b6c 6d6e6f70*abcdefghijklmnop\n");
    // The text column starts at 37: the colon, 32 digits with 3 spaces between the groups, and the
    // end mark. The short line below is padded to the same column: 1 + 2 + 1 + 33 = 37.
    EXPECT_EQ(out.find("abcd") - out.find(':'), 37u);
    bytes seventeen(17, 0x41);
    seventeen[16] = 0x07;
    out.clear();
    // The end mark belongs to the last line only; a full line with more to follow has a space in
    // its place. Byte 7 is not printable and shows as a dot.
    cl::hex_dump_lines(out, "> ", seventeen.data(), 17, '+', true);
    EXPECT_EQ(out, "> :41414141 41414141 41414141 41414141 AAAAAAAAAAAAAAAA\n"
                   "> :07+" + std::string(33, ' ') + ".\n");
    out.clear();
    // No bytes give no line at all, not even an end mark.
    cl::hex_dump_lines(out, nullptr, seventeen.data(), 0, '+', true);
    EXPECT_EQ(out, "");
}

TEST(tcp_options_to_string, options_and_bad_lists)
{
    struct row { bytes options; std::string text; };
    // A known option with the wrong length is printed by number, as in {2, 3, 1, 0}: an MSS option
    // has 4 bytes, not 3. A length below 2 ends the list with "option length invalid", a kind
    // without a length byte with "bad option", and kind 0 ends it without a word. The SACK length
    // 18 gives (18 - 2) / 8 = 2 blocks.
    const row rows[] = {
        {{2, 4, 5, 0xb4, 1, 3, 3, 8, 1, 1, 4, 2}, " <mss 1460,nop,wscale 8,nop,nop,sack>"},
        {{5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0}, " <sack 1/2 3/4>"},
        {{5, 2, 0, 0}, " <sack >"},
        {{30, 4, 0, 0}, " <opt_30>"},
        {{2, 3, 1, 0}, " <opt_2>"},
        {{1, 2, 1, 0}, " <nop,option length invalid>"},
        {{1, 1, 1, 8}, " <nop,nop,nop,bad option>"},
        {{0, 2, 4, 5}, " <>"},
    };
    for (const row& r : rows) {
        bytes tcp = tcp_header(1, 2, 3, 4, 2, 5, r.options);
        std::string out;
        cl::tcp_options_to_string(out, tcp.data(), uint32_t(tcp.size()));
        EXPECT_EQ(out, r.text);
    }
}

TEST(icmp_message_name, table_codes_and_unknown_types)
{
    struct row { bool v6; bytes message; const char* text; };
    // The MTU is in bytes 6 and 7 of the message: 0x05dc is 1500. With just 6 bytes, or with an
    // MTU of 0 as in the dump test, the name stands alone. A code that the table lacks is added as
    // a number, and without a matching name both type and code are.
    const row rows[] = {
        {false, {0, 0, 0, 0}, "echo reply"},
        {false, {3, 12, 0, 0}, "host unreachabel for TOS"},
        {false, {3, 99, 0, 0}, "destination unreachable, code=99"},
        {false, {11, 0, 0, 0}, "TTL count exceeded"},
        {false, {42, 1, 0, 0}, "type=42, code=1"},
        {false, {3, 4, 0, 0, 0, 0, 5, 0xdc}, "fragmentation needed, but DF set, mtu=1500"},
        {false, {3, 4, 0, 0, 0, 0}, "fragmentation needed, but DF set"},
        {true, {128, 0, 0, 0}, "echo request"},
        {true, {138, 255, 0, 0}, "sequence number reset"},
        {true, {143, 0, 0, 0}, "multicast listener discovery (mldv2) reports, code=0"},
        {true, {1, 9, 0, 0}, "type=1, code=9"},
        {true, {2, 0, 0, 0}, "packet too big"},
    };
    for (const row& r : rows) {
        std::string out;
        if (r.v6)
            cl::icmpv6_message_name(out, r.message.data(), uint32_t(r.message.size()));
        else
            cl::icmp_message_name(out, r.message.data(), uint32_t(r.message.size()));
        EXPECT_EQ(out, r.text);
    }
}

}  // namespace
