// pinger_forged_answers_test.cpp: the pinger's own echo requests leave
// through the port's analysis layer; echo replies from another address and
// ICMP errors quoting a request the pinger did not send (another
// destination, another source) move neither the hop addresses nor the
// maximum TTL, while the true answers do.
#include <gtest/gtest.h>

#include "driver/analyze/tests/analyze_fixture.h"
#include "driver/measure/tests/pinger_fixture.h"

namespace {

using pinger_test::bytes;

// A port chain whose pinger's pings leave through its analysis layer, as
// the chain's head hands them down.
struct answered_chain : pinger_test::pinger_chain {
    analyze_test::sink_layer bottom;

    answered_chain()
    {
        block.secondary_ip[0] = block.ip_addr;
        layer->link_to(&bottom);
        layer->connect(nullptr);
        pinger->max_ttl = pinger->boot_max_ttl = 24;
    }
    // The current pinger sends one ping, which leaves through the layer;
    // returns the request's IP packet.
    bytes ping()
    {
        port->sent.clear();
        port->built_marks.clear();
        pinger->current->ping();
        EXPECT_EQ(port->sent.size(), 1u);
        bytes frame = port->sent.at(0);
        analyze_test::fix_ipv4_checksum(frame);
        analyze_test::fix_transport_checksum(frame);
        cl::transfer_block* b = analyze_test::make_block(frame);
        b->pkt.ping_kind = port->built_marks.at(0);
        layer->send(b);
        return bytes(frame.begin() + 14, frame.end());
    }
    void receive(bytes frame)
    {
        analyze_test::fix_ipv4_checksum(frame);
        analyze_test::fix_transport_checksum(frame);
        layer->receive(analyze_test::make_block(frame));
    }
    size_t waiting() const
    {
        size_t n = 0;
        for (const auto& t : layer->pings)
            n += t.second.signatures.size();
        return n;
    }
};

// An echo reply carrying the request's identifier, sequence and payload.
bytes echo_reply(const bytes& request, std::initializer_list<uint8_t> from)
{
    bytes icmp(request.begin() + 20, request.end());
    icmp[0] = 0;
    icmp[2] = icmp[3] = 0;
    return packet_test::ethernet(0x0800, packet_test::ipv4(1, icmp, from, {192, 168, 1, 10}));
}

// A time-exceeded message from a router quoting the request (its IP header
// and echo header).
bytes time_exceeded(bytes quoted, std::initializer_list<uint8_t> from)
{
    bytes t = packet_test::icmp_header(11, 0, 0);
    quoted.resize(std::min<size_t>(quoted.size(), 28));
    packet_test::append(t, quoted);
    return packet_test::ethernet(0x0800, packet_test::ipv4(1, t, from, {192, 168, 1, 10}));
}

// The request's IPv4 header with another source or destination address.
bytes readdressed(bytes request, size_t at, std::initializer_list<uint8_t> address)
{
    std::copy(address.begin(), address.end(), request.begin() + long(at));
    return request;
}

}  // namespace

TEST(pinger_forged_answers, move_neither_the_hop_addresses_nor_the_maximum_ttl)
{
    answered_chain c;
    // The destination answers at TTL 4: nothing is pinged from there on.
    c.pinger->switch_pinger(&c.at(0, 4), true);
    c.receive(echo_reply(c.ping(), {8, 8, 8, 8}));
    ASSERT_EQ(c.pinger->max_ttl, 3);
    EXPECT_EQ(c.pinger_command("ping_hop_ips"), "8.8.8.8\n");
    EXPECT_EQ(c.waiting(), 0u);

    c.pinger->switch_pinger(&c.at(0, 3), true);
    c.trace.take();
    struct row {
        const char* what;
        bool echo;
        size_t readdress_at;   // 12 source, 16 destination; 0 unchanged
        std::initializer_list<uint8_t> address, from;
    };
    const row forged[] = {
        {"an echo reply from another address", true, 0, {}, {6, 6, 6, 6}},
        {"an echo reply from the router on the way", true, 0, {}, {10, 0, 0, 3}},
        {"a time exceeded quoting another destination", false, 16, {9, 9, 9, 9}, {10, 0, 0, 3}},
        {"a time exceeded quoting another source", false, 12, {192, 168, 1, 99}, {10, 0, 0, 3}},
    };
    for (const row& r : forged) {
        const size_t before = c.waiting();
        const bytes request = c.ping();
        ASSERT_EQ(c.waiting(), before + 1) << r.what;
        // A spray of them, with the identifier and the sequence numbers
        // the pinger uses next.
        for (int n = 0; n < 5; ++n) {
            bytes guessed = request;
            guessed[20 + 6] = uint8_t(guessed[20 + 6] + n);
            c.receive(r.echo ? echo_reply(guessed, r.from)
                             : time_exceeded(r.readdress_at ? readdressed(guessed, r.readdress_at, r.address) : guessed,
                                             r.from));
        }
        EXPECT_EQ(c.pinger->max_ttl, 3) << r.what;
        EXPECT_EQ(c.pinger->boot_max_ttl, 7) << r.what;
        EXPECT_EQ(c.pinger_command("ping_hop_ips"), "8.8.8.8\n") << r.what;
        EXPECT_EQ(c.at(0, 3).counters[ev_rcvd], 0u) << r.what;
        // The forged answers passed up as any ICMP does; the request still
        // waits for its own answer.
        EXPECT_EQ(c.waiting(), before + 1) << r.what;
    }
    EXPECT_EQ(c.trace.take().find("lowered max ping TTL"), std::string::npos);

    // The router's true answer quotes the request as it was sent.
    const bytes request = c.ping();
    const size_t before = c.waiting();
    c.receive(time_exceeded(request, {10, 0, 0, 3}));
    EXPECT_EQ(c.waiting(), before - 1);
    EXPECT_EQ(c.pinger_command("ping_hop_ips"), "8.8.8.8 10.0.0.3\n");
    EXPECT_EQ(c.at(0, 3).counters[ev_rcvd], 1u);
    EXPECT_EQ(c.pinger->max_ttl, 3);
}

TEST(pinger_forged_answers, of_udp_probes_quote_the_probe_as_it_was_sent)
{
    answered_chain c;
    c.pinger->switch_pinger(&c.at(2, 3), true);
    struct row {
        const char* what;
        size_t readdress_at;   // 12 source, 16 destination
        std::initializer_list<uint8_t> address;
    };
    const row forged[] = {
        {"a time exceeded quoting another source", 12, {192, 168, 1, 99}},
        {"a time exceeded quoting another destination", 16, {9, 9, 9, 9}},
    };
    for (const row& r : forged) {
        const bytes probe = c.ping();
        const size_t pending = c.pinger->udp_probes.size();
        ASSERT_GT(pending, 0u) << r.what;
        c.receive(time_exceeded(readdressed(probe, r.readdress_at, r.address), {10, 0, 0, 3}));
        EXPECT_EQ(c.pinger->udp_probes.size(), pending) << r.what;
        EXPECT_EQ(c.pinger->boot_max_ttl, 24) << r.what;
        EXPECT_EQ(c.pinger_command("ping_hop_ips"), "\n") << r.what;
        EXPECT_EQ(c.at(2, 3).counters[ev_rcvd], 0u) << r.what;
    }
    // The router's true answer.
    const bytes probe = c.ping();
    const size_t pending = c.pinger->udp_probes.size();
    c.receive(time_exceeded(probe, {10, 0, 0, 3}));
    EXPECT_EQ(c.pinger->udp_probes.size(), pending - 1);
    EXPECT_EQ(c.pinger_command("ping_hop_ips"), "10.0.0.3\n");
    EXPECT_EQ(c.pinger->boot_max_ttl, 6);
    EXPECT_EQ(c.at(2, 3).counters[ev_rcvd], 1u);
}
