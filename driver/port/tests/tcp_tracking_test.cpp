// tcp_tracking_test.cpp: TCP tracking through a LAN port of the started
// driver on the simulated adapter, read back with the port's "tcb -stat"
// listing: SACK blocks for data behind a hole, RSTs in and out of the
// window, and a sender that ignores the window this host grants.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "driver/port/port_chain.h"
#include "driver/port/tests/ports_fixture.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

// Options of both SYNs: MSS 1460, SACK permitted.
const packet_test::bytes syn_options{2, 4, 5, 0xB4, 4, 2, 1, 1};

// SACK option bytes (two NOPs in front) for one block.
packet_test::bytes sack_option(uint32_t left, uint32_t right)
{
    packet_test::bytes o{1, 1, 5, 10};
    for (uint32_t v : {left, right})
        for (int shift = 24; shift >= 0; shift -= 8)
            o.push_back(uint8_t(v >> shift));
    return o;
}

// The connections of this host (port 40000) to remote hosts 198.51.100.x
// (port 80), one for each case of a table.
class tcp_tracking : public ::testing::Test {
protected:
    tcp_tracking()
    {
        a = &d.add(ethernet());
        p = lan_port();
        EXPECT_TRUE(a->protocol_send({{outbound({8, 8, 8, 8})}}));   // builds the chain
        c = p->chain;
    }

    // This host's segment to remote host r, and r's segment to this host.
    void out(uint8_t r, uint32_t seq, uint32_t ack, uint8_t flags, uint32_t payload = 0,
             const packet_test::bytes& options = {})
    {
        const ndis::frame f = tcp_segment_frame(false, {198, 51, 100, r}, seq, ack, flags, options, payload);
        EXPECT_TRUE(a->protocol_send({{f}}));
    }
    void in(uint8_t r, uint32_t seq, uint32_t ack, uint8_t flags, uint32_t payload = 0,
            const packet_test::bytes& options = {})
    {
        const ndis::frame f = tcp_segment_frame(true, {198, 51, 100, r}, seq, ack, flags, options, payload);
        EXPECT_TRUE(a->wire_receive({{f}}));
    }
    // This host opens a connection to r: its ISN 1000, r's 5000, and a
    // window of 65535 bytes each way.
    void handshake(uint8_t r)
    {
        out(r, 1000, 0, tcp_syn, 0, syn_options);
        in(r, 5000, 1001, tcp_syn | tcp_ack, 0, syn_options);
        out(r, 1001, 5001, tcp_ack);
    }
    // The connection to r in "tcb -stat": its description and statistics.
    std::string listing(uint8_t r)
    {
        drain(c);
        const std::string all = run(*c, "tcb -stat");
        const std::string head = "tcp 198.51.100." + std::to_string(r) + ":80 to 192.168.1.10:40000\n";
        const size_t at = all.find(head);
        if (at == std::string::npos)
            return {};
        const size_t end = all.find("\ntcp ", at + head.size());
        return all.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }

    ports_driver d;
    ndis::sim_adapter* a = nullptr;
    ndis_client* p = nullptr;
    port_chain* c = nullptr;
};

// The line of a listing that starts with the text given after its leading
// blanks; empty when there is none.
std::string line_of(const std::string& text, std::string_view start)
{
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.substr(line.find_first_not_of(' ') == std::string::npos ? 0 : line.find_first_not_of(' '))
                .starts_with(start))
            return line;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return {};
}

// The word after name= in a listing ("state=open": "open").
std::string value_of(const std::string& text, std::string_view name)
{
    const std::string key = std::string(name) + "=";
    size_t at = text.find(key);
    while (at != std::string::npos && at != 0 && text[at - 1] != ' ' && text[at - 1] != '\n')
        at = text.find(key, at + 1);
    if (at == std::string::npos)
        return {};
    at += key.size();
    return text.substr(at, text.find_first_of(" \n", at) - at);
}

// The remote host loses the segment at 6001 before it reaches this port and
// sends 7001 and 8001 behind the hole; this host acknowledges 6001 with a
// SACK block. Blocks within what the remote host sent count as SACKed
// ranges; only one beyond it is invalid.
TEST_F(tcp_tracking, sack_blocks_for_data_behind_a_hole_are_valid)
{
    struct row {
        const char* what;
        uint32_t left, right;
        std::string sacked, invalid;   // the two lines of the listing
    };
    const row rows[] = {
        {"both segments behind the hole", 7001, 9001,
         "SACKed sequence ranges              1           0            2,000                0", ""},
        {"the first segment behind the hole", 7001, 8001,
         "SACKed sequence ranges              1           0            1,000                0", ""},
        {"beyond what the remote host sent", 8001, 10001, "",
         "Invalid SACK segments               1           0"},
    };
    uint8_t r = 10;
    for (const row& k : rows) {
        SCOPED_TRACE(k.what);
        ++r;
        handshake(r);
        in(r, 5001, 1001, tcp_ack, 1000);
        in(r, 7001, 1001, tcp_ack, 1000);
        in(r, 8001, 1001, tcp_ack, 1000);
        out(r, 1001, 6001, tcp_ack, 0, sack_option(k.left, k.right));
        const std::string l = listing(r);
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(line_of(l, "Segments with SACK"), "  Segments with SACK                  1           0");
        EXPECT_EQ(line_of(l, "SACKed sequence ranges"), k.sacked.empty() ? "" : "  " + k.sacked) << l;
        EXPECT_EQ(line_of(l, "Invalid SACK segments"), k.invalid.empty() ? "" : "  " + k.invalid) << l;
        EXPECT_EQ(value_of(l, "state"), "open");
    }
}

// RSTs of the remote host after it sent 5001..7001, of which this host
// acknowledged 5001..6001. This host takes one only at the sequence it
// expects next (RFC 5961): the end of what came in order, or what it
// acknowledged last; anywhere else in the window it answers with a
// challenge ACK and keeps the connection, so the record stays, counts the
// RST as invalid and follows the data that come after it. Its own RSTs end
// the connection.
TEST_F(tcp_tracking, only_a_rst_at_the_expected_sequence_ends_the_connection)
{
    struct row {
        const char* what;
        bool sent;        // by this host
        uint32_t seq;
        const char* state;
        const char* invalid_rst;   // the listing's line, or ""
    };
    const row rows[] = {
        {"in the window, beyond the expected sequence", false, 9001, "open",
         "  Invalid RST segments                0           1"},
        {"in the window, before the expected sequence", false, 6501, "open",
         "  Invalid RST segments                0           1"},
        {"out of the window", false, 5001 + 3000000, "open", "  Invalid RST segments                0           1"},
        {"at the end of what came in order", false, 7001, "reset", ""},
        {"at what this host acknowledged last", false, 6001, "reset", ""},
        {"sent by this host", true, 1001, "reset", ""},
    };
    uint8_t r = 20;
    for (const row& k : rows) {
        SCOPED_TRACE(k.what);
        ++r;
        handshake(r);
        in(r, 5001, 1001, tcp_ack, 1000);
        out(r, 1001, 6001, tcp_ack);
        in(r, 6001, 1001, tcp_ack, 1000);
        if (k.sent)
            out(r, k.seq, 7001, tcp_rst | tcp_ack);
        else
            in(r, k.seq, 1001, tcp_rst);
        // The download goes on.
        in(r, 7001, 1001, tcp_ack, 1000);
        const std::string l = listing(r);
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(value_of(l, "state"), k.state) << l;
        EXPECT_EQ(line_of(l, "Invalid RST segments"), k.invalid_rst) << l;
        if (std::string_view(k.state) == "open") {
            EXPECT_EQ(value_of(line_of(l, "rx: "), "seq"), "8001") << l;
            EXPECT_EQ(line_of(l, "Segments after reset"), "") << l;
        } else {
            EXPECT_EQ(value_of(line_of(l, "rx: "), "seq"), "7001") << l;
            EXPECT_NE(line_of(l, "Segments after reset"), "") << l;
        }
    }
}

// After a RST in the window that this host answered with a challenge ACK,
// the remote host's RST at the acknowledged sequence ends the connection.
TEST_F(tcp_tracking, a_rst_that_answers_the_challenge_ack_ends_the_connection)
{
    handshake(30);
    in(30, 5001, 1001, tcp_ack, 1000);
    out(30, 1001, 6001, tcp_ack);
    in(30, 20001, 1001, tcp_rst);
    EXPECT_EQ(value_of(listing(30), "state"), "open");
    out(30, 1001, 6001, tcp_ack);   // the challenge
    in(30, 6001, 0, tcp_rst);
    const std::string l = listing(30);
    EXPECT_EQ(value_of(l, "state"), "reset") << l;
    EXPECT_EQ(line_of(l, "Invalid RST segments"), "  Invalid RST segments                0           1") << l;
}

// This host grants 65535 bytes from 5001 (the window ends at 70536) and
// acknowledges nothing more; the remote host sends 1000-byte segments on to
// 100001 regardless, with or without losing the first one before this port
// (then the reorder queue fills and the stream skips the hole). The stream
// ends with the last segment that starts inside the window, 71001; once
// this host acknowledges it and opens the window, the next segment sent
// again goes on from there.
TEST_F(tcp_tracking, a_sender_that_ignores_the_window_moves_the_stream_no_further_than_it)
{
    struct row {
        const char* what;
        bool hole;
    };
    const row rows[] = {{"in order", false}, {"behind a lost segment", true}};
    uint8_t r = 40;
    for (const row& k : rows) {
        SCOPED_TRACE(k.what);
        ++r;
        handshake(r);
        for (uint32_t seq = k.hole ? 6001 : 5001; seq < 100001; seq += 1000)
            in(r, seq, 1001, tcp_ack, 1000);
        std::string l = listing(r);
        EXPECT_EQ(line_of(l, "rx: "), "rx: isn=5000  seq=71001 (66001)  acked=5001 (1)") << l;
        out(r, 1001, 71001, tcp_ack);
        in(r, 71001, 1001, tcp_ack, 1000);
        l = listing(r);
        EXPECT_EQ(line_of(l, "rx: "), "rx: isn=5000  seq=72001 (67001)  acked=71001 (66001)") << l;
        EXPECT_EQ(value_of(l, "state"), "open");
    }
}

}  // namespace
