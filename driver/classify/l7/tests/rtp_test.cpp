// rtp_test.cpp: RTP recognition with sequence tracking (probation, wraps,
// restarts, duplicates), RTCP compounds, goodbyes and the traces.
#include "driver/classify/l7/rtp.h"

#include <gtest/gtest.h>

#include <string>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/classify/l7/tests/l7_script.h"

using namespace l7_test;

namespace {
// Small builders make RTP and RTCP packets that are fed to a source table, and the tests then read
// the per-source records it keeps under the ssrc. RTP and RTCP share these records: a report makes
// a source known, which lets its RTP packets pass the strict check and skip probation, and a
// goodbye removes it. Because of this the order of calls within a test matters, and the
// table-driven tests use a new table for each row. The last tests attach a text sink and compare
// the exact trace lines.
std::string rtp(uint32_t ssrc, uint32_t seq, uint32_t timestamp = 1000, size_t payload = 20, int first = 0x80)
{
    return bytes({first, 96}) + be16(seq) + be32(timestamp) + be32(ssrc) + std::string(payload, 'p');
}

// A report of type 200 or 201 with no report blocks.
std::string report(int type, uint32_t ssrc)
{
    // A sender report carries 20 more bytes after the ssrc. The length field counts 32-bit words
    // without the 4-byte header, so it is 6 for type 200 and 1 for type 201.
    const std::string body = type == 200 ? be32(ssrc) + std::string(20, '\0') : be32(ssrc);
    return bytes({0x80, type}) + be16(uint32_t(body.size() / 4)) + body;
}

std::string bye(std::initializer_list<uint32_t> ssrcs)
{
    std::string body;
    for (uint32_t s : ssrcs)
        body += be32(s);
    // The low five bits of the first byte hold the number of sources, at most 31. bye({6, 5})
    // starts with 0x82 and has length 2.
    return bytes({0x80 | int(ssrcs.size()), 203}) + be16(uint32_t(body.size() / 4)) + body;
}

std::string sdes(uint32_t ssrc, const std::string& cname)
{
    std::string chunk = be32(ssrc) + bytes({1, int(cname.size())}) + cname + bytes({0});
    // RTCP lengths count whole words, so the chunk is filled with zeros to a multiple of 4: 17
    // bytes would become 20. With "anna@host" it is 4 + 2 + 9 + 1 = 16 and needs no filling.
    chunk.resize((chunk.size() + 3) & ~size_t(3), '\0');
    return bytes({0x81, 202}) + be16(uint32_t(chunk.size() / 4)) + chunk;
}

bool check(rtp_source_table& t, const std::string& p, bool strict, uint32_t time = 10)
{
    return t.rtp_check(reinterpret_cast<const uint8_t*>(p.data()), uint32_t(p.size()), time, strict);
}

bool parse(rtp_source_table& t, const std::string& p, uint32_t time = 10)
{
    return t.rtcp_parse(reinterpret_cast<const uint8_t*>(p.data()), uint32_t(p.size()), time);
}
}  // namespace

TEST(rtp, new_source_probation_without_strict_check)
{
    rtp_source_table t;
    // The first packet of an unknown source is accepted, the second is refused while the source is
    // on probation, and from the third on packets are accepted and counted.
    const bool expected[] = {true, false, true, true};
    const uint64_t received[] = {0, 0, 1, 2};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(check(t, rtp(7, 100 + i), false, 50 + i), expected[i]) << i;
        EXPECT_EQ(t.sources.at(7).received, received[i]) << i;
    }
    const rtp_source& s = t.sources.at(7);
    // Only the two counted packets add bytes, each 12 of header and 20 of payload.
    EXPECT_EQ(s.bytes, 2 * 32u);
    // The times show a different rule from the counters: the first packet already sets first_time,
    // although it is not counted.
    EXPECT_EQ(s.first_time, 50u);
    EXPECT_EQ(s.last_time, 53u);
    EXPECT_EQ(s.last_rtp_time, 53u);
    EXPECT_EQ(s.last_rtp_timestamp, 1000u);
}

TEST(rtp, sequence_wrap_adds_65536_to_cycles)
{
    rtp_source_table t;
    for (uint32_t seq : {65533u, 65534u, 65535u, 0u, 1u})
        check(t, rtp(9, seq), false);
    const rtp_source& s = t.sources.at(9);
    // The wrap from 65535 to 0 counts as going forward, so the extended sequence number is 65536 +
    // 1 = 65537.
    EXPECT_EQ(s.cycles, 65536);
    EXPECT_EQ(s.max_seq, 1u);
    // Five packets, less the first two that set the source up.
    EXPECT_EQ(s.received, 3u);
}

TEST(rtp, jumps_restarts_and_duplicates)
{
    rtp_source_table t;
    for (uint32_t seq : {10u, 11u, 12u})
        check(t, rtp(3, seq), false);
    EXPECT_TRUE(check(t, rtp(3, 12), false));      // a duplicate counts, sequence unchanged
    EXPECT_EQ(t.sources.at(3).max_seq, 12u);
    // Packet 12 was the first to be counted and its duplicate is the second.
    EXPECT_EQ(t.sources.at(3).received, 2u);
    EXPECT_FALSE(check(t, rtp(3, 20000), false));  // a jump: wait for confirmation
    // The table remembers the number that would follow the jump. Only a packet with exactly that
    // number confirms it, so a single stray packet does not move the sequence.
    EXPECT_EQ(t.sources.at(3).bad_seq, 20001u);
    EXPECT_TRUE(check(t, rtp(3, 20001), false));   // confirmed: the other side restarted
    const rtp_source& s = t.sources.at(3);
    EXPECT_EQ(s.base_seq, 20001u);
    EXPECT_EQ(s.max_seq, 20001u);
    // The restart clears the old count, and the confirming packet is the first of the new one.
    EXPECT_EQ(s.received, 1u);
    // 65537 is above any 16-bit sequence number, so no packet can match it: no jump is waiting for
    // confirmation.
    EXPECT_EQ(s.bad_seq, 65537u);
}

TEST(rtp, strict_check_needs_a_known_source)
{
    rtp_source_table t;
    EXPECT_FALSE(check(t, rtp(0xABCD, 1), true));
    // A refused packet must not leave a record, or the next strict check would find the source
    // known.
    EXPECT_TRUE(t.sources.empty());
    EXPECT_TRUE(parse(t, report(201, 0xABCD), 5));
    EXPECT_TRUE(t.sources.at(0xABCD).rtcp_seen);
    EXPECT_EQ(t.sources.at(0xABCD).rtcp_packets, 1u);
    // The whole report is counted, 4 bytes of header and 4 of ssrc.
    EXPECT_EQ(t.sources.at(0xABCD).rtcp_bytes, 8u);
    // Known from RTCP: no probation; the first packet sets up, the next count.
    EXPECT_TRUE(check(t, rtp(0xABCD, 500), true, 6));
    EXPECT_TRUE(check(t, rtp(0xABCD, 501), true, 7));
    EXPECT_EQ(t.sources.at(0xABCD).received, 1u);
    // The source dates from the report at time 5, not from its first RTP packet at time 6.
    EXPECT_EQ(t.sources.at(0xABCD).first_time, 5u);
}

TEST(rtp, header_checks)
{
    struct row {
        const char* name;
        std::string payload;
        bool rtp;
    };
    // 20 bytes with padding: the padding length must be below 20 - 12.
    std::string padded = rtp(1, 1, 0, 8, 0xA0);
    // Padding of 7 leaves one byte of payload, while the 8 used below would leave none.
    padded.back() = char(7);
    std::string bad_padding = rtp(1, 1, 0, 8, 0xA0);
    bad_padding.back() = char(8);
    // Header, extension header and one word make 12 + 4 + 4 = 20 bytes, so the extension may end
    // exactly at the end of the packet. The short variant claims two words with only one present.
    const std::string ext_ok = rtp(1, 1, 0, 0, 0x90) + be16(0xBEDE) + be16(1) + std::string(4, 'e');
    const std::string ext_short = rtp(1, 1, 0, 0, 0x90) + be16(0xBEDE) + be16(2) + std::string(4, 'e');
    // Two CSRCs take 8 bytes, so a body of 9 leaves one byte of payload and a body of 8 leaves
    // nothing. Values 200 and 201 in the second byte are RTCP report types and are refused as RTP.
    const row rows[] = {
        {"plain", rtp(1, 1), true},
        {"11 bytes", rtp(1, 1, 0, 0).substr(0, 11), false},
        {"version 1", rtp(1, 1, 0, 20, 0x40), false},
        {"byte 1 is 200", bytes({0x80, 200}) + std::string(30, '\0'), false},
        {"byte 1 is 201", bytes({0x80, 201}) + std::string(30, '\0'), false},
        {"padding that fits", padded, true},
        {"padding too long", bad_padding, false},
        {"two CSRCs", rtp(1, 1, 0, 9, 0x82), true},
        {"CSRCs fill it", rtp(1, 1, 0, 8, 0x82), false},
        {"extension that fits", ext_ok, true},
        {"extension past the end", ext_short, false},
    };
    for (const row& r : rows) {
        // In a new table without the strict check the first packet of a source is accepted, so the
        // answer depends on the header alone.
        rtp_source_table t;
        EXPECT_EQ(check(t, r.payload, false), r.rtp) << r.name;
    }
}

TEST(rtp, rtcp_compounds)
{
    struct row {
        const char* name;
        std::string payload;
        bool rtcp;
    };
    // A compound has to begin with a report, which is why a leading goodbye fails. A report of
    // length 0 fails in first place but passes after a valid one. The short goodbye claims two
    // sources in its first byte and has room for one.
    const row rows[] = {
        {"receiver report", report(201, 1), true},
        {"sender report and sdes", report(200, 1) + sdes(1, "anna@host"), true},
        {"goodbye first", bye({1}) + report(201, 1), false},
        {"empty", "", false},
        {"not a multiple of 4", report(201, 1) + "x", false},
        {"length past the end", report(201, 1).substr(0, 4) + be32(1) + std::string(4, '\0') + bytes({0x80, 202, 0, 9}), false},
        {"report with length 0", bytes({0x80, 201, 0, 0}), false},
        {"short goodbye", report(201, 1) + bytes({0x82, 203, 0, 1}) + be32(1), false},
        {"version 1", bytes({0x40, 201, 0, 1}) + be32(1), false},
        {"bare report after the first", report(201, 1) + bytes({0x80, 200, 0, 0}), true},
    };
    for (const row& r : rows) {
        rtp_source_table t;
        EXPECT_EQ(parse(t, r.payload), r.rtcp) << r.name;
    }
}

TEST(rtp, goodbye_of_the_reporting_source_removes_it)
{
    rtp_source_table t;
    parse(t, report(201, 5));
    // The strict check passes because the report above made source 5 known.
    for (uint32_t seq : {1u, 2u, 3u})
        check(t, rtp(5, seq), true);
    check(t, rtp(6, 1), false);
    // The reporter is the second entry of the goodbye, so the whole list has to be searched for
    // it.
    EXPECT_TRUE(parse(t, report(201, 5) + bye({6, 5})));
    EXPECT_EQ(t.sources.count(5), 0u);
    EXPECT_EQ(t.sources.count(6), 0u);
    // A goodbye for another source only: the reporter is counted.
    check(t, rtp(6, 1), false);
    EXPECT_TRUE(parse(t, report(201, 5) + bye({6})));
    EXPECT_EQ(t.sources.count(6), 0u);
    // The count is 1 and not 2 because the earlier goodbye deleted the record, and this report
    // created a new one.
    EXPECT_EQ(t.sources.at(5).rtcp_packets, 1u);
}

TEST(rtp, traces_while_on)
{
    std::string text;
    cl::string_trace sink(&text);
    // This local name hides the direction constant out from l7_script.h within the test.
    cl::tracer out;
    cl::tracer_add(&out, &sink);
    rtp_source_table t;
    t.out = &out;
    // Besides showing the silence, this creates source 11, which the goodbye below needs in order
    // to have something to delete.
    check(t, rtp(0x11, 1), false);   // quiet: trace is off
    t.trace = true;
    parse(t, report(200, 0xab12) + sdes(0xab12, "anna@host") + bye({0x11}));
    check(t, rtp(0x22, 1), false);
    cl::tracer_remove(&out, &sink);
    // Source ab12 is announced only after the lines for the goodbye, so the reporter is entered
    // once the whole compound has been read. The ssrc is printed in hex without leading zeros.
    EXPECT_EQ(text, "RTP: SR, ssrc=ab12, RC=0\n"
                    "RTP: SDES, ssrc=ab12, SC=1\n"
                    "RTP:   Chunk: ab12\n"
                    "RTP:      Item CNAME (9) [anna@host]\n"
                    "RTP: BYE, source deleted: 11\n"
                    "RTP: New source found: ab12\n"
                    "RTP: New source found: 22\n");
}

TEST(rtp, sdes_print_stays_inside_its_body)
{
    std::string text;
    cl::string_trace sink(&text);
    cl::tracer out;
    cl::tracer_add(&out, &sink);
    rtp_source_table t;
    t.out = &out;
    const std::string body = be32(1) + bytes({2, 4}) + "name" + bytes({9, 40}) + "xx";   // second item too long
    // The count of 3 promises more chunks than the 14 bytes hold, and the second item claims 40
    // bytes with 2 left. Printing must stop there without a line for that item. The trace flag is
    // not set, so a direct call prints without it.
    t.sdes_print(reinterpret_cast<const uint8_t*>(body.data()), uint32_t(body.size()), 3);
    // Item type 12 has no name to print and appears as its number.
    const std::string other = be32(2) + bytes({12, 1}) + "z" + bytes({0});
    t.sdes_print(reinterpret_cast<const uint8_t*>(other.data()), uint32_t(other.size()), 1);
    cl::tracer_remove(&out, &sink);
    EXPECT_EQ(text, "RTP:   Chunk: 1\nRTP:      Item NAME (4) [name]\nRTP:   Chunk: 2\nRTP:      Item #12 (1) [z]\n");
}
