// ping_answer.h: the test-ping signatures of a port (one table per local
// address) and the recogniser of their answers among received ICMP.
#pragma once

#include <cstdint>
#include <map>

#include "driver/common/xcb_base.h"

struct ts_info;

// One sent echo request, led by the round-trip sample the line statistics
// keeper takes.
struct ping_sig {
    uint64_t sent = 0;          // µs
    uint32_t line_size = 0;
    uint32_t ip_len = 0;
    ts_info* packet = nullptr;  // the request while it is in the driver
    uint64_t key = 0;           // echo word << 32 | payload length
    uint8_t ttl = 0;
    int8_t kind = -1;           // -1: not a pinger's ping
    uint8_t flags = 0;
    // Where the request went: only that address echoes it, and only an
    // ICMP error quoting a request to it answers it.
    ip16 remote{};
};

struct ping_address_table {
    std::map<uint64_t, ping_sig> signatures;
    uint32_t count = 0;
    uint32_t last_use = 0;      // low 32 bits of the µs clock
};

using ping_tables = std::map<ip16, ping_address_table>;

// Removes signatures older than 2^25 µs and idle empty tables (600 s).
void ping_tables_expire_idle(ping_tables& tables, uint64_t now_us);

class ts_analyze;
// An ICMP or ICMPv6 packet of the port; false drops it.
bool pinger_packet(ts_analyze& layer, ts_info& info);

// A remembered echo request leaving the port: its round trip starts now, and
// its signature takes the request's size on the line, without which the
// line statistics refuse the answer's sample.
void ping_request_leaves(ts_info& info, uint32_t line_size);
