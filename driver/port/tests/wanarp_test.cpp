// wanarp_test.cpp: WAN-ARP notifications complete the WAN port of their
// link (name, interface index, MACs, shaping state), drop stale ports of the
// interface, and leave foreign or damaged echo requests alone; the name ends
// where the checksum begins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/common/packet_entry_info.h"
#include "driver/ndis/port_side.h"
#include "driver/port/tests/ports_fixture.h"
#include "driver/analyze/port_calls.h"
#include "driver/port/wanarp_format.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

const uint8_t link_mac[6] = {0x20, 0x41, 0x53, 0x59, 0x4E, 0x00};
const uint8_t own_link_mac[6] = {0x02, 0x50, 0x4B, 0x56, 0x4C, 0x02};

struct sent {
    std::vector<uint8_t> link;   // destination and source MAC
    std::vector<uint8_t> icmp;
    uint8_t hop_limit = 1;
    bool v6 = false;
};

sent notification(uint32_t ifindex, std::u16string_view name, uint32_t units, uint16_t sequence = 0x8000,
                   bool v6 = false, const uint8_t* to = link_mac)
{
    sent s;
    s.link.assign(to, to + 6);
    s.link.insert(s.link.end(), own_link_mac, own_link_mac + 6);
    s.icmp = wanarp::build(ifindex, name, units, v6, sequence);
    s.v6 = v6;
    return s;
}

bool parse(const sent& s)
{
    return wanarp_packet_parse({s.link.data(), s.icmp.data(), uint32_t(s.icmp.size()), s.hop_limit, s.v6});
}

cl::eth_adr eth(const uint8_t* m)
{
    cl::eth_adr a;
    std::copy(m, m + 6, a.b.begin());
    return a;
}

ndis_client* wan_port(const uint8_t* mac)
{
    return static_cast<ndis_client*>(wan_client_for_mac(nullptr, mac, nullptr));
}

std::vector<ndis_client*> ports_now()
{
    cl::mutex_auto g(&port_table.lock);
    return port_table.ports;
}

bool in_table(ndis_client* p)
{
    const std::vector<ndis_client*> ports = ports_now();
    return std::find(ports.begin(), ports.end(), p) != ports.end();
}

// Sets the checksum again after a test changed the message.
void reseal(std::vector<uint8_t>& m)
{
    const uint32_t sum = wanarp::checksum(m.data(), uint32_t(m.size()));
    for (int i = 0; i < 4; ++i)
        m[m.size() - 4 + size_t(i)] = uint8_t(sum >> (24 - 8 * i));
}

}  // namespace

TEST(wanarp, foreign_and_damaged_echo_requests_are_not_notifications)
{
    ports_driver d;
    ndis_client* p = wan_port(link_mac);
    struct row {
        const char* name;
        sent packet;
        const char* trace;   // empty: nothing traced
    };
    std::vector<row> rows;
    {
        sent s = notification(7, u"", 0);
        s.icmp.resize(21);   // 21 bytes: never a notification
        rows.push_back({"21 bytes", s, ""});
    }
    {
        sent s = notification(7, u"Dial-up", 8);
        s.icmp[8] ^= 1;   // first marker word
        reseal(s.icmp);
        rows.push_back({"marker 1", s, ""});
    }
    {
        sent s = notification(7, u"Dial-up", 8);
        s.icmp[15] ^= 0x80;   // second marker word
        reseal(s.icmp);
        rows.push_back({"marker 2", s, ""});
    }
    {
        sent s = notification(7, u"Dial-up", 8);
        s.icmp[20] ^= 1;   // a name byte changed after sealing
        rows.push_back({"checksum", s, "wanarp: crc mismatch\n"});
    }
    {
        sent s = notification(7, u"Dial-up", 8);
        s.icmp.back() ^= 1;
        rows.push_back({"checksum byte", s, "wanarp: crc mismatch\n"});
    }
    {
        sent s = notification(7, u"Dial-up", 8);
        s.hop_limit = 2;
        rows.push_back({"hop limit 2", s, "wanarp: ttl = 2\n"});
    }
    {
        sent s = notification(7, u"Dial-up", 8, 0x8002);
        rows.push_back({"sequence 0x8002", s,
                        "received wanarp v4: len=40 word[6]=0x8002 ifindex=0x7 router_mac=20:41:53:59:4e:00 "
                        "name='Dial-up'\n"});
    }
    for (const row& r : rows) {
        d.trace.take();
        EXPECT_FALSE(parse(r.packet)) << r.name;
        const std::string t = d.trace.take();
        if (*r.trace) {
            EXPECT_NE(t.find(r.trace), std::string::npos) << r.name << ": " << t;
        } else {
            EXPECT_EQ(t.find("wanarp"), std::string::npos) << r.name << ": " << t;
        }
        EXPECT_EQ(t.find("WAN v4 connection"), std::string::npos) << r.name;
        EXPECT_EQ(p->ifindex, 0u) << r.name;
        EXPECT_EQ(p->info->conn_name[0], 0) << r.name;
    }
    // No message at all, or no link header.
    EXPECT_FALSE(wanarp_packet_parse({}));
    sent s = notification(7, u"x", 2);
    EXPECT_FALSE(wanarp_packet_parse({nullptr, s.icmp.data(), uint32_t(s.icmp.size()), 1, false}));
}

TEST(wanarp, a_notification_completes_the_port_of_its_link)
{
    ports_driver d;
    ndis_client* p = wan_port(link_mac);
    const bool shape_before = the_global_settings()->shape;
    struct row {
        uint16_t sequence;
        bool shape, v6;
        int32_t ts_state;
        const char* line;
    } rows[] = {
        {0x8000, true, false, 0, "WAN v4 connection 'Dial-up' %p: router_mac=20:41:53:59:4e:00, ifindex=0x2a, ts=0\n"},
        {0x8001, true, false, 2, "WAN v4 connection 'Dial-up' %p: router_mac=20:41:53:59:4e:00, ifindex=0x2a, ts=1\n"},
        {0x8001, false, false, 1, "WAN v4 connection 'Dial-up' %p: router_mac=20:41:53:59:4e:00, ifindex=0x2a, ts=1\n"},
        {0x8001, true, true, 2,
         "WAN v6 connection 'Dial-up' %p: router_mac_v6=20:41:53:59:4e:00, ifindex=0x2a, ts=1\n"},
    };
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "%p", static_cast<void*>(p));
    for (const row& r : rows) {
        the_global_settings()->shape = r.shape;
        p->info->ts_state = 9;
        d.trace.take();
        EXPECT_TRUE(parse(notification(42, u"Dial-up", 20, r.sequence, r.v6)));
        std::string expected = r.line;
        expected.replace(expected.find("%p"), 2, pointer);
        const std::string t = d.trace.take();
        EXPECT_NE(t.find(expected), std::string::npos) << t;
        EXPECT_NE(t.find(std::string("received wanarp ") + (r.v6 ? "v6" : "v4") + ": len=64 word[6]=0x" +
                         (r.sequence == 0x8000 ? "8000" : "8001") +
                         " ifindex=0x2a router_mac=20:41:53:59:4e:00 name='Dial-up'\n"),
                  std::string::npos)
            << t;
        EXPECT_EQ(p->ifindex, 42u);
        EXPECT_EQ(p->info->ifindex, 42u);
        EXPECT_EQ(std::u16string(p->info->conn_name), u"Dial-up");
        EXPECT_EQ(p->info->interface_mac, eth(own_link_mac));
        EXPECT_EQ(r.v6 ? p->info->router_mac_v6 : p->info->router_mac, eth(link_mac));
        EXPECT_EQ(p->info->ts_state, r.ts_state) << r.sequence << " " << r.shape;
    }
    the_global_settings()->shape = shape_before;
}

TEST(wanarp, a_notification_without_a_port_is_traced_and_handled)
{
    ports_driver d;
    const uint8_t other[6] = {0x20, 0x41, 0x77, 0x77, 0x77, 0x00};
    EXPECT_TRUE(parse(notification(5, u"Mobile", 6, 0x8001, false, other)));
    EXPECT_NE(d.trace.peek().find("no port found for WAN v4 connection 'Mobile': mac=20:41:77:77:77:00 ifindex=0x5, "
                                  "ts=1\n"),
              std::string::npos)
        << d.trace.peek();
    EXPECT_TRUE(ports_now().empty());   // nothing made for it
}

TEST(wanarp, the_name_ends_where_the_checksum_begins)
{
    ports_driver d;
    ndis_client* p = wan_port(link_mac);
    struct row {
        std::u16string name;
        uint32_t units;    // of the name field
        uint32_t extra;    // odd bytes before the checksum
        std::u16string expected;
    } rows[] = {
        {u"ABCD", 4, 0, u"ABCD"},      // the field full, no NUL: the checksum is not read as name
        {u"ABCD", 2, 0, u"AB"},        // a short field cuts the name
        {u"AB", 6, 0, u"AB"},          // NUL-padded
        {u"", 0, 0, u""},              // 24 bytes: no name
        {u"ABC", 3, 1, u"ABC"},        // an odd byte before the checksum is not a unit
        {std::u16string(300, u'w'), 300, 0, std::u16string(256, u'w')},   // at most 256 units
    };
    for (const row& r : rows) {
        sent s = notification(9, r.name, r.units);
        if (r.extra) {
            s.icmp.insert(s.icmp.end() - 4, r.extra, uint8_t('Z'));
            reseal(s.icmp);
        }
        d.trace.take();
        EXPECT_TRUE(parse(s)) << r.units;
        EXPECT_EQ(std::u16string(p->info->conn_name), r.expected) << r.units;
        // The trace shows at most 40 units.
        const std::string t = d.trace.take();
        const std::u16string first = r.expected.substr(0, 40);
        const std::string shown(first.begin(), first.end());
        EXPECT_NE(t.find("name='" + shown + "'\n"), std::string::npos) << t;
    }
    // 22 and 23 bytes: the interface index reaches into the checksum, and
    // there is no room for a name.
    for (uint32_t length : {22u, 23u}) {
        sent s = notification(9, u"", 0);
        s.icmp.resize(length);
        reseal(s.icmp);
        p->info->conn_name[0] = u'x';
        EXPECT_TRUE(parse(s)) << length;
        EXPECT_EQ(p->info->conn_name[0], 0) << length;
    }
}

TEST(wanarp, stale_ports_of_the_interface_go_and_ports_of_the_same_link_stay)
{
    ports_driver d;
    const uint8_t sibling_mac[6] = {0x21, 0x40, 0x53, 0x59, 0x4E, 0x07};   // same bytes 2 to 4
    const uint8_t stale_mac[6] = {0x20, 0x41, 0x53, 0x5A, 0x4E, 0x00};     // byte 3 differs
    const uint8_t elsewhere_mac[6] = {0x20, 0x41, 0x10, 0x10, 0x10, 0x00};
    ndis_client* p = wan_port(link_mac);
    ndis_client* sibling = wan_port(sibling_mac);
    ndis_client* stale = wan_port(stale_mac);
    ndis_client* elsewhere = wan_port(elsewhere_mac);
    sibling->ifindex = stale->ifindex = 42;
    elsewhere->ifindex = 43;
    EXPECT_TRUE(parse(notification(42, u"Dial-up", 8)));
    EXPECT_TRUE(in_table(p));
    EXPECT_TRUE(in_table(sibling));
    EXPECT_FALSE(in_table(stale));
    EXPECT_TRUE(in_table(elsewhere));
    EXPECT_EQ(p->refs.load(), 1);   // the notification's own reference is gone again
    run_slow_jobs();
}

// A notification completes only a WAN port of the chain it came through:
// one with an all-zero link MAC (the MAC every LAN port has) or one sent
// through a LAN port's chain changes no LAN port and no WAN port, and drops
// no port of its interface index.
TEST(wanarp, a_notification_reaches_only_a_wan_port_of_its_own_chain)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* lan = lan_port();
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    ASSERT_NE(lan->chain, nullptr);
    lan->ifindex = lan->info->ifindex = 42;
    ndis_client* wan = wan_port(link_mac);
    const std::u16string name_before = lan->info->conn_name;
    const cl::eth_adr router_before = lan->info->router_mac;
    const uint8_t zero[6] = {};
    struct row {
        const char* what;
        const uint8_t* to;
        const chain_parts* chain;
    } rows[] = {
        {"all-zero link MAC", zero, nullptr},
        {"all-zero link MAC through the LAN port", zero, lan->chain},
        {"through the LAN port", link_mac, lan->chain},
    };
    for (const row& r : rows) {
        const sent s = notification(42, u"Dial-up", 8, 0x8001, false, r.to);
        EXPECT_TRUE(wanarp_packet_parse(
            {s.link.data(), s.icmp.data(), uint32_t(s.icmp.size()), s.hop_limit, s.v6, r.chain}))
            << r.what;
        EXPECT_TRUE(in_table(lan)) << r.what;
        EXPECT_EQ(std::u16string(lan->info->conn_name), name_before) << r.what;
        EXPECT_EQ(lan->info->router_mac, router_before) << r.what;
        EXPECT_EQ(wan->ifindex, 0u) << r.what;
        EXPECT_TRUE(in_table(wan)) << r.what;
    }
    run_slow_jobs();
}

TEST(wanarp, a_notification_on_the_send_path_ends_in_the_analysis_layer)
{
    ports_driver d;
    // A dial-up adapter whose link comes up: its WAN port is known by the
    // link MAC.
    ndis::sim_adapter& a = d.add(ethernet(ndis::medium_wan));
    ndis::wan_line_up up;
    up.link_speed = 1000;
    std::memcpy(up.remote_address, link_mac, 6);
    a.wire_status(0x40010008, &up, sizeof up);
    ndis_client* p = nullptr;
    for (ndis_client* q : ports_now())
        if (q->mac == eth(link_mac))
            p = q;
    ASSERT_NE(p, nullptr);

    // The service's notification: an IPv4 echo request with hop limit 1.
    const mac to = {link_mac[0], link_mac[1], link_mac[2], link_mac[3], link_mac[4], link_mac[5]};
    const mac from = {own_link_mac[0], own_link_mac[1], own_link_mac[2], own_link_mac[3], own_link_mac[4],
                      own_link_mac[5]};
    auto fold = [](uint32_t sum) {
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        return uint16_t(~sum);
    };
    std::vector<uint8_t> icmp = wanarp::build(42, u"Dial-up", 8, false, 0x8001, 0x1234);
    uint32_t sum = 0;
    for (size_t i = 0; i < icmp.size(); i += 2)
        sum += uint32_t(icmp[i] << 8 | (i + 1 < icmp.size() ? icmp[i + 1] : 0));
    const uint16_t icmp_sum = fold(sum);
    icmp[2] = uint8_t(icmp_sum >> 8);
    icmp[3] = uint8_t(icmp_sum);
    const uint32_t total = 20 + uint32_t(icmp.size());
    uint8_t ip[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0, 0, 1, 1, 0, 0, 10, 64, 0, 2, 8, 8, 8, 8};
    sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    const uint16_t ip_sum = fold(sum);
    ip[10] = uint8_t(ip_sum >> 8);
    ip[11] = uint8_t(ip_sum);
    ndis::frame f = ethernet_frame(to, from, 0x0800);
    f.insert(f.end(), ip, ip + 20);
    f.insert(f.end(), icmp.begin(), icmp.end());

    const uint64_t handled = global_packet_counters.tx_wan_arp.load();
    ASSERT_TRUE(a.protocol_send({{f}}));
    EXPECT_EQ(global_packet_counters.tx_wan_arp.load(), handled + 1);   // counted as handled
    EXPECT_EQ(p->ifindex, 42u);
    EXPECT_EQ(std::u16string(p->info->conn_name), u"Dial-up");
    EXPECT_NE(d.trace.peek().find("WAN v4 connection 'Dial-up' "), std::string::npos) << d.trace.peek();
    // The notification ends in the driver: it does not reach the wire, and
    // its list completes once.
    EXPECT_TRUE(a.wire_frames().empty());
    EXPECT_EQ(a.sends_completed(), 1u);
    EXPECT_EQ(a.sends_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
}
