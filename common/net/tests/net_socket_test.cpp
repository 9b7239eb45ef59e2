// net_socket_test.cpp: the library's socket on the loopback address: UDP
// both ways, addresses, options by family, failure traces with the socket's
// name, event selection, and the Winsock start and stop.
#include "common/net/net_socket.h"

#include <cstring>

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/net/tests/net_test_util.h"

namespace {

using net_test::trace_capture;

// Drives the socket class with system calls on loopback and compares results, error codes and
// trace texts with the Winsock ones. The fixture makes sure Winsock is started before a test body
// runs, and udp_pair supplies an unbound sender and a receiver bound to a free port. Where traces
// matter, a trace_capture on the error tracer collects what is reported while it lives, so it is
// created after the set-up whose messages should not count. The tests outside the fixture start
// Winsock themselves or need no start, and the last one stops it and starts it again for whatever
// runs later in the process.
const cl::dual_ip_adr loopback4 = cl::dual_ip_adr::from(cl::ip_adr{{127, 0, 0, 1}});
// The address ::1: the last of the 16 bytes is 1.
cl::dual_ip_adr loopback6()
{
    cl::dual_ip_adr a;
    a.b[15] = 1;
    return a;
}

struct net_socket_fixture : ::testing::Test {
    // A fatal failure here keeps the test body from running, so no test goes on without Winsock.
    void SetUp() override { ASSERT_TRUE(cl::winsock_init()); }
};

struct udp_pair {
    cl::net_socket a, b;
    uint16_t b_port = 0;
    // Binding to port 0 lets the system choose a free port, so parallel runs do not collide; the
    // chosen port is read back into b_port. False at the first step that fails.
    bool open()
    {
        if (!a.create(winsock::af_inet, winsock::sock_dgram, winsock::ipproto_udp) ||
            !b.create(winsock::af_inet, winsock::sock_dgram, winsock::ipproto_udp) ||
            !b.bind_v4(cl::ip_adr{{127, 0, 0, 1}}, 0))
            return false;
        cl::dual_ip_adr bound;
        // The order matters: the address and port are compared only after local_address has filled
        // them.
        return b.local_address(&bound, &b_port) && bound == loopback4 && b_port != 0;
    }
};

TEST_F(net_socket_fixture, udp_datagram_goes_both_ways_with_the_sender)
{
    udp_pair p;
    ASSERT_TRUE(p.open());
    // The sender was never bound; the system gives it a port at this first send.
    EXPECT_EQ(p.a.send_to("ping", 4, loopback4, p.b_port, 0), 4);
    EXPECT_EQ(p.a.last_error, 0);
    char buffer[16] = {};
    cl::dual_ip_adr sender;
    EXPECT_EQ(p.b.recv_from(buffer, sizeof buffer, sender, 0), 4);
    // Compared by length, since a datagram brings no terminating zero.
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(sender, loopback4);
    // The second round takes the IPv4 form of the send and the receive that reports no sender.
    EXPECT_EQ(p.a.send_to_v4("pong", 4, cl::ip_adr{{127, 0, 0, 1}}, p.b_port, 0), 4);
    EXPECT_EQ(p.b.recv(buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
}

TEST_F(net_socket_fixture, connect_sets_and_clears_its_flag)
{
    udp_pair p;
    ASSERT_TRUE(p.open());
    // On a UDP socket connect sends nothing and just fixes the peer, so it succeeds without an
    // answer from the other side.
    EXPECT_TRUE(p.a.connect(loopback4, p.b_port));
    EXPECT_TRUE(p.a.flags & cl::net_socket::flag_connected);
    trace_capture errors(&cl::error_tracer);
    EXPECT_FALSE(p.a.connect(loopback6(), p.b_port));   // an IPv6 address on an IPv4 socket
    // The flag was set by the connect above, so this shows that a failed connect takes it away
    // again.
    EXPECT_FALSE(p.a.flags & cl::net_socket::flag_connected);
    EXPECT_EQ(p.a.last_error, winsock::wsaeafnosupport);
    // A failed connect reports through last_error and writes no trace.
    EXPECT_TRUE(errors.text.empty());
    p.a.close();
    EXPECT_EQ(p.a.handle, winsock::invalid_socket);
}

TEST_F(net_socket_fixture, ipv6_udp_on_loopback)
{
    cl::net_socket a, b;
    ASSERT_TRUE(a.create(winsock::af_inet6, winsock::sock_dgram, winsock::ipproto_udp));
    ASSERT_TRUE(b.create(winsock::af_inet6, winsock::sock_dgram, winsock::ipproto_udp));
    EXPECT_TRUE(a.flags & cl::net_socket::flag_ipv6);
    // A host may allow IPv6 sockets and still have no ::1 address, so a failed bind skips the test
    // instead of failing it.
    if (!b.bind_v6(cl::ipv6_adr::from_groups({0, 0, 0, 0, 0, 0, 0, 1}), 0))
        GTEST_SKIP() << "no IPv6 loopback here";
    cl::dual_ip_adr bound;
    uint16_t port = 0;
    ASSERT_TRUE(b.local_address(&bound, &port));
    EXPECT_EQ(bound, loopback6());
    EXPECT_EQ(a.send_to("six", 3, loopback6(), port, 0), 3);
    char buffer[8];
    cl::dual_ip_adr sender;
    EXPECT_EQ(b.recv_from(buffer, sizeof buffer, sender, 0), 3);
    EXPECT_EQ(sender, loopback6());
    EXPECT_TRUE(a.set_ttl(5));                           // IPv6 unicast hops
    EXPECT_TRUE(a.set_multicast(loopback6(), 2));        // hops, then the interface of ::1
    EXPECT_TRUE(a.set_multicast(loopback6(), -1));
}

TEST_F(net_socket_fixture, failures_are_traced_with_the_name_and_the_error_text)
{
    // The action must fail on an open IPv4 UDP socket, and the line is the whole trace expected
    // from it.
    struct row {
        const char* name;
        std::function<bool(cl::net_socket&)> act;
        std::string line;
    };
    const row rows[] = {
        {"probe", [](cl::net_socket& s) { return s.bind_v4(cl::ip_adr{{192, 0, 2, 1}}, 0); },
         "probe: bind to 192.0.2.1 failed: Error 10049: The address is not available here."},
        {"", [](cl::net_socket& s) { return s.set_header_included(true); },
         "setsockopt IP_HDRINCL failed: Error 10042: The socket option or its level is not known."},
        {"udp", [](cl::net_socket& s) { return s.create(99, winsock::sock_dgram, 0); },
         "udp: create failed: Error 10047: The address does not fit the socket's protocol."},
    };
    for (const row& r : rows) {
        cl::net_socket s;
        s.name = r.name;
        // Opened before the capture starts, so the text holds the action's trace alone.
        ASSERT_TRUE(s.create(winsock::af_inet, winsock::sock_dgram, winsock::ipproto_udp));
        trace_capture errors(&cl::error_tracer);
        EXPECT_FALSE(r.act(s)) << r.line;
        // Compared in full, so a second message or a missing prefix would fail the row.
        EXPECT_EQ(errors.text, r.line);
        EXPECT_NE(s.last_error, 0);
    }
}

TEST_F(net_socket_fixture, options_of_an_open_udp_socket)
{
    udp_pair p;
    ASSERT_TRUE(p.open());
    trace_capture errors(&cl::error_tracer);
    EXPECT_TRUE(p.a.set_broadcast(true));
    EXPECT_TRUE(p.a.set_dont_fragment(true));
    EXPECT_TRUE(p.a.set_ttl(1));
    // Hops -1 sets only the interface: the hop limit stays as it was.
    auto multicast_ttl = [&p] {
        // Asks the system directly, so the check does not depend on the class that set the value.
        int ttl = 0;
        socklen_t length = sizeof ttl;
        ::getsockopt(int(p.a.handle), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &length);
        return ttl;
    };
    // Read before the first change, because the next call has to leave this value alone.
    const int default_ttl = multicast_ttl();
    EXPECT_TRUE(p.a.set_multicast(loopback4, -1));
    EXPECT_EQ(multicast_ttl(), default_ttl);
    EXPECT_TRUE(p.a.set_multicast(loopback4, 4));
    EXPECT_EQ(multicast_ttl(), 4);
    EXPECT_TRUE(p.a.set_multicast(loopback4, -1));
    // Still 4 from the call before: -1 neither changes the hop limit nor puts the default back.
    EXPECT_EQ(multicast_ttl(), 4);
    EXPECT_EQ(p.a.last_error, 0);
    EXPECT_TRUE(errors.text.empty()) << errors.text;
}

TEST_F(net_socket_fixture, ipv6_socket_skips_dont_fragment_and_names_ipv4_options_in_traces)
{
    cl::net_socket s;
    ASSERT_TRUE(s.create(winsock::af_inet6, winsock::sock_dgram, winsock::ipproto_udp));
    s.close();   // any system call would fail now
    trace_capture errors(&cl::error_tracer);
    // A marker value: if it is still 7 after the call, set_dont_fragment returned true without
    // touching the error.
    s.last_error = 7;
    EXPECT_TRUE(s.set_dont_fragment(true));
    EXPECT_EQ(s.last_error, 7);
    EXPECT_TRUE(errors.text.empty());
    // The handle is closed, so the option fails with 10038; the trace says IP_TTL although the
    // socket was made for IPv6.
    EXPECT_FALSE(s.set_ttl(3));
    EXPECT_EQ(errors.text, "setsockopt IP_TTL failed: Error 10038: The handle is not a socket.");
    // Emptied so that the next check sees the next message alone.
    errors.text.clear();
    EXPECT_FALSE(s.set_header_included(false));
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the text.
    EXPECT_EQ(errors.text.rfind("setsockopt IP_HDRINCL failed: Error 10038", 0), 0u);
}

TEST_F(net_socket_fixture, raw_icmp_socket_takes_the_header_option)
{
    cl::net_socket s;
    trace_capture errors(&cl::error_tracer);
    // Raw sockets usually need administrator rights, so a refusal skips the test.
    if (!s.create(winsock::af_inet, winsock::sock_raw, winsock::ipproto_icmp))
        GTEST_SKIP() << "raw sockets need a privilege this run lacks";
    EXPECT_TRUE(s.set_header_included(true));
    EXPECT_TRUE(s.set_ttl(1));
    cl::net_socket v6;
    // IPv6 raw sockets are tried separately; the IPv4 checks above stand without them.
    if (v6.create(winsock::af_inet6, winsock::sock_raw, winsock::ipproto_icmpv6)) {
        EXPECT_TRUE(v6.set_ttl(1));   // IPv6 unicast hops
        EXPECT_TRUE(v6.set_dont_fragment(true));
    }
    EXPECT_TRUE(errors.text.empty()) << errors.text;
}

TEST_F(net_socket_fixture, send_failure_is_traced_only_when_asked)
{
    udp_pair p;
    ASSERT_TRUE(p.open());
    winsock::sockaddr_storage target;
    cl::make_sockaddr(target, loopback6(), 9);   // IPv6 target for an IPv4 socket
    trace_capture errors(&cl::error_tracer);
    // With flags 0 the failure shows in the result and last_error but leaves no trace; the same
    // send with trace_send_failure below writes one.
    EXPECT_EQ(p.a.send_to_sockaddr("x", 1, target, 0), -1);
    EXPECT_EQ(p.a.last_error, winsock::wsaeafnosupport);
    EXPECT_TRUE(errors.text.empty());
    EXPECT_EQ(p.a.send_to_sockaddr("x", 1, target, cl::net_socket::trace_send_failure), -1);
    EXPECT_EQ(errors.text, "sendto failed: Error 10047: The address does not fit the socket's protocol.");
}

TEST_F(net_socket_fixture, event_selection_signals_arrivals_once_per_read)
{
    udp_pair p;
    ASSERT_TRUE(p.open());
    cl::event ev;
    // Selecting events also makes the socket non-blocking, which the receive on the empty queue
    // below relies on.
    ASSERT_TRUE(p.b.event_select(ev, winsock::fd_read));
    char buffer[8];
    EXPECT_EQ(p.b.recv(buffer, sizeof buffer, 0), -1);   // non-blocking now
    EXPECT_EQ(p.b.last_error, winsock::wsaewouldblock);
    ASSERT_EQ(p.a.send_to("1", 1, loopback4, p.b_port, 0), 1);
    // Bounded to 10 seconds, so a lost event fails the test instead of hanging it.
    ASSERT_TRUE(ev.wait_ms(10000));
    winsock::network_events events;
    // Fetches the recorded events and resets the event object in one step.
    ASSERT_EQ(winsock::wsa_enum_network_events(p.b.handle, ev.handle(), &events), 0);
    EXPECT_EQ(events.events, winsock::fd_read);
    // The datagram is still unread, yet the event stays quiet: a new signal needs a receive first.
    EXPECT_FALSE(ev.is_signalled());
    EXPECT_EQ(p.b.recv(buffer, sizeof buffer, 0), 1);   // re-enables the event
    ASSERT_EQ(p.a.send_to("2", 1, loopback4, p.b_port, 0), 1);
    EXPECT_TRUE(ev.wait_ms(10000));
    EXPECT_EQ(p.b.recv(buffer, sizeof buffer, 0), 1);
    // Shows that the second datagram was read, not the first one again.
    EXPECT_EQ(buffer[0], '2');
}

TEST(net_socket, log_prefix_and_sockaddr_layout)
{
    cl::net_socket s;
    EXPECT_EQ(s.log_prefix(), "");
    EXPECT_EQ(s.handle, winsock::invalid_socket);
    EXPECT_EQ(s.flags, 0);
    s.name = "lan peer";
    EXPECT_EQ(s.log_prefix(), "lan peer: ");

    winsock::sockaddr_storage a;
    // Filled with 0xAA so that a byte make_sockaddr leaves unwritten shows up in the zero checks
    // below.
    std::memset(&a, 0xAA, sizeof a);
    cl::make_sockaddr(a, cl::dual_ip_adr::from(cl::ip_adr{{10, 1, 2, 3}}), 0x1234);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&a);
    EXPECT_EQ(a.family, winsock::af_inet);
    // The port is stored high byte first: 0x1234 gives 0x12, then 0x34.
    EXPECT_EQ(bytes[2], 0x12);
    EXPECT_EQ(bytes[3], 0x34);
    EXPECT_EQ(std::vector<uint8_t>(bytes + 4, bytes + 8), (std::vector<uint8_t>{10, 1, 2, 3}));
    // Family, port and IPv4 address take 2 + 2 + 4 = 8 bytes; the rest of the storage must be
    // zero.
    for (size_t i = 8; i < sizeof a; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    // Reuses the storage, so leftovers of the IPv4 address would be noticed. Port 80 is stored as
    // 0, 80.
    cl::make_sockaddr(a, loopback6(), 80);
    EXPECT_EQ(a.family, winsock::af_inet6);
    EXPECT_EQ(bytes[3], 80);
    // The IPv6 address starts at byte 8, after family, port and flow information, so its last byte
    // is at 23.
    EXPECT_EQ(bytes[8 + 15], 1);
    // The IPv6 form is 28 bytes long: 2 + 2 + 4 + 16, and 4 for the scope.
    for (size_t i = 28; i < sizeof a; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
}

TEST(net_socket, adapter_index_of_local_addresses)
{
    ASSERT_TRUE(cl::winsock_init());
    // The expected index is asked from the system, since its number is not fixed.
    EXPECT_EQ(cl::adapter_index_of_address(loopback4), if_nametoindex("lo"));
    // An address that no adapter holds gives 0, which is not a valid interface index.
    EXPECT_EQ(cl::adapter_index_of_address(cl::dual_ip_adr::from(cl::ip_adr{{192, 0, 2, 55}})), 0u);
    // Builds 2001:db8::9, from the IPv6 range reserved for documentation.
    cl::dual_ip_adr nowhere;
    nowhere.b[0] = 0x20;
    nowhere.b[1] = 0x01;
    nowhere.b[2] = 0x0d;
    nowhere.b[3] = 0xb8;
    nowhere.b[15] = 9;
    EXPECT_EQ(cl::adapter_index_of_address(nowhere), 0u);
}

TEST(winsock_holder, start_and_stop_once_each)
{
    EXPECT_TRUE(cl::winsock_init());
    EXPECT_TRUE(cl::winsock_init());   // already started: nothing more
    EXPECT_TRUE(cl::winsock_cleanup());
    EXPECT_TRUE(cl::winsock_cleanup());   // no longer started: nothing to do
    cl::net_socket s;
    trace_capture errors(&cl::error_tracer);
    // Without a start-up no socket opens, as the platform says.
    if (winsock::wsa_cleanup() != 0) {
        // Reached only if a further stop was refused, which means that no start is left open;
        // otherwise sockets could still be created.
        EXPECT_FALSE(s.create(winsock::af_inet, winsock::sock_dgram, 0));
        EXPECT_EQ(s.last_error, winsock::wsanotinitialised);
    }
    { cl::winsock_holder holder; }
    // Leaves Winsock started for tests that run after this one in the same process.
    EXPECT_TRUE(cl::winsock_init());
}

}  // namespace
