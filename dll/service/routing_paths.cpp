// routing_paths.cpp: how each field of a path is found: the best route per
// interface, the interface entry, the own IPv4 addresses, the routers'
// hardware addresses (with the manual subnet override of global.ini) and
// the IPv6 prefixes of the interface.
#include "dll/service/routing_paths.h"

#include <algorithm>
#include <cstring>

#include "common/address/address_parse.h"
#include "common/digest/crc32.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "dll/service/service_globals.h"
#include "dll/service/upnp_gateway.h"
#include "platform/net/if_tables.h"

namespace velkond {

namespace {

// Builds the route records towards one destination. best_routes_per_interface asks the system for
// a route through each connected interface, and get_best_route completes every record by interface
// type. The order of steps matters: own address and mask are found first, then the network, then
// the router's hardware address, which is the key of a subnet override that rewrites mask and
// network. IPv6 prefixes are gathered in a separate list and copied into the record at the end. An
// interface without a route yields no record, but a later failed lookup leaves its fields zero and
// the record stays in the table.
const cl::eth_adr no_mac{}, broadcast_mac{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    ipv6_all_nodes_mac{{0x33, 0x33, 0, 0, 0, 1}};

// Accepts six-byte addresses only and refuses zero, broadcast and the IPv6 all-nodes multicast
// address, as none of them names a single neighbour.
bool usable_mac(const uint8_t* bytes, uint32_t length)
{
    if (length != 6)
        return false;
    cl::eth_adr m;
    std::memcpy(m.b.data(), bytes, 6);
    return m != no_mac && m != broadcast_mac && m != ipv6_all_nodes_mac;
}

// Reads six bytes without knowing the length, so the caller must have checked it or pass a buffer
// that is at least that large.
cl::eth_adr mac_of(const uint8_t* bytes)
{
    cl::eth_adr m;
    std::memcpy(m.b.data(), bytes, 6);
    return m;
}

uint32_t be(const cl::ip_adr& a) { return uint32_t(a.b[0]) << 24 | a.b[1] << 16 | a.b[2] << 8 | a.b[3]; }
cl::ip_adr ip_and(const cl::ip_adr& a, const cl::ip_adr& m)
{
    return cl::ip_adr{{uint8_t(a.b[0] & m.b[0]), uint8_t(a.b[1] & m.b[1]), uint8_t(a.b[2] & m.b[2]),
                       uint8_t(a.b[3] & m.b[3])}};
}
const cl::ip_adr all_ones{{255, 255, 255, 255}};

cl::ipv6_adr masked(const cl::ipv6_adr& a, uint32_t length)
{
    cl::ipv6_adr out = a;
    for (uint32_t i = 0; i < 16; ++i) {
        // Number of prefix bits in byte i. For length 60, bytes 0 to 6 are kept whole, byte 7 has
        // 60 - 56 = 4 bits and so the mask 0xF0, and the rest become zero. A length of 0 clears
        // the whole address without a shift.
        const uint32_t bits = length > i * 8 ? std::min<uint32_t>(length - i * 8, 8) : 0;
        out.b[i] &= uint8_t(bits ? 0xFF << (8 - bits) : 0);
    }
    return out;
}

// Tests for fe80::/10: the second byte counts only with its top two bits, so fe80 to febf match.
bool link_local(const cl::ipv6_adr& a) { return a.b[0] == 0xFE && (a.b[1] & 0xC0) == 0x80; }

iphlp::sockaddr_inet socket_address(const cl::dual_ip_adr& a)
{
    iphlp::sockaddr_inet s{};
    if (a.is_ipv4()) {
        s.ipv4.family = uint16_t(winsock::af_inet);
        // The IPv4 address sits in the last four of the 16 bytes.
        std::memcpy(s.ipv4.addr, a.b.data() + 12, 4);
    } else {
        s.ipv6.family = uint16_t(winsock::af_inet6);
        std::memcpy(s.ipv6.addr, a.b.data(), 16);
    }
    return s;
}

// Needs router_mac, own_ip, subnet_mask and the address list filled in, because the router's
// hardware address is the key in the settings and the others are checked and rewritten.
void apply_subnet_override(route_info_record& r)
{
    std::u16string value;
    const std::u16string key = cl::format(u"%?", r.router_mac);
    if (!globals().global_ini.get_string(u"subnet_override", key, value))
        return;
    const char16_t* cursor = value.c_str();
    cl::ip_adr m;
    // A value that is no address, or not a whole one, is refused as bad.
    const bool parsed = cl::parse_ipv4_w(cursor, m) && *cursor == 0;
    if (parsed && be(m) != 0 && be(m) <= be(r.subnet_mask)) {
        const cl::ip_adr network = ip_and(r.own_ip, m);
        cl::trace_format(&cl::msg_tracer, "   manual subnet override: net %?/%? set to %?/%?\n", r.net_ip,
                         r.subnet_mask, network, m);
        r.subnet_mask = m;
        r.net_ip = network;
        r.subnet_overridden = 1;
        for (int i = 0; i < 15 && be(r.addresses[i]); ++i)
            if (ip_and(r.addresses[i], m) == network && be(r.masks[i]) > be(m)) {
                r.masks[i] = m;
                r.networks[i] = network;
            }
        return;
    }
    cl::trace_format(&cl::msg_tracer, "   manual subnet override: mask %? bad (original mask=%?)\n", value,
                     r.subnet_mask);
}

}  // namespace

void best_routes_per_interface(route_table& records, const cl::dual_ip_adr& destination)
{
    std::vector<iphlp::mib_if_row2> interfaces;
    if (iphlp::get_if_table2(interfaces) != iphlp::no_error)
        return;
    for (const iphlp::mib_if_row2& i : interfaces) {
        if (i.oper_status != iphlp::if_oper_status_up ||
            i.media_connect_state != iphlp::media_connect_state_connected)
            continue;
        route_info_record r;
        const bool v6 = !destination.is_ipv4();
        if (v6) {
            r.ping_dest_v6 = destination.ipv6();
            r.is_ipv6 = 1;
        } else {
            r.ping_dest = destination.ipv4();
        }
        r.if_index = i.interface_index;
        const iphlp::sockaddr_inet to = socket_address(destination);
        iphlp::mib_ipforward_row2 route;
        iphlp::sockaddr_inet source{};
        // Asking per interface gives a path for each connected adapter, not just for the one the
        // system prefers. The source returned is the address the system would send from; an
        // interface without a route to the destination drops out here.
        if (iphlp::get_best_route2(nullptr, i.interface_index, nullptr, &to, 0, &route, &source) != iphlp::no_error)
            continue;
        if (!v6) {
            std::memcpy(r.router_ip.b.data(), route.next_hop.ipv4.addr, 4);
            std::memcpy(r.own_ip.b.data(), source.ipv4.addr, 4);
            cl::trace_write_w(&cl::msg_tracer, cl::format(u"GetBestRoute2(): router_ip=%?, own_ip=%?\n   on Interface '%?' (%?)\n", r.router_ip,
                             r.own_ip, i.alias, i.description));
        } else {
            std::memcpy(r.router_ip_v6.b.data(), route.next_hop.ipv6.addr, 16);
            std::memcpy(r.own_ip_v6.b.data(), source.ipv6.addr, 16);
            // An out-of-range length leaves prefix_len at 0. This is the length of the route's
            // destination, which collect_ipv6_prefixes replaces when it finds the own address on
            // the adapter.
            if (route.destination_prefix.prefix_length <= 128)
                r.prefix_len = route.destination_prefix.prefix_length;
            cl::trace_write_w(&cl::msg_tracer, cl::format(u"GetBestRoute2(): router_ip_v6=%?, own_ip_v6=%?/%?\n   on Interface '%?' (%?)\n",
                             r.router_ip_v6, r.own_ip_v6, r.prefix_len, i.alias, i.description));
        }
        records.push_back(r);
    }
}

void get_best_route(route_table& records, const cl::dual_ip_adr& destination, bool first)
{
    route_table found;
    best_routes_per_interface(found, destination);
    for (route_info_record& r : found) {
        if (r.is_ipv6)
            cl::trace_format(&cl::msg_tracer,
                             "get_best_route, ipv6: ping_dest=%? ifindex=%#x router_ip_v6=%? own_ip_v6=%? "
                             "prefix_len=%?\n",
                             r.ping_dest_v6, r.if_index, r.router_ip_v6, r.own_ip_v6, r.prefix_len);
        else
            cl::trace_format(&cl::msg_tracer, "get_best_route, ipv4: ping_dest=%? ifindex=%#x router_ip=%?\n",
                             r.ping_dest, r.if_index, r.router_ip);
        std::vector<std::pair<cl::ipv6_adr, uint32_t>> prefixes;
        iphlp::mib_if_row2 entry;
        entry.interface_index = r.if_index;
        const uint32_t error = iphlp::get_if_entry2(entry);
        const bool wan_or_mobile =
            entry.type == 23 || entry.type == 108 || entry.type == 243 || entry.type == 244;
        // WAN and mobile interfaces may have a hardware address shorter than six bytes; for others
        // that counts as a failure. The record is still added below, with the type, speed and
        // hardware addresses left at zero.
        if (error != iphlp::no_error || (entry.physical_address_length < 6 && !wan_or_mobile)) {
            cl::trace_format(&cl::msg_tracer, "Unable to get IF entry (%? %?)\n", error,
                             entry.physical_address_length);
        } else {
            r.own_mac = mac_of(entry.physical_address);
            r.if_type = entry.type;
            // Caps the 64-bit speed instead of cutting off its upper half: 10,000,000,000 bit/s is
            // stored as 4,294,967,295.
            r.if_speed = uint32_t(std::min<uint64_t>(entry.transmit_link_speed, 0xFFFFFFFF));
            switch (entry.type) {
            case 23:
            case 108:
                cl::trace_format(&cl::msg_tracer, "WAN %?:\n", r.is_ipv6 ? "IPv6" : "IPv4");
                r.is_wan = 1;
                if (r.is_ipv6) {
                    collect_ipv6_prefixes(r, prefixes);
                    if (!prefixes.empty() && first)
                        update_routing_info(r);
                } else {
                    // With a zero hint no subnet can match, so the first address of the interface
                    // is taken. The call also discards the own_ip that came with the route, so
                    // zero afterwards means that the address table had none.
                    own_ipv4_addresses(r.if_index, cl::ip_adr{}, r);
                    if (be(r.own_ip)) {
                        cl::trace_format(&cl::msg_tracer, "WAN IP: %?\n", r.own_ip);
                        // Has to come after own_ipv4_addresses, which stores the mask from the
                        // address table in the same field.
                        r.subnet_mask = all_ones;
                        r.net_ip = r.own_ip;
                        if (first)
                            update_routing_info(r);
                    }
                }
                break;
            case 6: case 9: case 15: case 26: case 53: case 55: case 62: case 71: case 243: case 244: {
                const bool mobile = entry.type == 243 || entry.type == 244;
                cl::trace_write(&cl::msg_tracer, mobile ? "WWAN:\n" : "LAN:\n");
                // Must be set before resolve_router_mac_v4, which treats mobile interfaces
                // differently.
                r.is_mobile = mobile;
                std::memcpy(r.guid, entry.interface_guid, 16);
                cl::guid g;
                std::memcpy(&g, r.guid, sizeof g);
                cl::trace_format(&cl::msg_tracer,
                                 "Found route (to %?) through %?, next hop %?, idx=%#x, type %?, guid %?\n",
                                 r.is_ipv6 ? cl::dual_ip_adr::from(r.ping_dest_v6) : cl::dual_ip_adr::from(r.ping_dest),
                                 r.own_mac,
                                 r.is_ipv6 ? cl::dual_ip_adr::from(r.router_ip_v6) : cl::dual_ip_adr::from(r.router_ip),
                                 r.if_index, r.if_type, g);
                bool has_own;
                if (r.is_ipv6) {
                    cl::trace_format(&cl::msg_tracer, "   own_ip_v6=%?\n", r.own_ip_v6);
                    collect_ipv6_prefixes(r, prefixes);
                    resolve_router_mac_v6(r);
                    has_own = r.own_ip_v6 != cl::ipv6_adr{};
                } else {
                    // The router serves as the hint, so that an interface with several addresses
                    // gets the one in the router's subnet.
                    own_ipv4_addresses(r.if_index, r.router_ip, r);
                    cl::trace_format(&cl::msg_tracer, "   own_ip=%? subnet_mask=%?\n", r.own_ip, r.subnet_mask);
                    r.net_ip = ip_and(r.own_ip, r.subnet_mask);
                    resolve_router_mac_v4(r);
                    has_own = be(r.own_ip) != 0;
                }
                if (has_own && first)
                    update_routing_info(r);
                break;
            }
            // Adds nothing beyond the hardware address, type and speed set above, and does so
            // without the trace for unknown types; the record is still added to the table.
            case 131:
                break;
            default:
                cl::trace_format(&cl::msg_tracer, "Unknown interface type: %?\n", entry.type);
                break;
            }
        }
        std::memset(r.prefixes, 0, sizeof r.prefixes);
        std::memset(r.prefix_lengths, 0, sizeof r.prefix_lengths);
        uint32_t n = 0;
        for (const auto& [prefix, length] : prefixes) {
            if (n == 32)
                break;
            // Skipped prefixes use up no slot: from fe80::/64, 2001:db8:1::/64 and ff00::/8 only
            // the second is stored, at index 0. The limit of 32 therefore counts stored prefixes.
            if (link_local(prefix) || prefix.b[0] == 0xFF)
                continue;
            r.prefixes[n] = prefix;
            r.prefix_lengths[n] = length;
            ++n;
        }
        records.push_back(r);
    }
}

void own_ipv4_addresses(uint32_t if_index, cl::ip_adr hint, route_info_record& r)
{
    // Cleared first, so that each early return below leaves a zero own address, which
    // get_best_route takes as having none.
    r.own_ip = cl::ip_adr{};
    r.subnet_mask = cl::ip_adr{};
    std::memset(r.addresses, 0, sizeof r.addresses);
    uint32_t size = 0;
    const uint32_t probe = iphlp::get_ip_addr_table(nullptr, &size, false);
    // The call without a buffer is expected to fail and report the size needed. Any other result,
    // success included, leaves no table to read.
    if (probe != iphlp::error_insufficient_buffer) {
        cl::trace_format(&cl::msg_tracer, "GetIpAddrTable returned %?, sz=%?\n", probe, size);
        return;
    }
    std::vector<uint8_t> buffer(size);
    auto* table = reinterpret_cast<iphlp::mib_ipaddrtable*>(buffer.data());
    // If the table grew since the size was asked, this call fails as well and the record stays
    // without own addresses.
    if (iphlp::get_ip_addr_table(table, &size, false) != iphlp::no_error)
        return;
    cl::trace_format(&cl::msg_tracer, "Searching for idx %#x\n", if_index);
    bool matched_subnet = false;
    uint32_t count = 0;
    for (uint32_t i = 0; i < table->num_entries; ++i) {
        const iphlp::mib_ipaddrrow& e = table->table[i];
        // A zero address would also end the list early for its readers, which stop at the first
        // zero slot.
        if (!e.addr)
            continue;
        cl::ip_adr addr, mask;
        std::memcpy(addr.b.data(), &e.addr, 4);
        std::memcpy(mask.b.data(), &e.mask, 4);
        cl::trace_format(&cl::msg_tracer, "   index=%#x addr=%? mask=%? ip_type=0x%x\n", e.index, addr, mask,
                         uint32_t(e.type));
        if (e.index != if_index)
            continue;
        const cl::ip_adr network = be(mask) ? ip_and(addr, mask) : all_ones;
        if (!matched_subnet && be(hint) && ip_and(hint, mask) == ip_and(addr, mask)) {
            cl::trace_write(&cl::msg_tracer, "      matched subnet\n");
            r.own_ip = addr;
            r.subnet_mask = mask;
            matched_subnet = true;
            // Keeps the chosen own address in the list even when 15 others came before it; the
            // search below then finds it present and does not add it again.
            if (count == 15) {   // a full list gives up its last slot
                r.addresses[14] = addr;
                r.masks[14] = mask;
                r.networks[14] = network;
            }
        } else if (!matched_subnet && count == 0) {
            cl::trace_write(&cl::msg_tracer, "      matched\n");
            r.own_ip = addr;
            r.subnet_mask = mask;
        }
        bool present = false;
        // An address that appears twice keeps its slot and takes the mask and network of the later
        // row.
        for (uint32_t k = 0; k < count; ++k)
            if (r.addresses[k] == addr) {
                r.masks[k] = mask;
                r.networks[k] = network;
                present = true;
            }
        // Stops at 15 of the 16 slots, so that the last one stays zero and ends the list.
        if (!present && count < 15) {
            r.addresses[count] = addr;
            r.masks[count] = mask;
            r.networks[count] = network;
            ++count;
        }
    }
}

void resolve_router_mac_v4(route_info_record& r)
{
    std::vector<iphlp::mib_ipnetrow> neighbours;
    bool found = false;
    if (iphlp::get_ip_net_table(neighbours) == iphlp::no_error)
        for (const iphlp::mib_ipnetrow& n : neighbours) {
            if (!usable_mac(n.phys_addr, n.phys_addr_len))
                continue;
            cl::ip_adr addr;
            std::memcpy(addr.b.data(), &n.addr, 4);
            cl::trace_format(&cl::msg_tracer, "   ip=%?, mac=%?\n", addr, mac_of(n.phys_addr));
            // The first match is kept, but the loop goes on so that the trace shows every usable
            // neighbour.
            if (!found && addr == r.router_ip) {
                r.router_mac = mac_of(n.phys_addr);
                found = true;
            }
        }
    // A zero router address, as on a directly connected route, is not looked up; the record then
    // gets no hardware address and no subnet override.
    if (!found && be(r.router_ip)) {
        if (r.is_mobile) {
            // No ARP request is sent on a mobile interface; the CRC-32 of its GUID serves as the
            // router's hardware address. A CRC of 0x12345678 gives 78:56:34:12:00:00. The same
            // GUID gives the same address in every run, so the path compares equal and its
            // override key stays the same.
            uint32_t crc = 0xFFFFFFFF;
            cl::crc32_update(crc, r.guid, 16);
            crc ^= 0xFFFFFFFF;
            r.router_mac = cl::eth_adr{{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24), 0, 0}};
            found = true;
        } else {
            // Asks the network only when the neighbour table had no usable entry. The address is
            // copied bytewise because SendARP expects it in network byte order.
            uint32_t destination;
            std::memcpy(&destination, r.router_ip.b.data(), 4);
            uint8_t mac[8];
            uint32_t length = sizeof mac;
            const uint32_t error = iphlp::send_arp(destination, 0, mac, &length);
            if (error != iphlp::no_error) {
                cl::trace_format(&cl::msg_tracer, "SendARP returned error %?\n", error);
            } else {
                r.router_mac = mac_of(mac);
                cl::trace_format(&cl::msg_tracer, "   ip=%?, mac=%?\n", r.router_ip, r.router_mac);
                found = true;
            }
        }
    }
    if (found)
        apply_subnet_override(r);
}

void resolve_router_mac_v6(route_info_record& r)
{
    std::string text = "Find MAC address for IPv6 router address:\n";
    std::vector<iphlp::mib_ipnet_row2> neighbours;
    const uint32_t error = iphlp::get_ip_net_table2(uint32_t(winsock::af_inet6), neighbours);
    if (error != iphlp::no_error)
        text += cl::format("GetIpNetTable2 returned %?\n", error);
    for (const iphlp::mib_ipnet_row2& n : neighbours) {
        cl::ipv6_adr addr;
        std::memcpy(addr.b.data(), n.address.ipv6.addr, 16);
        // Takes the first usable entry for the router. Unlike the IPv4 lookup it sends no request
        // of its own, so a router missing from the neighbour table leaves router_mac_v6 at zero.
        if (!usable_mac(n.physical_address, n.physical_address_length) || addr.b[0] == 0xFF ||
            addr != r.router_ip_v6)
            continue;
        r.router_mac_v6 = mac_of(n.physical_address);
        text += cl::format("   ipv6=%?, mac=%?\n", addr, r.router_mac_v6);
        break;
    }
    cl::trace_write(&cl::msg_tracer, text);
}

void collect_ipv6_prefixes(route_info_record& r, std::vector<std::pair<cl::ipv6_adr, uint32_t>>& list)
{
    // Masks before comparing, so that addresses of one network give one entry: 2001:db8:1::5/64
    // and 2001:db8:1::9/64 both become 2001:db8:1::/64. The same prefix with another length is a
    // separate entry.
    auto add = [&list](const cl::ipv6_adr& p, uint32_t length) {
        const cl::ipv6_adr m = masked(p, length);
        for (const auto& e : list)
            if (e.first == m && e.second == length)
                return;
        list.emplace_back(m, length);
    };
    std::string text = cl::format("IPv6 addresses of adapter with interface %?:\n", r.if_index);
    uint32_t size = 15360;
    std::vector<uint8_t> buffer;
    uint32_t error = iphlp::error_buffer_overflow;
    // Each overflow stores the size needed, and the next round allocates that much. Several rounds
    // are allowed because the adapter list can grow between two calls; after five the error is
    // traced and the forward table is still read.
    for (int call = 0; call < 5 && error == iphlp::error_buffer_overflow; ++call) {
        buffer.assign(size, 0);
        error = iphlp::get_adapters_addresses(uint32_t(winsock::af_inet6), 0xE, nullptr,
                                              reinterpret_cast<iphlp::ip_adapter_addresses*>(buffer.data()), &size);
    }
    if (error != iphlp::no_error) {
        text += cl::format("GetAdaptersAddresses returned error %?\n", error);
    } else {
        for (auto* a = reinterpret_cast<iphlp::ip_adapter_addresses*>(buffer.data()); a; a = a->next) {
            // An adapter has separate indexes for IPv4 and IPv6, so a match of either one selects
            // it.
            if (a->ipv6_if_index != r.if_index && a->if_index != r.if_index)
                continue;
            for (auto* u = a->first_unicast_address; u; u = u->next) {
                if (!u->address.sockaddr || u->address.length < int(sizeof(winsock::sockaddr_in6)))
                    continue;
                cl::ipv6_adr addr;
                std::memcpy(addr.b.data(), reinterpret_cast<winsock::sockaddr_in6*>(u->address.sockaddr)->addr, 16);
                text += cl::format("   %?/%?", addr, uint32_t(u->on_link_prefix_length));
                add(addr, u->on_link_prefix_length);
                if (addr == r.own_ip_v6) {
                    text += cl::format(" (own ip, prefix_len=%?, origin=%?)", uint32_t(u->on_link_prefix_length), 0);
                    // Replaces the length taken from the route, which describes the destination: a
                    // default route gives 0 there, while the own address may be on a /64.
                    r.prefix_len = u->on_link_prefix_length;
                }
                text += "\n";
            }
        }
    }
    text += cl::format("IPv6 forward table for interface %?:\n", r.if_index);
    std::vector<iphlp::mib_ipforward_row2> routes;
    if (iphlp::get_ip_forward_table2(uint32_t(winsock::af_inet6), routes) != iphlp::no_error) {
        text += cl::format("GetIpForwardTable2 returned error %?\n", uint32_t(iphlp::error_can_not_complete));
    } else {
        for (const iphlp::mib_ipforward_row2& route : routes) {
            if (route.interface_index != r.if_index)
                continue;
            cl::ipv6_adr destination, next;
            std::memcpy(destination.b.data(), route.destination_prefix.prefix.ipv6.addr, 16);
            std::memcpy(next.b.data(), route.next_hop.ipv6.addr, 16);
            text += cl::format("   %?/%?", destination, uint32_t(route.destination_prefix.prefix_length));
            // A zero next hop means the destination is reached directly on this interface, so its
            // prefix belongs in the list; routes through a router are only traced.
            if (next != cl::ipv6_adr{})
                text += cl::format(", NextHop=%?", next);
            else {
                text += ", on-link";
                add(destination, route.destination_prefix.prefix_length);
            }
            text += cl::format(", metric=%?\n", route.metric);
        }
    }
    text += "IPv6 subnet:\n";
    // Multicast prefixes are hidden in the trace but stay in the list, as do link-local ones;
    // get_best_route filters out both when it fills the record.
    for (const auto& [prefix, length] : list)
        if (prefix.b[0] != 0xFF)
            text += cl::format("   %?/%?%?\n", prefix, length, link_local(prefix) ? "  (link-local)" : "");
    cl::trace_write(&cl::msg_tracer, text);
}

}  // namespace velkond
