// keeper_history.h: the keeper's history of the line: a ring of 32 slots of
// 2^20 µs in which sent and received packets and round-trip samples are
// accounted, the combined history of the LAN peers, and the ping rows that
// the round-trip history shows for slots that left the ring.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

inline constexpr uint32_t slot_shift = 20;          // a slot is 2^20 µs
inline constexpr uint32_t slot_ring = 32;
inline constexpr uint32_t ping_rows_kept = 255;

// What a slot sends to the LAN peers and sums from them.
struct slot_summary {
    uint32_t sampled_tx = 0, sampled_ack = 0, sampled_tx_data = 0;
    uint32_t line_tx = 0, line_tx_tracked = 0, line_tx_data = 0;
    uint32_t line_rx = 0, line_rx_tcp = 0;
    uint32_t ip_tx = 0, ip_rx = 0;
};

struct slot_record : slot_summary {
    uint32_t first_send_offset = 0xFFFFF, last_ack_offset = 0;
    uint32_t min_rtt_strong = 0xFFFFFFFF, min_rtt_weak = 0xFFFFFFFF;
    uint32_t strong_count = 0, weak_count = 0;
    uint32_t first_rx_offset = 0xFFFFF, first_rx_size = 0;
};

// What the classes of a port sent in a slot, by priority (descending):
// (priority, wire bytes).
using prio_histogram = std::vector<std::pair<int32_t, int32_t>>;

// One row of the round-trip history: strong and weak round-trip ms, send and
// receive load, each text with its own leading comma.
using ping_row = std::array<std::string, 4>;

// A round-trip time shown in ms: 0 without samples, 1 below 1.5 ms, else
// rounded, at most 99 999.
uint32_t rtt_ms(uint32_t count, uint32_t us);
// value × 10 000 / reference, at most 10 000 (0 without a reference).
uint32_t load_per_10000(uint64_t value, uint32_t reference);

struct keeper_history {
    std::array<slot_record, slot_ring> slots{};
    std::array<slot_summary, slot_ring> lan_slots{};
    std::deque<ping_row> ping_rows;
    uint32_t window_start = 0;   // µs at which the oldest slot begins
    uint32_t first_slot = 0;     // ring index of the oldest slot
    uint32_t latest_time = 0;
    uint32_t unacked_carry = 0, lan_unacked_carry = 0, lan_acked_start = 0, lan_peer_count = 0;
    uint32_t slot_count = 0, slot_count_published = 0xFFFFFFFF;

    slot_record& ring(uint32_t age_slots) { return slots[(first_slot + age_slots) & (slot_ring - 1)]; }
    slot_record& newest() { return ring(slot_ring - 1); }
    slot_record& second_newest() { return ring(slot_ring - 2); }
    // The LAN history emptied before the peer exchange sums its peers in.
    void clear_peer_load()
    {
        lan_slots.fill(slot_summary{});
        lan_peer_count = lan_unacked_carry = lan_acked_start = 0;
    }
    // Slots cleared; with lan the LAN history too; now: the latest time.
    void reset(bool lan, uint32_t now);
    // Moves the window n slots on; references of the load percentages of
    // the ping rows: the largest send and receive rates.
    void advance(uint32_t n, uint32_t maxtxraw, uint32_t maxrx);
};
