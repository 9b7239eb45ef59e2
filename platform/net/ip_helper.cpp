// ip_helper.cpp: adapter addresses, the IPv4 address table and best routes
// from the host's addresses and route look-ups.
#include "platform/net/ip_helper.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include "platform/net/if_tables.h"
#include "platform/net/rtnetlink.h"

namespace iphlp {
namespace {

// Answers adapter, address and route questions from fresh netlink dumps and look-ups, with the
// kernel's errors translated by from_errno. The two table calls fill memory the caller supplies:
// they work out the size first, and if the buffer is absent or too small they store that size and
// return an error, so a caller asks for the size and then calls again. Addresses may be added in
// between, so the second call can ask for more. The route calls share usable, which turns routes
// that lead nowhere into not found.
uint32_t from_errno(int e)
{
    switch (e) {
    case ENETUNREACH:
    case EHOSTUNREACH:
        return error_network_unreachable;
    case ENOENT:
    case ESRCH:
        return error_not_found;
    case EINVAL:
        return error_invalid_parameter;
    case EAFNOSUPPORT:
        return error_not_supported;
    default:
        return error_can_not_complete;
    }
}

uint32_t prefix_mask(uint8_t length)
{
    // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart. For length 24, 1
    // << 8 is 256, less one is 255, and inverted that is 0xFFFFFF00.
    const uint32_t host = length == 0 ? 0 : length >= 32 ? 0xFFFFFFFF : ~((uint32_t(1) << (32 - length)) - 1);
    // The bytes are laid out from the highest down, so the result is in network order on any host:
    // length 24 is FF FF FF 00 in memory.
    uint8_t bytes[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host)};
    uint32_t out;
    std::memcpy(&out, bytes, 4);
    return out;
}

// Routes that lead nowhere count as no route.
bool usable(const netlink::route_answer& r)
{
    return r.type == RTN_UNICAST || r.type == RTN_LOCAL;
}

}  // namespace

uint32_t get_adapters_addresses(uint32_t family, uint32_t flags, void* reserved, ip_adapter_addresses* buffer,
                                uint32_t* size)
{
    if (!size)
        return error_invalid_parameter;
    int native;
    if (family == uint32_t(winsock::af_inet))
        native = AF_INET;
    else if (family == uint32_t(winsock::af_inet6))
        native = AF_INET6;
    else if (family == uint32_t(winsock::af_unspec))
        native = AF_UNSPEC;
    else
        return error_invalid_parameter;
    std::vector<netlink::address_entry> addresses;
    int error = 0;
    if (!netlink::dump_addresses(native, addresses, error))
        return from_errno(error);
    if (addresses.empty())
        return error_no_data;
    std::map<uint32_t, uint32_t> types;
    std::vector<netlink::link_entry> links;
    // A failed link dump is not fatal: the map stays empty and the adapters get if_type_other.
    if (netlink::dump_links(links, error))
        for (const auto& l : links)
            types[l.index] = interface_type(l);

    // One adapter per interface, in the order its first address came.
    std::vector<uint32_t> order;
    // The lists point into addresses, which must therefore not change until the buffer is filled.
    // An interface with no address of the family asked has no entry and does not appear in the
    // result.
    std::map<uint32_t, std::vector<const netlink::address_entry*>> by_index;
    for (const auto& a : addresses) {
        if (!by_index.count(a.index))
            order.push_back(a.index);
        by_index[a.index].push_back(&a);
    }
    // Rounds up to a multiple of 8, so the 17 bytes of a name take 24. Offsets are aligned
    // relative to the buffer's start, so the caller's buffer has to be aligned itself.
    auto align = [](size_t n) { return (n + 7) & ~size_t(7); };
    size_t needed = 0;
    // This sum must match the steps of at in the fill loop, block for block; a block added there
    // and not here would run past the buffer.
    for (uint32_t index : order) {
        needed += align(sizeof(ip_adapter_addresses)) + align(IF_NAMESIZE + 1);
        needed += by_index[index].size() * (align(sizeof(ip_adapter_unicast_address)) +
                                            align(sizeof(winsock::sockaddr_in6)));
    }
    if (!buffer || *size < needed) {
        *size = uint32_t(needed);
        return error_buffer_overflow;
    }
    char* at = reinterpret_cast<char*>(buffer);
    ip_adapter_addresses* previous = nullptr;
    for (uint32_t index : order) {
        // Each adapter is laid out as its structure, its name, then a unicast structure and a
        // socket address for each address. The pointers lead into the same buffer, so the caller
        // frees one block and must not move its contents.
        auto* adapter = new (at) ip_adapter_addresses;
        at += align(sizeof(ip_adapter_addresses));
        adapter->length = sizeof(ip_adapter_addresses);
        adapter->if_index = index;
        adapter->ipv6_if_index = index;
        adapter->if_type = types.count(index) ? types[index] : if_type_other;
        adapter->adapter_name = at;
        char name[IF_NAMESIZE + 1] = {};
        // The interface may have vanished since the dump; it then gets a name made from its index,
        // such as if7.
        if (!if_indextoname(index, name))
            std::snprintf(name, sizeof name, "if%u", index);
        std::memcpy(at, name, sizeof name);
        at += align(IF_NAMESIZE + 1);
        ip_adapter_unicast_address* last = nullptr;
        for (const netlink::address_entry* a : by_index[index]) {
            auto* unicast = new (at) ip_adapter_unicast_address;
            at += align(sizeof(ip_adapter_unicast_address));
            unicast->length = sizeof(ip_adapter_unicast_address);
            unicast->on_link_prefix_length = a->prefix_length;
            unicast->address.sockaddr = reinterpret_cast<winsock::sockaddr*>(at);
            if (a->family == AF_INET) {
                auto* s = new (at) winsock::sockaddr_in{};
                s->family = winsock::af_inet;
                std::memcpy(s->addr, a->address, 4);
                unicast->address.length = sizeof(winsock::sockaddr_in);
            } else {
                auto* s = new (at) winsock::sockaddr_in6{};
                s->family = winsock::af_inet6;
                std::memcpy(s->addr, a->address, 16);
                unicast->address.length = sizeof(winsock::sockaddr_in6);
            }
            at += align(sizeof(winsock::sockaddr_in6));
            (last ? last->next : adapter->first_unicast_address) = unicast;
            last = unicast;
        }
        if (previous)
            previous->next = adapter;
        previous = adapter;
    }
    *size = uint32_t(needed);
    return no_error;
}

uint32_t get_ip_addr_table(mib_ipaddrtable* table, uint32_t* size, bool order)
{
    if (!size)
        return error_invalid_parameter;
    std::vector<netlink::address_entry> addresses;
    int error = 0;
    if (!netlink::dump_addresses(AF_INET, addresses, error))
        return from_errno(error);
    if (order)
        std::stable_sort(addresses.begin(), addresses.end(), [](const auto& a, const auto& b) {
            return std::memcmp(a.address, b.address, 4) < 0;
        });
    // One row is counted even for an empty table, so the size covers at least the count and one
    // row.
    const size_t needed = sizeof(uint32_t) + std::max<size_t>(addresses.size(), 1) * sizeof(mib_ipaddrrow);
    if (!table || *size < needed) {
        *size = uint32_t(needed);
        return error_insufficient_buffer;
    }
    table->num_entries = uint32_t(addresses.size());
    for (size_t i = 0; i < addresses.size(); ++i) {
        mib_ipaddrrow row;
        std::memcpy(&row.addr, addresses[i].address, 4);
        row.index = addresses[i].index;
        row.mask = prefix_mask(addresses[i].prefix_length);
        row.bcast_addr = 1;
        row.reasm_size = 65535;
        row.type = 1;   // primary
        std::memcpy(&table->table[i], &row, sizeof row);
    }
    *size = uint32_t(needed);
    return no_error;
}

uint32_t get_best_route(uint32_t destination, uint32_t source, mib_ipforwardrow* row)
{
    if (!row)
        return error_invalid_parameter;
    uint8_t dest[4];
    std::memcpy(dest, &destination, 4);
    netlink::route_answer match;
    int error = 0;
    if (!netlink::get_route(AF_INET, dest, 0, true, match, error))
        return from_errno(error);
    if (!usable(match))
        return error_not_found;
    // The table entry gives prefix and next hop; the resolved route gives
    // the interface when the entry alone does not.
    *row = mib_ipforwardrow{};
    std::memcpy(&row->forward_dest, match.destination, 4);
    row->forward_mask = prefix_mask(match.destination_length);
    row->forward_dest &= row->forward_mask;
    if (match.has_gateway)
        std::memcpy(&row->forward_next_hop, match.gateway, 4);
    else
        row->forward_next_hop = destination;
    row->forward_if_index = match.out_index;
    // Index 0 means the entry named no interface. The second look-up is best effort: if it fails,
    // the index stays 0 and the call still succeeds.
    if (!row->forward_if_index) {
        netlink::route_answer resolved;
        if (netlink::get_route(AF_INET, dest, 0, false, resolved, error))
            row->forward_if_index = resolved.out_index;
    }
    row->forward_type = match.has_gateway ? route_type_indirect : route_type_direct;
    row->forward_proto = 3;   // network management
    row->forward_metric1 = match.metric;
    return no_error;
}

uint32_t get_best_interface_ex(const winsock::sockaddr* destination, uint32_t* index)
{
    if (!destination || !index)
        return error_invalid_parameter;
    netlink::route_answer route;
    int error = 0;
    bool ok;
    // The family field decides which structure the pointer is read as, so it must match the memory
    // behind it.
    if (destination->family == winsock::af_inet)
        ok = netlink::get_route(AF_INET, reinterpret_cast<const winsock::sockaddr_in*>(destination)->addr, 0,
                                false, route, error);
    else if (destination->family == winsock::af_inet6)
        ok = netlink::get_route(AF_INET6, reinterpret_cast<const winsock::sockaddr_in6*>(destination)->addr, 0,
                                false, route, error);
    else
        return error_invalid_parameter;
    if (!ok)
        return from_errno(error);
    if (!usable(route))
        return error_not_found;
    *index = route.out_index;
    return no_error;
}

uint32_t get_best_route2(const uint64_t* interface_luid, uint32_t interface_index, const sockaddr_inet* source,
                         const sockaddr_inet* destination, uint32_t options, mib_ipforward_row2* route,
                         sockaddr_inet* best_source)
{
    if (!destination || !route || !best_source)
        return error_invalid_parameter;
    const bool v4 = destination->family == winsock::af_inet;
    if (!v4 && destination->family != winsock::af_inet6)
        return error_invalid_parameter;
    const uint8_t* dest = v4 ? destination->ipv4.addr : destination->ipv6.addr;
    netlink::route_answer resolved;
    int error = 0;
    if (!netlink::get_route(v4 ? AF_INET : AF_INET6, dest, interface_index, false, resolved, error))
        return from_errno(error);
    if (!usable(resolved))
        return error_not_found;
    *route = mib_ipforward_row2{};
    route->interface_index = resolved.out_index;
    route->metric = resolved.metric;
    route->protocol = resolved.protocol;
    std::memset(best_source, 0, sizeof *best_source);
    if (v4) {
        best_source->ipv4.family = winsock::af_inet;
        if (resolved.has_source)
            std::memcpy(best_source->ipv4.addr, resolved.source, 4);
        // Without a gateway only the family is set here, unlike get_best_route, which gives the
        // destination itself as next hop.
        route->next_hop.ipv4.family = winsock::af_inet;
        if (resolved.has_gateway)
            std::memcpy(route->next_hop.ipv4.addr, resolved.gateway, 4);
    } else {
        best_source->ipv6.family = winsock::af_inet6;
        if (resolved.has_source)
            std::memcpy(best_source->ipv6.addr, resolved.source, 16);
        route->next_hop.ipv6.family = winsock::af_inet6;
        if (resolved.has_gateway)
            std::memcpy(route->next_hop.ipv6.addr, resolved.gateway, 16);
    }
    // route and best_source have been written by now, so on this error and the later ones they
    // hold partial results; the caller may rely on them only after no_error.
    if (!resolved.has_source)
        return error_not_found;
    // Bound to an interface, the host answers on-link through any interface;
    // the platform finds a route there only when the interface has the
    // source address of the path.
    if (interface_index) {
        std::vector<netlink::address_entry> addresses;
        int dump_error = 0;
        if (!netlink::dump_addresses(v4 ? AF_INET : AF_INET6, addresses, dump_error))
            return from_errno(dump_error);
        const size_t size = v4 ? 4 : 16;
        bool own = false;
        // Index and address both have to match, as the source may belong to another interface of
        // the machine. Only the bytes of the family are compared, 4 or 16.
        for (const netlink::address_entry& a : addresses)
            own |= a.index == interface_index && std::memcmp(a.address, resolved.source, size) == 0;
        // Asked for interface 3, a path whose source address sits only on interface 2 gives
        // error_not_found, and so does an answer that leaves through another interface.
        if (!own || resolved.out_index != interface_index)
            return error_not_found;
    }
    return no_error;
}

}  // namespace iphlp
