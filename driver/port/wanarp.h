// wanarp.h: the driver's side of the WAN-ARP notification: a sent echo
// request that ties a WAN port (known by its link MAC) to its interface
// index and connection name.
#pragma once

#include <cstdint>

// A sent ICMP or ICMPv6 echo request as the analysis gives it.
struct wanarp_packet {
    const uint8_t* link_header = nullptr;   // the frame's first 12 bytes: destination and source MAC
    const uint8_t* icmp = nullptr;          // the ICMP message, header included, contiguous
    uint32_t length = 0;                    // of the ICMP message
    uint8_t hop_limit = 0;
    bool v6 = false;
};

// True when the packet was a whole notification, which has then been acted
// on (the matching WAN port completed, stale ports of its interface dropped,
// the WAN-ARP event signalled); the caller drops such a packet. False for
// every other packet (foreign ones silently, damaged ones traced).
bool wanarp_packet_parse(const wanarp_packet& packet);
