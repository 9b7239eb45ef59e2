// ping_record.h: the records that the driver writes into the shared ping
// queue "ping_q" for user mode: the 48-byte header, the kinds, and the
// neighbour-search body, read from raw bytes with every bound checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/address/address.h"

namespace velkond {

inline constexpr uint32_t ping_record_magic = 0xDBC66A63;
inline constexpr uint32_t ping_header_size = 48;
inline constexpr uint32_t ping_ring_size = 0x10000;   // the ring's data bytes
inline constexpr uint16_t udp_ping_port = 36653;

enum ping_kind : uint8_t { kind_icmp = 0, kind_nm_search = 2, kind_lan_peer = 3, kind_udp_ping = 4 };

// The header of one queue record (fields in host order as the driver wrote them).
struct ping_header {
    uint32_t magic = 0;
    uint32_t length = 0;
    cl::dual_ip_adr source;
    cl::dual_ip_adr destination;
    uint32_t port_number = 0;       // the driver's own value
    uint16_t size_or_port = 0;      // ICMP payload size, or a LAN peer block's UDP port
    uint8_t ttl = 0;                // for a neighbour search: the hops to try
    uint8_t kind = 0;
};

// Reads the header from at least ping_header_size bytes.
ping_header read_ping_header(const uint8_t* bytes);
// The header as the driver writes it (for the tests' records).
void write_ping_header(const ping_header& h, uint8_t* out);
// Magic right and the length at least the header's and no more than the
// ring can ever hold: a record that passes can be read once it is complete.
bool ping_header_sane(const ping_header& h);

struct nm_network {
    uint32_t network = 0;   // network byte order, as sent
    uint32_t mask = 0;
};

// The body of a neighbour-search record: N networks, then M targets (IPv4,
// network byte order). False when the counts do not fit the record.
struct nm_request {
    std::vector<nm_network> networks;
    std::vector<uint32_t> targets;
    uint8_t hops = 0;
    uint32_t local = 0;   // the IPv4 part of the record's source
};
bool read_nm_request(const uint8_t* record, size_t length, nm_request& out);

}  // namespace velkond
