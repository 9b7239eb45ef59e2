// port_table.h: the one table of ports with its lock, the port of a packet
// (built into its chain on first use), WAN ports by link MAC, lookups by
// port number, the ARP cache that teaches router MACs, and the walks over
// the ports of an adapter.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "common/address/address.h"
#include "common/packet/headers.h"
#include "common/packet/mem_block.h"
#include "common/sync/mutex_auto.h"

namespace cl {
class old_connection;
}

// Addresses on the packet path are compared as whole words: the byte
// arrays' own comparison is a library call for each.
inline uint32_t address_word(const cl::ip_adr& a)
{
    uint32_t w;
    std::memcpy(&w, a.b.data(), 4);
    return w;
}
inline bool same_address(const cl::ip_adr& a, const cl::ip_adr& b) { return address_word(a) == address_word(b); }
inline bool same_mac(const cl::eth_adr& a, const cl::eth_adr& b)
{
    uint32_t a4, b4;
    uint16_t a2, b2;
    std::memcpy(&a4, a.b.data(), 4);
    std::memcpy(&b4, b.b.data(), 4);
    std::memcpy(&a2, a.b.data() + 4, 2);
    std::memcpy(&b2, b.b.data() + 4, 2);
    return a4 == b4 && a2 == b2;
}
class ndis_client;
class ndis_connection;
class shared_stat_info;

// The table: ports in insertion order, each entry holding one reference;
// the same lock guards the ARP cache and the statistics slot list.
struct client_table {
    cl::lock_type lock{};
    std::vector<ndis_client*> ports;
    std::vector<shared_stat_info*> stat_blocks;
};
extern client_table port_table;

struct arp_entry {
    cl::eth_adr mac{};
    cl::ip_adr address{};
    uint32_t expiry_ms = 0;
};
extern std::deque<arp_entry> arp_cache;
inline constexpr uint32_t arp_entry_lifetime_ms = 660'000;

// The port that takes the packet, with a reference the caller drops with
// client_release_locked; null when none does. The reader stands just past
// the 14-byte Ethernet header; `info` gets the parse, `flags` bit 0 marks a
// LAN peer exchange packet.
ndis_client* client_for_packet(ndis_connection* adapter, const uint8_t* ethernet, cl::mem_block_rd_base& rd,
                               bool receive, bool is_wan, cl::packet_info& info, uint32_t& flags);
// Does the packet belong to the port? Caller holds the table's lock.
bool client_accepts_packet(ndis_client* port, const uint8_t* ethernet, cl::mem_block_rd_base& rd, bool inbound,
                           cl::packet_info& info, uint32_t& flags);
bool client_v6_local(const ndis_client* port, const cl::ipv6_adr& address);

// A new port in the table (the table holds its one reference); its chain
// is built by its first packet. Route records and WAN line-ups make ports.
ndis_client* client_table_add(std::string_view name, bool is_wan);
// Takes a port out of the table and drops the table's reference.
void client_table_remove(ndis_client* port);

// Caller holds the lock: the port of the number (see the command language),
// or the default port for -1 or an unknown number; null when none is open.
ndis_client* client_find_by_port(int64_t number);
// Caller holds the lock: the port whose chain has the number, open or
// closed; null when no port in the table has it. A command that names a
// number reaches that port or none.
ndis_client* client_find_numbered(uint32_t number);
// Caller holds the lock: whether the number was a chain's whose ports have
// left the table lately (the last closed_numbers_kept such chains).
bool client_number_closed(uint32_t number);
// Caller holds the lock: keeps the number of a chain whose port went.
void client_number_closed_add(uint32_t number);
inline constexpr size_t closed_numbers_kept = 64;
int32_t client_next_port(uint32_t number);
// The chain number of the next open port after this one that has open
// connections; -1 when none follows.
int32_t client_next_active_port(uint32_t chain_number);

// Caller holds the lock. The pair goes into the cache; a LAN port of the
// adapter the ARP came in on whose router has the address learns the MAC
// (a port of another adapter never does).
void arp_learn(const cl::ip_adr& address, const cl::eth_adr& mac, ndis_connection* adapter);
void arp_cache_expire();
// The periodic expiry of the cache on the slow timer, from start to unload.
inline constexpr uint32_t arp_expire_period_ms = 82'500;
void arp_cache_start();

void release_all_ports();
void clients_post_notify();
