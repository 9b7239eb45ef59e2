// l7_udp_test.cpp: UDP detection through l7_udp_detector: the one-datagram
// signatures, uTP, QUIC with its server name, and how later datagrams can
// still change the id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/l7/tests/l7_script.h"

using namespace l7_test;

namespace {
// NTP seconds at 2023-06-01 and at 1968-06-01 (top bit set, before 2005).
constexpr uint32_t ntp_2023 = 0xE81EB380;
// Both constants have the top bit set, so the row that expects no match for this one shows that
// the bit alone is not enough.
constexpr uint32_t ntp_1968 = 0x83AA7E80;

// The transmit time starts at byte 2 + 38 = 40, and its fraction fills the packet up to 48. The
// first byte packs version and mode: 0x23 is version 4 with mode 3, 0x1C is version 3 with mode 4,
// and 0x13 is version 2.
std::string ntp(int first, uint32_t transmit, size_t length = 48, int stratum = 0)
{
    std::string d = bytes({first, stratum}) + std::string(38, '\0') + be32(transmit) + std::string(4, '\0');
    // Longer packets get zeros at the end, so the 49-byte row differs from the matching one only
    // in its size.
    d.resize(length, '\0');
    return d;
}

// The header is 20 bytes: type in the upper half of the first byte, version 1 in the lower half,
// then 19 filler bytes. Type 4 gives 0x41. In uTP 4 is a syn, 2 a state and 0 a data packet.
std::string utp(int type, const std::string& payload = "")
{
    return bytes({type << 4 | 1}) + std::string(19, '\x01') + payload;
}

// A version-tagged QUIC datagram whose stream frame carries a client hello
// with an SNI tag (and a second tag before it).
std::string quic(const std::string& server_name)
{
    // 1 + 8 + 4 + 12 puts the packet number at byte 25.
    std::string d = bytes({0x0D}) + std::string(8, 'c') + "Q043" + std::string(12, 'h');   // P = 1: frame at 26
    d += bytes({0x00});                                                                  // packet number
    // With the two-byte data length added below, the frame header takes bytes 26 to 29, and the
    // CHLO message starts at byte 30.
    d += bytes({0xA0}) + bytes({1});                                                     // stream frame, id 1
    // The values of all tags lie back to back after the tag table: four bytes for VER, then the
    // name.
    const std::string values = "x1x1" + server_name;
    std::string chlo = "CHLO" + le16(2) + bytes({0, 0});
    // The table stores where each value ends, not how long it is. VER ends at 4, and a name of 15
    // bytes gives SNI the end 19, so its start is the end of the tag before. The explicit count of
    // 4 keeps the null that pads the tag.
    chlo += std::string("VER\0", 4) + le32(4);
    chlo += std::string("SNI\0", 4) + le32(uint32_t(values.size()));
    chlo += values;
    d += le16(uint32_t(chlo.size())) + chlo;
    return d;
}

// There is no finished field, because a UDP match may leave detection running, as
// later_datagrams_can_replace_the_id shows.
struct row {
    const char* name;
    std::vector<chunk> script;
    int id;
    const char* data;
    const char* host;
};

// Data and host are compared in every row, so a row without a match must also leave both empty.
void run_rows(const std::vector<row>& rows)
{
    for (const row& r : rows) {
        l7_udp_detector detector;
        const outcome o = play(detector, r.script);
        EXPECT_EQ(o.id, r.id) << r.name;
        EXPECT_EQ(o.data, r.data) << r.name;
        EXPECT_EQ(o.host, r.host) << r.name;
    }
}
}  // namespace

TEST(l7_udp, one_datagram_signatures)
{
    // An IPv6 header with the Teredo prefix 2001:0000 at byte 8, where the source address starts.
    // It has 12 + 29 = 41 bytes, one more than the header; the row cut to 40 expects no match.
    const std::string teredo = bytes({0x60, 0, 0, 0, 0, 8, 17, 64, 0x20, 0x01, 0, 0}) + std::string(29, '\0');
    // The same prefix at byte 1 + 23 = 24, the start of the destination address, again in 41
    // bytes.
    const std::string teredo_dst = bytes({0x60}) + std::string(23, '\0') + bytes({0x20, 0x01, 0, 0}) + std::string(13, '\0');
    // 80 bytes are a header with nothing after it, which agrees with the body length of 0 at byte
    // 74.
    std::string rpc = bytes({4, 0}) + std::string(78, '\0');
    rpc[74] = 0;
    std::string rpc_bad = rpc + "x";
    rpc_bad[74] = 2;   // says 2 bytes of body, 1 present
    // In the gnutella rows byte 6 is the fragment number and byte 7 the count: 2 of 3 and 0 of 0
    // pass, 4 of 3 does not. The dc rows show a minimum size, since "$SR anna" with 8 bytes is
    // refused. For edonkey the size counts as well as the opcode: E3 96 matches with 6 bytes but
    // not with 100.
    run_rows({
        {"ntp 2023", {{out, ntp(0x23, ntp_2023)}}, l7_ntp, "", ""},
        {"ntp 68 bytes", {{in, ntp(0x1C, ntp_2023, 68, 2)}}, l7_ntp, "", ""},
        {"ntp 1968", {{out, ntp(0x23, ntp_1968)}}, 0, "", ""},
        {"ntp all zero", {{out, ntp(0x23, 0)}}, 0, "", ""},
        {"ntp version 2", {{out, ntp(0x13, ntp_2023)}}, 0, "", ""},
        {"ntp stratum 16", {{out, ntp(0x23, ntp_2023, 48, 16)}}, 0, "", ""},
        {"ntp 49 bytes", {{out, ntp(0x23, ntp_2023, 49)}}, 0, "", ""},
        {"gnutella", {{out, "GND" + bytes({0, 0, 0, 0, 0})}}, l7_gnutella, "", ""},
        {"gnutella fragment 2 of 3", {{out, "GND" + bytes({0, 0, 0, 2, 3})}}, l7_gnutella, "", ""},
        {"gnutella fragment 4 of 3", {{out, "GND" + bytes({0, 0, 0, 4, 3})}}, 0, "", ""},
        {"gnutella lower case", {{out, "gnd" + bytes({0, 0, 0, 0, 0})}}, 0, "", ""},
        {"dc $SR", {{in, "$SR anna x"}}, l7_dc_cc, "", ""},
        {"dc $Search", {{in, "$Search x:1"}}, l7_dc_s, "", ""},
        {"dc $ping", {{in, "$ping 1.2.3.4"}}, l7_dc_cc, "", ""},
        {"dc $Up", {{in, "$UpX......"}}, l7_dc_s, "", ""},
        {"dc too short", {{in, "$SR anna"}}, 0, "", ""},
        {"kademlia", {{out, bytes({0xE4, 0x21})}}, l7_kademlia, "", ""},
        {"kademlia over C5", {{out, bytes({0xC5, 0x5A, 1})}}, l7_kademlia, "", ""},
        {"edonkey 6 bytes", {{out, bytes({0xE3, 0x96, 1, 2, 3, 4})}}, l7_e2k, "", ""},
        {"edonkey 100 bytes", {{out, bytes({0xE3, 0x96}) + std::string(98, 'e')}}, 0, "", ""},
        {"edonkey 400 bytes", {{out, bytes({0xD4, 0xA4}) + std::string(398, 'e')}}, l7_e2k, "", ""},
        {"edonkey C5 FE", {{out, bytes({0xC5, 0xFE, 1, 2, 3, 4})}}, l7_e2k, "", ""},
        {"edonkey E3 low opcode in A", {{out, bytes({0xE3, 0x10})}}, l7_kademlia, "", ""},
        {"rpc", {{out, rpc}}, l7_rpc, "", ""},
        {"rpc body past the end", {{out, rpc_bad}}, 0, "", ""},
        {"teredo source", {{in, teredo}}, l7_teredo, "", ""},
        {"teredo destination", {{in, teredo_dst}}, l7_teredo, "", ""},
        {"teredo 40 bytes", {{in, teredo.substr(0, 40)}}, 0, "", ""},
    });
}

TEST(l7_udp, later_datagrams_can_replace_the_id)
{
    const std::string teredo = bytes({0x60, 0, 0, 0, 0, 8, 17, 64, 0x20, 0x01, 0, 0}) + std::string(29, '\0');
    l7_udp_detector detector;
    outcome o = play(detector, {{out, ntp(0x23, ntp_2023)}});
    EXPECT_EQ(o.id, l7_ntp);
    // The id is already set, but detection stays open, which is what lets the next datagram
    // replace it.
    EXPECT_FALSE(o.finished);
    o = play(detector, {{in, teredo}});
    EXPECT_EQ(o.id, l7_teredo);
    // The call that replaces an earlier id answers true, just like a first match.
    EXPECT_TRUE(o.last_result);
}

TEST(l7_udp, detection_ends_when_every_step_has_finished)
{
    l7_udp_detector detector;
    // Short datagrams end every step but DNS, which waits for both directions.
    outcome o = play(detector, {{out, "zz"}, {in, "zz"}});
    // Both directions have been seen by now, but it takes one more datagram before the detector
    // reports its end.
    EXPECT_FALSE(o.finished);
    o = play(detector, {{in, "zz"}});
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(o.id, 0);
    // A finished detector answers false to further data.
    EXPECT_FALSE(detector.detect(out, reinterpret_cast<const uint8_t*>("zz"), 2));
}

TEST(l7_udp, utp_carries_the_bittorrent_handshake)
{
    const std::string handshake = "\x13" "BitTorrent protocol" + std::string(8, '\0');
    // The first datagram decides whether the flow can be uTP: one of 10 bytes, shorter than the
    // header, or one of the data type rules it out, even if a full handshake follows. The split
    // row sends 7 bytes of the handshake out and the other 21 in, so the payload is matched across
    // both directions.
    run_rows({
        {"syn, state, data", {{out, utp(4)}, {in, utp(2)}, {out, utp(0, handshake)}}, l7_torrent, "", ""},
        {"handshake split", {{out, utp(4)}, {in, utp(2)}, {out, utp(0, handshake.substr(0, 7))}, {in, utp(0, handshake.substr(7))}},
         l7_torrent, "", ""},
        {"short datagram first", {{out, "0123456789"}, {in, utp(2)}, {out, utp(0, handshake)}}, 0, "", ""},
        {"data type first", {{out, utp(0)}, {in, utp(2)}, {out, utp(0, handshake)}}, 0, "", ""},
    });
}

TEST(l7_udp, quic_with_its_server_name)
{
    const std::string sent = quic("www.example.org");
    // The direction of the client hello selects the _c or the _s id. Losing the last 3 bytes of
    // the name costs the name but not the match. Carriage return and line feed are escaped in
    // decimal as \013 and \010, so a name from the network cannot start a new line in the output.
    run_rows({
        {"sent client hello", {{out, sent}}, l7_quic_c, "www.example.org", "www.example.org"},
        {"received", {{in, sent}}, l7_quic_s, "www.example.org", "www.example.org"},
        {"cut inside the name", {{out, sent.substr(0, sent.size() - 3)}}, l7_quic_c, "", ""},
        {"name with a line end", {{out, quic("q.example\r\nforged")}}, l7_quic_c, "q.example\\013\\010forged",
         "q.example\\013\\010forged"},
        {"not Q and digits", {{out, bytes({0x0D}) + std::string(8, 'c') + "T043" + std::string(20, 'x')}}, 0, "", ""},
        {"flags without 0x08", {{out, bytes({0x05}) + std::string(8, 'c') + "Q043" + std::string(20, 'x')}}, 0, "", ""},
    });
    // Every prefix stays inside the datagram and gives QUIC from 13 bytes on.
    for (size_t n = 1; n <= sent.size(); ++n) {
        // A new step for each prefix, so nothing learned from a shorter one is carried over.
        l7_quic_step step;
        const bool matched = step.detect(out, reinterpret_cast<const uint8_t*>(sent.data()), uint32_t(n));
        // 13 bytes are the flags, the 8-byte connection id and "Q043", so the match needs nothing
        // behind the version.
        EXPECT_EQ(matched, n >= 13) << n;
        // The name is the last thing in the datagram, so only the full length can give it; a
        // shorter prefix must report none rather than a part.
        EXPECT_TRUE(step.host.empty() || step.host == "www.example.org") << n;
    }
}
