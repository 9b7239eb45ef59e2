// route_requests.cpp: the routes and interface-list requests of the control
// device: user mode's view of the routing table, ARP cache and live
// interfaces turned into LAN ports (created, completed, dropped) and WAN
// ports completed with their addresses or dropped with their interface.
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/address/address.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/sync/mutex_auto.h"
#include "common/trace/tracer.h"
#include "driver/control/global_settings.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_lan_flag.h"
#include "driver/port/port_listings.h"
#include "driver/port/port_table.h"
#include "driver/port/router_requests.h"
#include "driver/control/shared_stat_info.h"

// Two control requests arrive here as raw bytes and end as edits to the port table, made while
// port_table.lock is held. routes_ioctl decodes its whole input first, then runs three passes in a
// fixed order: drop LAN ports no record keeps, create or update LAN ports, fill in addresses of
// existing WAN ports. interfaces_ioctl removes WAN ports by chain, so ports sharing a chain stay
// or go together. The flag below is shared by both address families' handling only through
// copy_v4, which raises it; routes_ioctl and request_counts_reset lower it.
std::atomic<bool> limited_broadcast{false};

namespace {

// The counts of the last routes request and the last interface list, kept
// to trace a change once.
std::atomic<uint32_t> last_route_count{0};
// Updated with exchange, which stores the new count and returns the old one in a single step, so
// an unchanged count stays silent.
std::atomic<uint32_t> last_interface_count{0};

// The last field, the connection name, starts at 956 and takes 256 two-byte units: 956 + 512 =
// 1468.
constexpr uint32_t route_record_size = 1468;

// One route record as user mode lays it out (little-endian, no padding).
struct route_record {
    uint32_t interface_type = 0;
    uint32_t ifindex = 0;
    cl::ip_adr router_ip{}, ip_addr{}, net_ip{}, subnet_mask{}, ping_dest{};
    int32_t prefix_len = 0;
    cl::ipv6_adr router_ip_v6{}, ip_addr_v6{}, ping_dest_v6{};
    cl::ip_adr secondary_ip[16]{}, secondary_mask[16]{}, secondary_net[16]{};
    cl::ipv6_adr secondary_ipv6[32]{};
    int32_t secondary_prefix_len[32]{};
    uint8_t guid[16]{};
    cl::eth_adr router_mac{}, router_mac_v6{}, interface_mac{};
    bool is_ipv6 = false, is_wan = false, limited_broadcast = false, is_raw_ip = false, ignore_link_speed = false;
    char16_t conn_name[256]{};

    // The router MAC of the record's family.
    const cl::eth_adr& family_router_mac() const { return is_ipv6 ? router_mac_v6 : router_mac; }
};

// The number of bytes copied is the size of the destination, so a field's declared type sets its
// width. memcpy allows any alignment of the source. Nothing is bounds-checked here: the caller
// must supply a full record.
template <typename T>
void read_at(const uint8_t* base, uint32_t offset, T& value)
{
    std::memcpy(&value, base + offset, sizeof value);
}

// The offsets below define the layout, not the order of the struct's members. The struct can't be
// laid over the buffer: ifindex is read at 8 although its member follows a 4-byte one, and bytes 4
// to 7 and byte 952 are not read at all.
route_record parse_record(const uint8_t* in)
{
    route_record r;
    read_at(in, 0, r.interface_type);
    read_at(in, 8, r.ifindex);
    read_at(in, 12, r.router_ip.b);
    read_at(in, 16, r.ip_addr.b);
    read_at(in, 20, r.net_ip.b);
    read_at(in, 24, r.subnet_mask.b);
    read_at(in, 28, r.ping_dest.b);
    read_at(in, 32, r.prefix_len);
    read_at(in, 36, r.router_ip_v6.b);
    read_at(in, 52, r.ip_addr_v6.b);
    read_at(in, 68, r.ping_dest_v6.b);
    // Three parallel arrays of 64 bytes each, at 84, 148 and 212. Entry 15 of the last starts at
    // 212 + 60 = 272 and ends at 276, where the IPv6 addresses begin.
    for (uint32_t i = 0; i < 16; ++i) {
        read_at(in, 84 + 4 * i, r.secondary_ip[i].b);
        read_at(in, 148 + 4 * i, r.secondary_mask[i].b);
        read_at(in, 212 + 4 * i, r.secondary_net[i].b);
    }
    for (uint32_t i = 0; i < 32; ++i) {
        read_at(in, 276 + 16 * i, r.secondary_ipv6[i].b);
        read_at(in, 788 + 4 * i, r.secondary_prefix_len[i]);
    }
    read_at(in, 916, r.guid);
    read_at(in, 932, r.router_mac.b);
    read_at(in, 938, r.router_mac_v6.b);
    read_at(in, 944, r.interface_mac.b);
    // Flags are single bytes and any nonzero value counts as true; comparing avoids copying an
    // arbitrary byte into a bool.
    r.is_ipv6 = in[950] != 0;
    r.is_wan = in[951] != 0;
    r.limited_broadcast = in[953] != 0;
    r.is_raw_ip = in[954] != 0;
    r.ignore_link_speed = in[955] != 0;
    read_at(in, 956, r.conn_name);
    return r;
}

// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" of the interface GUID.
std::string guid_name(const uint8_t* g)
{
    // The first three groups are read as integers and the last eight bytes are printed one by one.
    // On a little-endian machine the leading bytes 78 56 34 12 therefore print as 12345678.
    uint32_t d1;
    uint16_t d2, d3;
    std::memcpy(&d1, g, 4);
    std::memcpy(&d2, g + 4, 2);
    std::memcpy(&d3, g + 6, 2);
    // The text is 32 hex digits and 4 dashes, 36 characters plus the terminator, so 40 is enough.
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1, d2, d3, g[8], g[9],
                  g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

bool is_zero(const cl::eth_adr& mac) { return mac == cl::eth_adr{}; }

bool lan(const ndis_client* p) { return !p->is_wan; }

// The port's router MAC of a family; zero without a record.
cl::eth_adr port_router_mac(const ndis_client* p, bool v6)
{
    if (!p->info)
        return {};
    return v6 ? p->info->router_mac_v6 : p->info->router_mac;
}

void copy_v4(stat_info& s, const route_record& r)
{
    s.ip_addr = r.ip_addr;
    s.subnet_mask = r.subnet_mask;
    s.net_ip = r.net_ip;
    s.ping_dest = r.ping_dest;
    std::memcpy(s.secondary_ip, r.secondary_ip, sizeof s.secondary_ip);
    std::memcpy(s.secondary_mask, r.secondary_mask, sizeof s.secondary_mask);
    std::memcpy(s.secondary_net, r.secondary_net, sizeof s.secondary_net);
    // Only ever raised here, so one v4 record with the flag is enough, whatever the others say.
    // That works because routes_ioctl clears it before the records are applied.
    if (r.limited_broadcast)
        limited_broadcast = true;
}

void copy_v6(stat_info& s, const route_record& r)
{
    s.ip_addr_v6 = r.ip_addr_v6;
    s.prefix_len = r.prefix_len;
    s.ping_dest_v6 = r.ping_dest_v6;
    std::memcpy(s.secondary_ipv6, r.secondary_ipv6, sizeof s.secondary_ipv6);
    std::memcpy(s.secondary_prefix_len, r.secondary_prefix_len, sizeof s.secondary_prefix_len);
}

// Takes the port out of the table and drops the table's reference; the
// caller holds the table's lock.
void remove_locked(ndis_client* port)
{
    // The entry leaves the table before its reference is dropped, so the table never lists a port
    // it no longer holds. Callers must not use the port afterwards unless they hold a reference of
    // their own.
    std::erase(port_table.ports, port);
    client_release(port);
}

// First pass: a LAN port stays only when some record of its interface keeps
// its router MAC of that record's family.
void drop_unkept_lan_ports(const std::vector<route_record>& records)
{
    std::string pending;
    // The loop walks a copy because remove_locked erases from the table's own vector, which would
    // invalidate the iteration.
    const std::vector<ndis_client*> ports = port_table.ports;
    for (ndis_client* p : ports) {
        if (!lan(p))
            continue;
        bool kept = false;
        for (const route_record& r : records) {
            if (r.ifindex != p->ifindex)
                continue;
            const cl::eth_adr current = port_router_mac(p, r.is_ipv6);
            const cl::eth_adr& offered = r.family_router_mac();
            pending += cl::format("ifindex=%#x: %? router_mac current: %?, new: %?\n", r.ifindex,
                                  r.is_ipv6 ? "v6" : "v4", current, offered);
            // A port with router MAC A is kept by a record offering A or a zero MAC, but not by
            // one offering B. A port with no MAC in the record's family can't be kept by that
            // record, though one of the other family may still keep it.
            if (!is_zero(current) && (offered == current || is_zero(offered))) {
                kept = true;
                break;
            }
        }
        if (kept)
            continue;
        const stat_info empty{};
        const stat_info& s = p->info ? *p->info : empty;
        // Traced before the removal, while the table's reference still keeps the port and its
        // record alive.
        cl::trace_format(&cl::msg_tracer,
                         "%?disconnect LAN: ip_addr=%? router_mac=%?, ip_addr_v6=%? router_mac_v6=%?, ifindex=%#x\n",
                         pending, s.ip_addr, s.router_mac, s.ip_addr_v6, s.router_mac_v6, p->ifindex);
        remove_locked(p);
    }
}

ndis_client* first_port_of(uint32_t ifindex)
{
    for (ndis_client* p : port_table.ports)
        if (p->ifindex == ifindex)
            return p;
    return nullptr;
}

// Second pass, one LAN record with a router MAC of its family.
void apply_lan_record(const route_record& r)
{
    // The search happens for each record, so a v4 and a v6 record of one interface meet in the
    // same port: the first creates it, the second finds it and adds its family.
    ndis_client* port = first_port_of(r.ifindex);
    const bool new_port = !port;
    if (new_port) {
        port = new ndis_client(guid_name(r.guid), false);
        // This is the table's reference, the one remove_locked drops.
        port->refs.fetch_add(1);
        port->ifindex = r.ifindex;
        port_table.ports.push_back(port);
    }
    // The port stays in the table without a record. The next routes request reads its router MAC
    // as zero, so the first pass drops it and a usable LAN record can create it anew.
    if (!port->info)
        return;   // no statistics record (memory short): nothing to store
    stat_info& s = *port->info;
    // Must be read before copy_v4 or copy_v6 overwrites the ping destination. A zero one means
    // that this family has not been filled in yet, even if the port already exists for the other
    // family.
    const bool new_connection = r.is_ipv6 ? s.ping_dest_v6 == cl::ipv6_adr{} : s.ping_dest == cl::ip_adr{};
    std::string changes;
    if (!r.is_ipv6) {
        copy_v4(s, r);
        if (new_port) {
            s.router_ip = r.router_ip;
            s.router_mac = r.router_mac;
        } else {
            // A zero router address in the record does not erase a known one. The MAC below needs
            // no such test, since routes_ioctl passes only records whose family MAC is nonzero.
            if (r.router_ip != cl::ip_adr{} && r.router_ip != s.router_ip) {
                s.router_ip = r.router_ip;
                s.route_changed = 1;
            }
            if (r.router_mac != s.router_mac) {
                s.router_mac = r.router_mac;
                s.route_changed = 1;
            }
        }
    } else {
        // The old and new address lists are compared here because copy_v6 below replaces the old
        // one.
        if (!new_connection)
            changes = ipv6_changes_text(s.secondary_ipv6, s.secondary_prefix_len, r.secondary_ipv6,
                                        r.secondary_prefix_len);
        s.is_ipv6 = 1;
        copy_v6(s, r);
        if (new_port) {
            s.router_ip_v6 = r.router_ip_v6;
            s.router_mac_v6 = r.router_mac_v6;
        } else {
            if (r.router_ip_v6 != cl::ipv6_adr{} && r.router_ip_v6 != s.router_ip_v6) {
                s.router_ip_v6 = r.router_ip_v6;
                s.route_changed = 1;
            }
            if (r.router_mac_v6 != s.router_mac_v6) {
                s.router_mac_v6 = r.router_mac_v6;
                s.route_changed = 1;
            }
        }
    }
    // These fields are taken only when the port is created; later records for the same interface
    // leave them as they are.
    if (new_port) {
        const global_settings* g = the_global_settings();
        s.ts_state = g && g->shape ? 2 : 1;
        s.interface_mac = r.interface_mac;
        s.is_raw_ip = r.is_raw_ip;
        s.ignore_link_speed = r.ignore_link_speed;
        s.interface_type = r.interface_type;
        s.ifindex = r.ifindex;
        port_update_lan_flag(s, nullptr);
        s.route_changed = 1;
        // A name that fills all 256 units has no terminator, so the scan is bounded. The
        // terminator then goes to index 256, which means the destination needs room for 257 units.
        size_t n = 0;
        while (n < 256 && r.conn_name[n])
            ++n;
        std::memcpy(s.conn_name, r.conn_name, n * sizeof(char16_t));
        s.conn_name[n] = 0;
    }
    const cl::ip_adr broadcast{{255, 255, 255, 255}};
    // Broadcast and multicast addresses (first byte 224 to 239) don't name a single host, so no
    // cached MAC could be the router's.
    if (is_zero(s.router_mac) && s.router_ip != cl::ip_adr{} && s.router_ip != broadcast &&
        !(s.router_ip.b[0] >= 224 && s.router_ip.b[0] <= 239)) {
        for (const arp_entry& e : arp_cache)
            if (e.address == s.router_ip) {
                s.router_mac = e.mac;
                cl::trace_format(&cl::msg_tracer, "arp_cache: retrieved %? %? from cache\n", e.address, e.mac);
                break;
            }
    }
    if (new_connection && !r.is_ipv6)
        cl::trace_format(&cl::msg_tracer, "new LAN v4 connection: router_mac=%? ip_addr=%? ifindex=%#x\n",
                         s.router_mac, s.ip_addr, r.ifindex);
    else if (new_connection)
        cl::trace_format(&cl::msg_tracer, "new LAN v6 connection: router_mac_v6=%? ifindex=%#x ipv6=%?\n",
                         s.router_mac_v6, r.ifindex, ipv6_list_text(s.secondary_ipv6, s.secondary_prefix_len));
    else if (!changes.empty())
        cl::trace_format(&cl::msg_tracer, "changed LAN v6 connection: %?\n", changes);
}

// Third pass, one WAN record with an address: every port of its interface
// and the record its chain uses take the addresses.
void apply_wan_record(const route_record& r)
{
    // This pass adds and removes no ports, so it can walk the table directly. A record whose
    // interface has no port changes nothing.
    for (ndis_client* p : port_table.ports) {
        if (p->ifindex != r.ifindex || !p->info)
            continue;
        // The chain may use the record of another port, so both are written. The traces below run
        // only for the port whose own record the chain uses, which avoids repeating the line for
        // its siblings.
        stat_info* chain_record = p->chain ? p->chain->info : nullptr;
        if (r.is_ipv6) {
            copy_v6(*p->info, r);
            if (chain_record)
                copy_v6(*chain_record, r);
            if (chain_record == p->info)
                cl::trace_format(&cl::msg_tracer,
                                 "new WAN v6 connection ready: router_mac_v6=%? ip_addr_v6=%? ifindex=%#x\n",
                                 p->info->router_mac_v6, p->info->ip_addr_v6, r.ifindex);
        } else {
            copy_v4(*p->info, r);
            if (chain_record)
                copy_v4(*chain_record, r);
            if (chain_record == p->info)
                cl::trace_format(&cl::msg_tracer, "new WAN v4 connection ready: router_mac=%? ip_addr=%? ifindex=%#x\n",
                                 p->info->router_mac, p->info->ip_addr, r.ifindex);
        }
    }
}

}  // namespace

void request_counts_reset()
{
    last_route_count.store(0);
    last_interface_count.store(0);
    limited_broadcast = false;
}

// Both arrays must have 32 entries. The map orders the text by address bytes, so the slot order
// doesn't matter; zero slots are skipped, and for a repeated address the last prefix wins.
std::string ipv6_list_text(const cl::ipv6_adr* addresses, const int32_t* prefixes)
{
    std::map<std::array<uint8_t, 16>, int32_t> set;
    for (int i = 0; i < 32; ++i)
        if (addresses[i] != cl::ipv6_adr{})
            set[addresses[i].b] = prefixes[i];
    std::string text;
    for (const auto& [address, prefix] : set)
        text += cl::format("%?/%?, ", cl::ipv6_adr{address}, prefix);
    // Removes the final comma and space. With an empty list, size() - 2 would wrap around to a
    // huge length.
    if (!text.empty())
        text.resize(text.size() - 2);
    return text;
}

nt::status routes_ioctl(nt::irp* request)
{
    cl::mutex_auto g(&port_table.lock);
    // No input means no routes: every LAN port goes, while WAN ports are left alone.
    if (request->input_length == 0) {
        if (last_route_count.exchange(0) != 0)
            cl::trace_msg_sz("routes: none\n");
        const std::vector<ndis_client*> ports = port_table.ports;
        for (ndis_client* p : ports)
            if (lan(p))
                remove_locked(p);
        return nt::status::success;
    }
    // The length is checked before a byte is read; trailing bytes short of a
    // record are ignored.
    if (request->input_length < route_record_size || request->system_buffer.size() < request->input_length)
        return nt::status::unsuccessful;
    // Whole records only: 3000 bytes give 2 records, and the last 64 bytes are unused.
    const uint32_t count = request->input_length / route_record_size;
    if (last_route_count.exchange(count) != count)
        cl::trace_format(&cl::msg_tracer, "routes: %?\n", count);
    std::vector<route_record> records;
    records.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        records.push_back(parse_record(request->system_buffer.data() + size_t(i) * route_record_size));

    // All records are decoded before this, since a port may be kept by any of them. Dropping comes
    // first so that a port whose router MAC changed, with no other record keeping it, is replaced
    // by a new port in the next pass.
    drop_unkept_lan_ports(records);
    limited_broadcast = false;
    for (const route_record& r : records)
        if (!r.is_wan && !is_zero(r.family_router_mac()))
            apply_lan_record(r);
    for (const route_record& r : records)
        if (r.is_wan && (r.ip_addr != cl::ip_adr{} || r.ip_addr_v6 != cl::ipv6_adr{}))
            apply_wan_record(r);
    return nt::status::success;
}

nt::status interfaces_ioctl(nt::irp* request)
{
    if (request->input_length == 0)
        return nt::status::success;
    // Four bytes per interface number; 10 bytes give 2 numbers and the rest is ignored.
    const uint32_t count = request->input_length / 4;
    if (request->system_buffer.size() < size_t(count) * 4)
        return nt::status::unsuccessful;
    std::set<uint32_t> listed;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t ifindex;
        std::memcpy(&ifindex, request->system_buffer.data() + 4 * size_t(i), 4);
        listed.insert(ifindex);
    }
    std::string line = cl::format("Interfaces: %?\n", count);
    // If the count changed, the line is written now. Otherwise it is held and put in front of the
    // first removal, so a request that changes nothing traces nothing.
    if (last_interface_count.exchange(count) != count) {
        cl::trace_write(&cl::msg_tracer, line);
        line.clear();
    }
    cl::mutex_auto g(&port_table.lock);
    // Chains are gathered in full before any port is removed, because one port worth keeping saves
    // every port on its chain, wherever it stands in the table.
    std::set<port_chain*> keep;
    for (ndis_client* p : port_table.ports) {
        if (!p->is_wan || !p->chain)
            continue;
        // A WAN port without an address, or without a record, counts as still being set up and
        // keeps its chain even when its interface is not listed.
        const bool addressed = p->info && (p->info->ip_addr != cl::ip_adr{} || p->info->ip_addr_v6 != cl::ipv6_adr{});
        if (listed.count(p->ifindex) || !addressed)
            keep.insert(p->chain);
    }
    const std::vector<ndis_client*> ports = port_table.ports;
    for (ndis_client* p : ports) {
        if (!p->is_wan || !p->chain || keep.count(p->chain))
            continue;
        const stat_info empty{};
        const stat_info& s = p->info ? *p->info : empty;
        cl::trace_format(&cl::msg_tracer,
                         "%?removing unused ifindex: ip_addr=%? router_mac=%? ip_addr_v6=%? router_mac_v6=%? "
                         "ifindex=%#x\n",
                         line, s.ip_addr, s.router_mac, s.ip_addr_v6, s.router_mac_v6, p->ifindex);
        line.clear();
        remove_locked(p);
    }
    return nt::status::success;
}
