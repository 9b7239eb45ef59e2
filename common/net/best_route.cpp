// best_route.cpp: best source addresses by the IP Helper's routes and the
// IPv4 address table.
#include "common/net/best_route.h"

#include <cstring>
#include <vector>

#include "common/format/tformat.h"

namespace cl {
namespace {

// Finds the local address the system would send from towards a destination. For IPv6 the best
// interface is found first, then the best route on it supplies the source. For IPv4,
// source_address_ipv4 gets a route from get_best_route_ipv4 and passes its interface and next hop
// to find_address_for_router, which picks from the address table. IPv4 addresses stay in network
// order throughout, so they can be masked and compared with each other without conversion.
ip_adr as_ip(uint32_t network_order)
{
    ip_adr a;
    std::memcpy(a.b.data(), &network_order, 4);
    return a;
}

uint32_t network_order(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t out;
    // Copying the bytes puts the first octet first in memory on any host; a shifted value would
    // depend on the host's byte order.
    std::memcpy(&out, bytes, 4);
    return out;
}

// The IPv4 address table, read with a size query first; empty with the
// error when it cannot be had.
struct address_table {
    std::vector<uint64_t> storage;   // aligned for the table
    uint32_t size = 0;
    uint32_t error = 0;
    const iphlp::mib_ipaddrtable* table() const
    {
        return storage.empty() ? nullptr : reinterpret_cast<const iphlp::mib_ipaddrtable*>(storage.data());
    }
    // An empty storage counts as no rows, so loops over the table need no null check of their own.
    uint32_t count() const { return table() ? table()->num_entries : 0; }
    iphlp::mib_ipaddrrow row(uint32_t i) const
    {
        iphlp::mib_ipaddrrow r;
        std::memcpy(&r, &table()->table[i], sizeof r);
        return r;
    }
};

}  // namespace

ipv6_adr best_source_address(const ipv6_adr& destination)
{
    winsock::sockaddr_in6 dest{};
    dest.family = winsock::af_inet6;
    std::memcpy(dest.addr, destination.b.data(), 16);
    uint32_t index = 0;
    if (iphlp::get_best_interface_ex(reinterpret_cast<const winsock::sockaddr*>(&dest), &index) != iphlp::no_error)
        return {};
    iphlp::sockaddr_inet to{};
    to.ipv6 = dest;
    iphlp::mib_ipforward_row2 route;
    iphlp::sockaddr_inet source{};
    // The interface is given by index, with no LUID and no source address, so the system picks the
    // source itself and returns it in the last argument.
    if (iphlp::get_best_route2(nullptr, index, nullptr, &to, 0, &route, &source) != iphlp::no_error)
        return {};
    ipv6_adr out;
    std::memcpy(out.b.data(), source.ipv6.addr, 16);
    return out;
}

uint32_t route_query::get_best_route_ipv4(iphlp::mib_ipforwardrow& row)
{
    // Sources are tried in order: loopback, then 0, then each address of the table. An error of
    // this first call is dropped; the second call's error is the one kept.
    if (iphlp::get_best_route(destination, network_order(127, 0, 0, 1), &row) == iphlp::no_error)
        return 0;
    uint32_t result = iphlp::get_best_route(destination, 0, &row);
    if (result == iphlp::no_error)
        return 0;
    if (trace)
        trace_format(&msg_tracer, "get_best_route failed, res=%?, trying address table\n", result);
    address_table t;
    iphlp::get_ip_addr_table(nullptr, &t.size, false);
    // Rounds up to whole 64-bit words: 28 bytes need 4 words, 32 bytes. If the size query left 0,
    // the storage stays empty and the error is set here without a second call.
    t.storage.resize((t.size + 7) / 8);
    t.error = t.storage.empty() ? iphlp::error_insufficient_buffer
                                : iphlp::get_ip_addr_table(
                                      reinterpret_cast<iphlp::mib_ipaddrtable*>(t.storage.data()), &t.size, false);
    if (t.error != iphlp::no_error) {
        if (trace)
            trace_format(&msg_tracer, "get_best_route: Unable to get IP AddrTable %? %? %?\n",
                         static_cast<const void*>(t.storage.data()), t.error, t.size);
        return t.error;
    }
    for (uint32_t i = 0; i < t.count(); ++i) {
        const iphlp::mib_ipaddrrow r = t.row(i);
        // Rows without an address are skipped; 0 was already tried as the source above.
        if (r.addr == 0)
            continue;
        result = iphlp::get_best_route(destination, r.addr, &row);
        if (result == iphlp::no_error)
            return 0;
    }
    // Holds the error of the last attempt, or that of the call with source 0 if the table had no
    // usable row.
    return result;
}

uint32_t route_query::source_address_ipv4()
{
    iphlp::mib_ipforwardrow row;
    if (get_best_route_ipv4(row) != 0)
        return 0;
    // On a direct route the destination is itself on the link, so it takes the router's place in
    // the subnet comparison.
    const uint32_t next_hop = row.forward_type == iphlp::route_type_direct ? destination : row.forward_next_hop;
    return find_address_for_router(row.forward_if_index, next_hop);
}

uint32_t route_query::find_address_for_router(uint32_t interface_index, uint32_t router)
{
    uint32_t result = 0;
    address_table t;
    const uint32_t sized = iphlp::get_ip_addr_table(nullptr, &t.size, false);
    // With no buffer given, this error is the expected answer and comes with the needed size; any
    // other result ends the search.
    if (sized != iphlp::error_insufficient_buffer) {
        if (trace)
            trace_format(&msg_tracer, "GetIpAddrTable returned %?, sz=%?\n", sized, t.size);
        return 0;
    }
    t.storage.resize((t.size + 7) / 8);
    if (iphlp::get_ip_addr_table(reinterpret_cast<iphlp::mib_ipaddrtable*>(t.storage.data()), &t.size, false) !=
        iphlp::no_error)
        return 0;
    if (trace)
        trace_format(&msg_tracer, "Searching for idx %#x, router_ip is %?\n", interface_index, as_ip(router));
    bool subnet_matched = false;
    for (uint32_t i = 0; i < t.count(); ++i) {
        const iphlp::mib_ipaddrrow r = t.row(i);
        if (r.addr == 0)
            continue;
        if (trace)
            trace_format(&msg_tracer, "   index=%#x addr=%? mask=%? ip_type=0x%x\n", r.index, as_ip(r.addr),
                         as_ip(r.mask), uint32_t(r.type));
        if (r.index != interface_index)
            continue;
        if (!subnet_matched && (r.addr & r.mask) == (router & r.mask)) {
            result = r.addr;
            subnet_matched = true;
            if (trace)
                trace_format(&msg_tracer, "      matched subnet\n");
        } else if (!subnet_matched && result == 0) {
            // The fallback is the interface's first address, kept unless a later row matches the
            // subnet.
            result = r.addr;
            if (trace)
                trace_format(&msg_tracer, "      matched\n");
        }
    }
    return result;
}

}  // namespace cl
