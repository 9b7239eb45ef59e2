// port_calls.h: what the analysis calls of the ports: the WAN-ARP
// notification, a sent echo request that ties a WAN port (known by its link
// MAC) to its interface index and connection name (built in
// driver/port/wanarp.cpp).
#pragma once

#include <cstdint>

struct chain_parts;

// A sent ICMP or ICMPv6 echo request as the analysis gives it.
struct wanarp_packet {
    const uint8_t* link_header = nullptr;   // the frame's first 12 bytes: destination and source MAC
    const uint8_t* icmp = nullptr;          // the ICMP message, header included, contiguous
    uint32_t length = 0;                    // of the ICMP message
    uint8_t hop_limit = 0;
    bool v6 = false;
    // The chain the request came through: only a WAN port of that chain (so
    // of its adapter) is completed. Null: any WAN port of the link MAC.
    const chain_parts* chain = nullptr;
};

// True when the packet was a whole notification, which has then been acted
// on (the matching WAN port completed, stale ports of its interface dropped,
// the WAN-ARP event signalled); the caller drops such a packet. False for
// every other packet (foreign ones silently, damaged ones traced).
bool wanarp_packet_parse(const wanarp_packet& packet);
