// tcp_con.h: the TCP connection record as the analysis layer, its listings
// and the binary connection table read it. TCP tracking (segments, states,
// round-trip times, windows) comes with the TCP tracker; until then the
// analysis hands segments to tcp_packet_in, which follows no connection,
// and the port's TCP map stays empty unless a test fills it. Built in
// driver/analyze; the record is here so that every layer can read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "common/trace/tracer.h"
#include "driver/common/xcb_base.h"

struct ts_info;
class ts_analyze;

// TCP states the readers test.
inline constexpr uint8_t tcp_state_half_open = 1;
inline constexpr uint8_t tcp_state_open = 2;
inline constexpr uint8_t tcp_state_reset = 3;
inline constexpr uint8_t tcp_state_closed = 4;

// What the tracker keeps of one side of a connection (the local sender or
// the remote sender): its announced MSS (0 unknown) and its marks.
struct tcp_side {
    uint16_t mss = 0;
    bool syn = false, syn_acked = false, fin = false, fin_acked = false, rst = false;
    bool bulk = false;
};

struct tcp_con final : xcb_base {
    bool is_done() const override { return detection_done; }

    uint8_t state = tcp_state_half_open;
    bool detection_done = false;
    uint64_t good_bytes[2] = {};       // bytes of the "Good segments" counter, sent and received
    uint32_t rate_ip[4] = {};          // IP bytes: previous sent, received; current sent, received
    uint32_t rate_payload[4] = {};
    uint32_t rtt_us = 0;
    uint64_t created_ms = 0;
    uint64_t expiry_ms = 0;
    // The connection's own dump (empty while it has none).
    cl::tracer dump;
    // Kept by the tracker for the conditions of filters: both sides, the
    // connection-wide bulk mark, whether a received packet opened it, and
    // the good segments and used sequence space sent (bytes).
    tcp_side local_side, remote_side;
    bool bulk = false;
    bool opened_rx = false;
    uint64_t good_segments_sent = 0;
    uint64_t seq_space_sent = 0;
};

using tcp_map = std::map<con_key, std::unique_ptr<tcp_con>>;

// A TCP segment of the port; false drops it. Follows no connection yet.
bool tcp_packet_in(ts_analyze& layer, ts_info& info);
// Ends a reset or closed connection for the binary table's report: its
// expiry moves to at least now + 5000 ms and it is marked ended.
void con_mark_for_report(tcp_con& con, uint64_t now_ms);
