// route_requests_test.cpp: routes requests create, complete and drop LAN
// ports and complete WAN ports; interface lists drop WAN ports whose
// interface is gone; the IPv6 list text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/packet/mem_block.h"
#include "driver/ndis/port_side.h"
#include "driver/port/router_requests.h"
#include "driver/port/tests/ports_fixture.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

// The fields of one route record that the tests set; the rest stays zero.
struct route {
    // The defaults describe one complete IPv4 LAN record, so route{} alone is enough to make a
    // port and a test changes only what it is about. The interface index 12 appears in the traces
    // as 0xc.
    uint32_t type = 6;
    uint32_t ifindex = 12;
    ip4 router{192, 168, 1, 1};
    ip4 ip{192, 168, 1, 10};
    ip4 mask{255, 255, 255, 0};
    ip4 net{192, 168, 1, 0};
    ip4 ping{192, 168, 1, 1};
    // Qualified because the member has the same name as the fixture's constant and hides it inside
    // the struct.
    mac router_mac = ports_test::router_mac;
    mac router_mac_v6{};
    mac interface_mac = own_mac;
    bool v6 = false;
    bool wan = false;
    bool limited_broadcast = false;
    std::vector<std::pair<std::array<uint8_t, 16>, int32_t>> v6_list;   // secondary IPv6 addresses
    std::array<uint8_t, 16> ip_v6{};
    std::array<uint8_t, 16> ping_v6{};
    std::u16string name = u"Ethernet";
};

// The name field ends the record: it starts at 956 and takes 256 units of 2 bytes, and 956 + 512 =
// 1468.
constexpr uint32_t record_size = 1468;

// Writes one record at its fixed offsets. The caller supplies record_size zeroed bytes, because
// fields not written here must read as zero. Integers are copied in the machine's byte order,
// addresses as the bytes stand.
void put_record(uint8_t* b, const route& r)
{
    std::memcpy(b, &r.type, 4);
    std::memcpy(b + 8, &r.ifindex, 4);
    std::memcpy(b + 12, r.router.data(), 4);
    std::memcpy(b + 16, r.ip.data(), 4);
    std::memcpy(b + 20, r.net.data(), 4);
    std::memcpy(b + 24, r.mask.data(), 4);
    std::memcpy(b + 28, r.ping.data(), 4);
    std::memcpy(b + 52, r.ip_v6.data(), 16);
    std::memcpy(b + 68, r.ping_v6.data(), 16);
    // Fills the first entry of the IPv4 address, mask and net lists, which start 64 bytes apart. A
    // record without an IPv4 address leaves the lists empty.
    if (r.ip != ip4{}) {
        std::memcpy(b + 84, r.ip.data(), 4);
        std::memcpy(b + 148, r.mask.data(), 4);
        std::memcpy(b + 212, r.net.data(), 4);
    }
    // The list holds 32 entries, with the addresses first and the prefix lengths behind them: 276
    // + 32 * 16 = 788, and 788 + 32 * 4 = 916, where the id begins. More entries would overwrite
    // the fields that follow, so the rest is dropped.
    for (size_t i = 0; i < r.v6_list.size() && i < 32; ++i) {
        std::memcpy(b + 276 + 16 * i, r.v6_list[i].first.data(), 16);
        std::memcpy(b + 788 + 4 * i, &r.v6_list[i].second, 4);
    }
    // Every record carries this same id, so records in one request differ by their interface
    // index, not by the id.
    const uint8_t guid[16] = {0x3D, 0x2C, 0x1B, 0x0A, 0x5F, 0x4E, 0x61, 0x40,
                              0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
    std::memcpy(b + 916, guid, 16);
    std::memcpy(b + 932, r.router_mac.data(), 6);
    std::memcpy(b + 938, r.router_mac_v6.data(), 6);
    std::memcpy(b + 944, r.interface_mac.data(), 6);
    b[950] = r.v6;
    b[951] = r.wan;
    b[953] = r.limited_broadcast;
    // Copies at most 256 units, two bytes each. A name of that length fills the field to the end
    // of the record and leaves no terminating zero, which is the case the long-name test uses.
    std::memcpy(b + 956, r.name.data(), std::min<size_t>(r.name.size(), 256) * 2);
}

// Packs the records one after another and hands them to the request handler. extra appends zero
// bytes for a partial record; length replaces the computed size, with ~0u meaning that it is not
// given. An empty list makes a request of length 0.
nt::status send_routes(const std::vector<route>& routes, uint32_t extra = 0, uint32_t length = ~0u)
{
    nt::irp request;
    request.system_buffer.assign(routes.size() * record_size + extra, 0);
    for (size_t i = 0; i < routes.size(); ++i)
        put_record(request.system_buffer.data() + i * record_size, routes[i]);
    request.input_length = length != ~0u ? length : uint32_t(request.system_buffer.size());
    // Keeps the buffer exactly as long as the stated input length, also when length was given.
    request.system_buffer.resize(request.input_length);
    return routes_ioctl(&request);
}

nt::status send_interfaces(const std::vector<uint32_t>& indexes, uint32_t extra = 0)
{
    nt::irp request;
    request.system_buffer.assign(indexes.size() * 4 + extra, 0);
    // An empty vector may return a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (!indexes.empty())
        std::memcpy(request.system_buffer.data(), indexes.data(), indexes.size() * 4);
    request.input_length = uint32_t(request.system_buffer.size());
    return interfaces_ioctl(&request);
}

// Copies the list under the table's lock, so callers can walk it without holding the lock. The
// copy does not keep the ports alive: after a request that may drop ports, the list has to be
// fetched again.
std::vector<ndis_client*> ports_now()
{
    cl::mutex_auto g(&port_table.lock);
    return port_table.ports;
}

std::vector<ndis_client*> lan_ports()
{
    std::vector<ndis_client*> out;
    for (ndis_client* p : ports_now())
        if (!p->is_wan)
            out.push_back(p);
    return out;
}

// Turns the fixture's address type into the one the port's info holds, so the two can be compared.
cl::eth_adr eth(const mac& m)
{
    cl::eth_adr a;
    std::copy(m.begin(), m.end(), a.b.begin());
    return a;
}

// Sets the first and last 16-bit groups, high byte first, and leaves zeros between them:
// v6(0x2001, 1) is 2001::1.
std::array<uint8_t, 16> v6(uint16_t first, uint16_t last)
{
    std::array<uint8_t, 16> a{};
    a[0] = uint8_t(first >> 8);
    a[1] = uint8_t(first);
    a[14] = uint8_t(last >> 8);
    a[15] = uint8_t(last);
    return a;
}

// A WAN port of a dial-up link whose chain was built by its first frame.
ndis_client* wan_port_with_chain(uint8_t link, uint32_t ifindex, bool addressed)
{
    // The link byte makes the address distinct, so each link value used in a test stands for a
    // port of its own.
    const mac link_mac = {0x20, 0x41, 0x53, link, 0x4E, 0x00};
    auto* p = static_cast<ndis_client*>(wan_client_for_mac(nullptr, link_mac.data(), nullptr));
    port_for_frame(nullptr, ipv4_frame(own_mac, link_mac, {9, 9, 9, 9}, own_ip), true, true);
    // Set by hand, because the requests under test find WAN ports by their interface index.
    p->ifindex = ifindex;
    if (addressed)
        p->info->ip_addr.b = {10, 64, 0, 2};
    return p;
}

}  // namespace

TEST(routes, whole_records_count_and_partial_ones_fail)
{
    ports_driver d;
    struct row {
        const char* name;
        // records is the number of whole records and extra the zero bytes behind them: the last
        // row sends 2 * 1468 + 1 = 2937 bytes, and the odd byte is ignored. Less than one record
        // fails, although an entirely empty request succeeds.
        uint32_t records, extra;
        nt::status status;
        size_t ports;
    } rows[] = {
        {"1467 bytes", 0, 1467, nt::status::unsuccessful, 0},
        {"1 byte", 0, 1, nt::status::unsuccessful, 0},
        {"1468 bytes: one record", 1, 0, nt::status::success, 1},
        {"2937 bytes: two records", 2, 1, nt::status::success, 2},
    };
    for (const row& r : rows) {
        std::vector<route> routes;
        for (uint32_t i = 0; i < r.records; ++i) {
            route x;
            // Starts at 20 in every row, so the port of the one-record row is named again by the
            // two-record row, which then ends with two ports, not three.
            x.ifindex = 20 + i;
            routes.push_back(x);
        }
        // Empties the trace, so the text checked below comes from this request alone.
        d.trace.take();
        EXPECT_EQ(send_routes(routes, r.extra), r.status) << r.name;
        EXPECT_EQ(lan_ports().size(), r.ports) << r.name;
        const std::string t = d.trace.take();
        if (r.records) {
            EXPECT_NE(t.find("routes: " + std::to_string(r.records) + "\n"), std::string::npos) << t;
        }
    }
    // The same count again is not traced again.
    route a, b;
    // The same two interfaces as in the last row, so the count stays at 2 and only the missing
    // trace line is of interest.
    a.ifindex = 20;
    b.ifindex = 21;
    EXPECT_EQ(send_routes({a, b}), nt::status::success);
    EXPECT_EQ(d.trace.take().find("routes: "), std::string::npos);
}

TEST(routes, a_record_creates_a_lan_port_with_its_addresses)
{
    ports_driver d;
    route r;
    // Longer than the 256 units the record has room for, so the name reaches the driver without a
    // terminating zero.
    std::u16string long_name(300, u'n');
    r.name = long_name;
    r.limited_broadcast = true;
    ASSERT_EQ(send_routes({r}), nt::status::success);
    const std::vector<ndis_client*> ports = lan_ports();
    ASSERT_EQ(ports.size(), 1u);
    ndis_client* p = ports[0];
    EXPECT_EQ(p->name, "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9");
    EXPECT_EQ(p->ifindex, 12u);
    const stat_info& s = *p->info;
    EXPECT_EQ(s.ifindex, 12u);
    EXPECT_EQ(s.interface_type, 6u);
    EXPECT_EQ(s.ip_addr.b, own_ip);
    EXPECT_EQ(s.subnet_mask.b, (ip4{255, 255, 255, 0}));
    EXPECT_EQ(s.net_ip.b, (ip4{192, 168, 1, 0}));
    // Comes from the first entry of the record's IPv4 list, not from the main address field,
    // though both hold the same address here.
    EXPECT_EQ(s.secondary_ip[0].b, own_ip);
    EXPECT_EQ(s.router_ip.b, router_ip);
    EXPECT_EQ(s.router_mac, eth(router_mac));
    EXPECT_EQ(s.interface_mac, eth(own_mac));
    EXPECT_EQ(s.is_routed, 1);
    // A new port starts out marked as changed. The later tests clear this flag by hand to see
    // whether a request sets it again.
    EXPECT_EQ(s.route_changed, 1);
    EXPECT_EQ(s.is_wan_adapter, 0);
    // The name is cut at 256 units and ends there.
    EXPECT_EQ(std::u16string(s.conn_name), long_name.substr(0, 256));
    // This flag is one value for the whole driver and not a field of the port, so it follows the
    // latest request.
    EXPECT_TRUE(limited_broadcast.load());
    const std::string t = d.trace.peek();
    EXPECT_NE(t.find("create ndis_client(0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9) LAN "), std::string::npos) << t;
    EXPECT_NE(t.find("new LAN v4 connection: router_mac=02:99:88:77:66:55 ip_addr=192.168.1.10 ifindex=0xc\n"),
              std::string::npos)
        << t;
    // A later request without the flag clears it.
    r.limited_broadcast = false;
    ASSERT_EQ(send_routes({r}), nt::status::success);
    EXPECT_FALSE(limited_broadcast.load());
    EXPECT_EQ(lan_ports().size(), 1u);   // the same port, kept
    EXPECT_EQ(lan_ports()[0], p);
}

TEST(routes, the_interface_type_sets_the_lan_flag)
{
    ports_driver d;
    // Pairs of interface type and expected is_routed value.
    for (auto [type, routed] : {std::pair{6u, 1}, {71u, 1}, {23u, 0}, {108u, 0}, {243u, 0}, {244u, 0}}) {
        route r;
        r.type = type;
        ASSERT_EQ(send_routes({r}), nt::status::success);
        ASSERT_EQ(lan_ports().size(), 1u);
        EXPECT_EQ(lan_ports()[0]->info->is_routed, routed) << type;
        // Drops the port before the next type is tried, so each type is seen on a newly created
        // port.
        ASSERT_EQ(send_routes({}), nt::status::success);
    }
}

TEST(routes, the_shape_switch_makes_new_ports_shape)
{
    ports_driver d;
    // The settings object is shared with other tests, so the old value is kept and put back at the
    // end.
    const bool before = the_global_settings()->shape;
    for (auto [shape, state] : {std::pair{true, 2}, {false, 1}}) {
        the_global_settings()->shape = shape;
        ASSERT_EQ(send_routes({route{}}), nt::status::success);
        ASSERT_EQ(lan_ports().size(), 1u);
        EXPECT_EQ(lan_ports()[0]->info->ts_state, state) << shape;
        // The port must go before the switch is turned, since the setting is checked on newly made
        // ports: state 2 with shaping on, 1 with it off.
        ASSERT_EQ(send_routes({}), nt::status::success);
    }
    the_global_settings()->shape = before;
}

TEST(routes, an_empty_request_drops_every_lan_port_and_keeps_wan_ports)
{
    ports_driver d;
    route a, b;
    b.ifindex = 13;
    ASSERT_EQ(send_routes({a, b}), nt::status::success);
    ndis_client* wan = wan_port_with_chain(0x10, 30, true);
    ASSERT_EQ(lan_ports().size(), 2u);
    d.trace.take();
    EXPECT_EQ(send_routes({}), nt::status::success);
    EXPECT_TRUE(lan_ports().empty());
    // Compares the pointer itself, so the WAN port has to be the same object and not one made
    // again.
    EXPECT_EQ(ports_now(), std::vector<ndis_client*>{wan});
    EXPECT_NE(d.trace.peek().find("routes: none\n"), std::string::npos);
    // Once: a second empty request is not traced.
    d.trace.take();
    EXPECT_EQ(send_routes({}), nt::status::success);
    EXPECT_EQ(d.trace.peek().find("routes: none\n"), std::string::npos);
    // Dropped ports leave deferred deletions behind; the slow jobs are run here, while the driver
    // object still exists.
    run_slow_jobs();
}

TEST(routes, a_record_without_a_router_mac_neither_creates_nor_updates)
{
    ports_driver d;
    route none;
    none.router_mac = {};
    // The request as a whole succeeds; only this record has no effect.
    ASSERT_EQ(send_routes({none}), nt::status::success);
    EXPECT_TRUE(lan_ports().empty());

    // An existing port whose router MAC is set is kept by a zero-MAC record
    // of its interface and not changed by it.
    route r;
    ASSERT_EQ(send_routes({r}), nt::status::success);
    ASSERT_EQ(lan_ports().size(), 1u);
    ndis_client* p = lan_ports()[0];
    // Cleared so that an update by the next request would show. The other address serves the same
    // purpose: if the record were applied, ip_addr would become 192.168.1.77.
    p->info->route_changed = 0;
    route other = none;
    other.ip = {192, 168, 1, 77};
    ASSERT_EQ(send_routes({other}), nt::status::success);
    ASSERT_EQ(lan_ports(), std::vector<ndis_client*>{p});
    EXPECT_EQ(p->info->ip_addr.b, own_ip);
    EXPECT_EQ(p->info->router_mac, eth(router_mac));
    EXPECT_EQ(p->info->route_changed, 0);
}

TEST(routes, a_changed_router_is_taken_and_marked)
{
    ports_driver d;
    ASSERT_EQ(send_routes({route{}}), nt::status::success);
    ndis_client* p = lan_ports().at(0);
    // The flag is still set from the creation of the port, so it is cleared before looking for a
    // change.
    p->info->route_changed = 0;
    // The same router: nothing changes.
    ASSERT_EQ(send_routes({route{}}), nt::status::success);
    EXPECT_EQ(p->info->route_changed, 0);
    // A zero router address keeps the old one; a new address replaces it.
    route r;
    r.router = {};
    ASSERT_EQ(send_routes({r}), nt::status::success);
    EXPECT_EQ(lan_ports().at(0), p);
    EXPECT_EQ(p->info->router_ip.b, router_ip);
    EXPECT_EQ(p->info->route_changed, 0);
    // Only now do address and flag change. The port stays the same object, so a new router address
    // alone does not rebuild it.
    r.router = {192, 168, 1, 254};
    ASSERT_EQ(send_routes({r}), nt::status::success);
    EXPECT_EQ(lan_ports().at(0), p);
    EXPECT_EQ(p->info->router_ip.b, (ip4{192, 168, 1, 254}));
    EXPECT_EQ(p->info->route_changed, 1);
}

TEST(routes, a_port_without_a_router_mac_is_dropped_and_made_again_in_one_request)
{
    ports_driver d;
    route first;
    ASSERT_EQ(send_routes({first}), nt::status::success);
    ndis_client* old_port = lan_ports().at(0);
    // Read while the old port still exists. Creation numbers are compared instead of pointers,
    // because the new port may be placed at the memory address of the old one.
    const uint32_t old_number = old_port->creation_number;
    // The port's IPv4 router MAC becomes unknown (as the driver sees it).
    old_port->info->router_mac = {};
    d.trace.take();
    ASSERT_EQ(send_routes({first}), nt::status::success);
    const std::vector<ndis_client*> ports = lan_ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_NE(ports[0]->creation_number, old_number);
    EXPECT_EQ(ports[0]->info->router_mac, eth(router_mac));
    const std::string t = d.trace.peek();
    // The expected text runs over two lines, so the comparison of the MACs must be followed
    // directly by the disconnect, which still shows the zero MAC of the old port.
    EXPECT_NE(t.find("ifindex=0xc: v4 router_mac current: 00:00:00:00:00:00, new: 02:99:88:77:66:55\n"
                     "disconnect LAN: ip_addr=192.168.1.10 router_mac=00:00:00:00:00:00, ip_addr_v6=:: "
                     "router_mac_v6=00:00:00:00:00:00, ifindex=0xc\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("new LAN v4 connection: "), std::string::npos) << t;
    run_slow_jobs();
}

TEST(routes, the_router_mac_comes_from_the_arp_cache)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    // The router answered an ARP request: the cache knows it.
    ASSERT_TRUE(a.wire_receive({{arp_frame(2, router_mac, router_ip, own_mac, own_ip)}}));
    ASSERT_EQ(send_routes({route{}}), nt::status::success);
    // An IPv6 record with a router MAC for IPv6 only: the IPv4 router address
    // is set, its MAC found in the cache.
    route v6r;
    v6r.ifindex = 40;
    v6r.v6 = true;
    v6r.router_mac = {};
    v6r.router_mac_v6 = router_mac;
    // The first record is sent along each time, so that the first port remains named by the
    // request while the second one is tested.
    ASSERT_EQ(send_routes({route{}, v6r}), nt::status::success);
    ndis_client* q = nullptr;
    for (ndis_client* x : lan_ports())
        if (x->ifindex == 40)
            q = x;
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->info->router_mac, cl::eth_adr{});   // no IPv4 router address: no look-up
    // The IPv6 record leaves the port's IPv4 router address unset, so the test sets it. The next
    // identical request then finds an address with no MAC and fills it in from the cache.
    q->info->router_ip.b = router_ip;
    d.trace.take();
    ASSERT_EQ(send_routes({route{}, v6r}), nt::status::success);
    EXPECT_EQ(q->info->router_mac, eth(router_mac));
    EXPECT_NE(d.trace.peek().find("arp_cache: retrieved 192.168.1.1 02:99:88:77:66:55 from cache\n"), std::string::npos)
        << d.trace.peek();
}

TEST(routes, ipv6_records_trace_new_and_changed_connections)
{
    ports_driver d;
    route r;
    r.v6 = true;
    r.router_mac = {};
    r.router_mac_v6 = router_mac;
    r.ip_v6 = v6(0x2001, 1);
    r.ping_v6 = v6(0x2001, 0xff);
    // The address 2001::1 appears twice, with 64 and then 56. The trace below shows it once, as
    // 2001::1/56, so the later prefix wins.
    r.v6_list = {{v6(0x2001, 1), 64}, {v6(0xfe80, 5), 64}, {v6(0x2001, 1), 56}};
    ASSERT_EQ(send_routes({r}), nt::status::success);
    ndis_client* p = lan_ports().at(0);
    EXPECT_EQ(p->info->is_ipv6, 1);
    EXPECT_EQ(p->info->router_mac_v6, eth(router_mac));
    EXPECT_NE(d.trace.peek().find("new LAN v6 connection: router_mac_v6=02:99:88:77:66:55 ifindex=0xc "
                                  "ipv6=2001::1/56, fe80::5/64\n"),
              std::string::npos)
        << d.trace.peek();
    d.trace.take();
    // A different prefix for one address and a new second address: the port is kept and the
    // connection is traced as changed. Sending the same list again afterwards traces nothing.
    r.v6_list = {{v6(0x2001, 1), 48}, {v6(0x2001, 2), 64}};
    ASSERT_EQ(send_routes({r}), nt::status::success);
    EXPECT_EQ(lan_ports().at(0), p);
    EXPECT_NE(d.trace.peek().find("changed LAN v6 connection: "), std::string::npos) << d.trace.peek();
    d.trace.take();
    ASSERT_EQ(send_routes({r}), nt::status::success);
    EXPECT_EQ(d.trace.peek().find("LAN v6 connection"), std::string::npos) << d.trace.peek();
}

TEST(routes, ipv6_list_text_orders_by_address_and_skips_empty_entries)
{
    struct row {
        // The lists cover no entries, one entry, an all-zero entry between two addresses given in
        // descending order, and one address listed twice, where the last prefix is kept.
        std::vector<std::pair<std::array<uint8_t, 16>, int32_t>> list;
        const char* text;
    } rows[] = {
        {{}, ""},
        {{{v6(0x2001, 1), 64}}, "2001::1/64"},
        {{{v6(0x2001, 2), 64}, {{}, 0}, {v6(0x2001, 1), 48}}, "2001::1/48, 2001::2/64"},
        {{{v6(0x2001, 1), 64}, {v6(0x2001, 1), 56}}, "2001::1/56"},
    };
    for (const row& r : rows) {
        // Both arrays have the full 32 entries and start zeroed, so the unused ones count as empty
        // and are skipped.
        cl::ipv6_adr addresses[32]{};
        int32_t prefixes[32]{};
        for (size_t i = 0; i < r.list.size(); ++i) {
            addresses[i].b = r.list[i].first;
            prefixes[i] = r.list[i].second;
        }
        EXPECT_EQ(ipv6_list_text(addresses, prefixes), r.text);
    }
}

TEST(routes, wan_records_complete_the_wan_ports_of_their_interface)
{
    ports_driver d;
    ndis_client* w = wan_port_with_chain(0x20, 31, false);
    ASSERT_NE(w->chain, nullptr);
    route r;
    r.wan = true;
    r.ifindex = 31;
    r.ip = {10, 64, 0, 9};
    r.router_mac = {};
    d.trace.take();
    ASSERT_EQ(send_routes({r}), nt::status::success);
    EXPECT_EQ(w->info->ip_addr.b, (ip4{10, 64, 0, 9}));
    // The chain holds address data of its own, which has to be completed together with the port's.
    EXPECT_EQ(w->chain->info->ip_addr.b, (ip4{10, 64, 0, 9}));
    EXPECT_NE(d.trace.peek().find("new WAN v4 connection ready: router_mac=00:00:00:00:00:00 ip_addr=10.64.0.9 "
                                  "ifindex=0x1f\n"),
              std::string::npos)
        << d.trace.peek();
    EXPECT_TRUE(lan_ports().empty());   // a WAN record makes no LAN port
    route v6r = r;
    v6r.v6 = true;
    // Without an IPv4 address, put_record also leaves the IPv4 lists empty, so the record is
    // purely IPv6.
    v6r.ip = {};
    v6r.ip_v6 = v6(0x2a00, 7);
    ASSERT_EQ(send_routes({v6r}), nt::status::success);
    EXPECT_EQ(w->info->ip_addr_v6.b, v6(0x2a00, 7));
    EXPECT_NE(d.trace.peek().find("new WAN v6 connection ready: router_mac_v6=00:00:00:00:00:00 ip_addr_v6=2a00::7 "
                                  "ifindex=0x1f\n"),
              std::string::npos)
        << d.trace.peek();
    // A WAN record without an address changes nothing.
    route empty = r;
    empty.ip = {};
    empty.mask = {1, 2, 3, 4};
    ASSERT_EQ(send_routes({empty}), nt::status::success);
    EXPECT_EQ(w->info->subnet_mask.b, (ip4{255, 255, 255, 0}));
}

TEST(interfaces, a_wan_port_goes_with_its_interface_only_when_it_has_an_address)
{
    ports_driver d;
    // Three WAN ports for three cases: 50 is in the list sent below, 51 is missing from it and has
    // an address, 52 is missing and has none. Only 51 may go; its index shows in the trace as
    // 0x33.
    ndis_client* listed = wan_port_with_chain(0x30, 50, true);
    ndis_client* gone = wan_port_with_chain(0x40, 51, true);
    ndis_client* unaddressed = wan_port_with_chain(0x50, 52, false);
    route lan;
    ASSERT_EQ(send_routes({lan}), nt::status::success);
    d.trace.take();
    EXPECT_EQ(send_interfaces({50, 12}), nt::status::success);
    std::vector<ndis_client*> ports = ports_now();
    EXPECT_NE(std::find(ports.begin(), ports.end(), listed), ports.end());
    EXPECT_EQ(std::find(ports.begin(), ports.end(), gone), ports.end());
    EXPECT_NE(std::find(ports.begin(), ports.end(), unaddressed), ports.end());
    EXPECT_EQ(lan_ports().size(), 1u);   // LAN ports are not the list's business
    const std::string t = d.trace.take();
    EXPECT_NE(t.find("Interfaces: 2\n"), std::string::npos) << t;
    EXPECT_NE(t.find("removing unused ifindex: ip_addr=10.64.0.2 router_mac=00:00:00:00:00:00 ip_addr_v6=:: "
                     "router_mac_v6=00:00:00:00:00:00 ifindex=0x33\n"),
              std::string::npos)
        << t;
    // The same count again: no line; an empty list changes nothing.
    EXPECT_EQ(send_interfaces({50, 12}, 3), nt::status::success);
    // Unlike an empty routes request, which drops the LAN ports, an empty interface list removes
    // nothing.
    EXPECT_EQ(send_interfaces({}), nt::status::success);
    const std::string quiet = d.trace.take();
    EXPECT_EQ(quiet.find("Interfaces:"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("removing"), std::string::npos) << quiet;
    // A changed count with a removal: the count line comes first, once.
    unaddressed->info->ip_addr.b = {10, 64, 0, 3};
    EXPECT_EQ(send_interfaces({50}), nt::status::success);
    // (Deferred deletions of earlier ports may trace on the timer's thread
    // meanwhile, so only the order is checked.)
    const std::string t2 = d.trace.peek();
    ASSERT_NE(t2.find("Interfaces: 1\n"), std::string::npos) << t2;
    EXPECT_LT(t2.find("Interfaces: 1\n"), t2.find("removing unused ifindex: ip_addr=10.64.0.3")) << t2;
    // Searches again from just behind the first match, so a second count line in the same request
    // would be found.
    EXPECT_EQ(t2.find("Interfaces: 1\n", t2.find("Interfaces: 1\n") + 1), std::string::npos) << t2;
    ports = ports_now();
    EXPECT_EQ(std::find(ports.begin(), ports.end(), unaddressed), ports.end());
    run_slow_jobs();
}
