// conn_snapshot.h: the console tool's decoder of the driver's binary
// connection table into a map of connections kept across passes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace kez {

struct connection_entry {
    uint64_t id = 0;
    bool tcp = false;
    uint8_t local[16] = {};
    uint8_t remote[16] = {};
    uint16_t local_port = 0;
    uint16_t remote_port = 0;
    std::string host;
    uint32_t l7 = 0;
    uint64_t rx_bytes = 0, tx_bytes = 0;
    uint64_t rx_rate = 0, tx_rate = 0;   // bytes per second
    uint64_t start = 0;                  // seconds since 1970
    uint32_t rtt_us = 0;
    std::u16string program, cls, base_cls;
    std::string data;
    bool closed = false;
};

using connection_map = std::map<uint64_t, connection_entry>;

// Replays one reply into the map: entries of the reply are added or
// updated; with keep false, entries the reply does not list stay, closed
// and with zero rates. Returns false (map unchanged) for a reply shorter
// than 64 bytes, with a wrong magic or version, or cut short.
bool decode_connection_snapshot(connection_map& map, std::span<const uint8_t> reply, bool keep);

// Seconds as "5", "1:05", "1:02:05".
std::string format_time_span(uint64_t seconds);

}  // namespace kez
