// tcp_con.h: the TCP connection record of a port (both directions' sequence
// state, the connection's statistics, sent-segment records, reorder queues).
// The tracker that fills it lives in driver/shaping (tcp_tracker.*); the
// analysis calls it through the operations declared at the end. The record
// is here so that every layer can read it; the port's TCP table beside the
// map is in driver/analyze/tcp_table.h.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "driver/common/paired_con_table.h"
#include "driver/common/lazy_tracer.h"
#include "driver/common/protocol_stats.h"
#include "driver/common/ts_info.h"
#include "driver/common/wlimit_con.h"
#include "driver/common/xcb_base.h"

namespace cl {
class file_trace;
}
struct ts_info;
class ts_analyze;
class l7_interface;   // the detector (driver/classify/l7)

// Connection states.
inline constexpr uint8_t tcp_state_none = 0;
inline constexpr uint8_t tcp_state_init = 1;
inline constexpr uint8_t tcp_state_half_open = tcp_state_init;
inline constexpr uint8_t tcp_state_open = 2;
inline constexpr uint8_t tcp_state_reset = 3;
inline constexpr uint8_t tcp_state_closed = 4;
// The window limiter's bit of a connection whose window its share step
// steers (shown as "R" in the connection listing).
inline constexpr uint8_t wl_receiving = 2;

// TCP header flags.
inline constexpr uint8_t tcp_fin = 0x01, tcp_syn = 0x02, tcp_rst = 0x04, tcp_psh = 0x08, tcp_ack = 0x10,
                         tcp_urg = 0x20, tcp_ece = 0x40, tcp_cwr = 0x80;

// One segment held back because it came before a gap in the byte stream.
struct tcp_held_segment {
    std::string payload;   // copied only while the connection has a detector
    uint32_t start = 0;
    uint16_t length = 0;
    uint8_t flags = 0;
};

// One direction of a connection: the data one side sends. tx is the local
// sender, rx the remote one.
struct tcp_dir_state {
    std::list<tcp_held_segment> reorder;   // allocates nothing while empty
    uint32_t reorder_bytes = 0;   // payload bytes held in the queue
    uint32_t isn = 0;
    uint32_t seq = 0;             // end of the data taken in order (plus SYN and FIN)
    // Highest sequence this side was seen to send, plus one; received data
    // count only where they start inside the window the local host granted
    // (it drops the rest). Ahead of seq while data wait behind a hole.
    uint32_t highest = 0;
    uint32_t acked = 0;           // highest sequence acknowledged by the other side
    uint32_t winend = 0;          // right edge of the window the other side grants
    uint32_t lim_winend = 0;      // kept by the receive-window limiter
    uint64_t lim_max_win = 0x3FFFC000;
    uint32_t max_win = 0;         // largest scaled window the other side advertised
    uint32_t rexmit_to = 0;       // stall deadline (ms, bit 0 set) or 0
    uint16_t mss = 536;
    uint16_t atu = 0, ltu = 0;    // average and largest transfer unit
    uint16_t syn_win = 0, lim_syn_win = 0;
    uint64_t burst = 0, bulk_acc = 0;
    uint8_t dup_acks : 3 = 0;
    uint8_t wscale_in : 4 = 0;
    uint8_t wscale_out : 4 = 0;
    uint8_t had_wsopt : 1 = 0;
    uint8_t wscale : 4 = 0;
    bool syn = false, synack = false, fin = false, finack = false;
    bool wsopt = false, sack = false, tsopt = false, ecn = false, flow = false, rst = false;
    bool bulk = false, lite = false;
    bool quiet = false;
    uint8_t quiet_count = 15;
};

// A sent segment that carries sequence space, kept until acknowledged or
// stale. The egress side stamps the send time and line size as it leaves.
struct tcp_sent_record {
    uint64_t time_us = 0;
    uint32_t line_size = 0;
    uint32_t ip_length = 0;
    uint32_t start = 0, end = 0;
    bool beyond_hop = false;
};

// The receive gaps of a connection (sum, count, sum of squares).
struct gap_stat {
    unsigned __int128 sum = 0;
    uint32_t count = 0;
    unsigned __int128 squares = 0;
};

struct tcp_con final : xcb_base {
    // Out of line, where the detector's type is complete.
    tcp_con();
    ~tcp_con();
    // Settled once a protocol is known or no detector runs.
    bool is_done() const override { return l7_id() != 0 || !detector; }

    tcp_dir_state tx, rx;
    uint32_t rate_ip[4] = {};          // IP bytes: previous sent, received; current sent, received
    uint32_t rate_payload[4] = {};     // new payload bytes, same layout
    lazy_tracer warn;                  // the connection's warnings (none while nobody listens)
    lazy_tracer dump;                  // its dump lines (none while it has no dump)
    tcp_segment_stats stats;
    std::list<tcp_sent_record> sent;   // highest sequence first
    ts_info_link packets;              // in-driver packets: first (next) and last (prev), ts_info_link_con
    uint32_t rtt_us = 0;               // smoothed round-trip time
    bool rtt_valid = false;
    uint64_t created_ms = 0;
    protocol_stats* port_stats = nullptr;
    cl::file_trace* dump_file = nullptr;
    uint64_t expiry_ms = 0;
    uint32_t last_rewrite_slot = 0;
    std::unique_ptr<l7_interface> detector;
    ts_analyze* owner = nullptr;
    uint8_t state = tcp_state_none;
    uint8_t initiator : 1 = 0;         // 0: the first SYN was sent, 1: received
    uint8_t trouble : 1 = 0;
    uint8_t end_counted : 1 = 0;
    uint8_t dump_mode : 3 = 0;
    uint8_t settled : 1 = 0;
    uint8_t wl_bits : 2 = 0;           // window limiter; bit 1 "receiving"
    bool bulk = false, lite = false;
    bool holding = false;
    bool dump_closed = false;
    uint32_t rx_segments_slot = 0;     // received segments of the current slot
    gap_stat gaps;
    uint32_t wl_value = 100;           // the window limiter's start value
    wlimit_con wl;                     // the window limiter's per-connection state

    // Kept for filters and readers that ask the old way.
    bool opened_rx() const { return initiator; }
};

// Record pointers hashed by the records' keys, and found by address pair for
// the filters; the table owns its records.
using tcp_map = paired_con_table<tcp_con>;

// Bounds of the reorder queues: per direction of a connection and for the
// whole port. A segment beyond them passes uninspected.
inline constexpr uint32_t tcp_reorder_max_segments = 64;
inline constexpr uint32_t tcp_reorder_max_bytes = 256 * 1024;
inline constexpr uint32_t tcp_reorder_port_max_bytes = 8 * 1024 * 1024;
inline constexpr uint32_t tcp_reorder_port_max_segments = 8192;

// The analysis variables of the tracker (copied from the global settings).
struct tcp_vars {
    uint32_t max_cons = 20000;
    uint32_t max_halfopen_cons = 2000;
    bool checksum_tcp = false;
    bool tcp_warn = false;
    bool log_sessions = false;
    bool resend_in_queue = false;
    bool global_counters = false;
    bool dump_relseq = false;
    uint32_t unacked_thresh = 4;
};
tcp_vars& the_tcp_vars();

// A TCP segment of the port; false drops it.
bool tcp_packet_in(ts_analyze& layer, ts_info& info);
// The analysis tick: ended connections leave, timed-out ones are marked
// ended, stale sent records go; returns the number of TCP connections.
void tcp_cons_expire(ts_analyze& layer, uint64_t now_ms);
uint32_t cons_expire_check(ts_analyze& layer, uint32_t now_us);
// The egress side: a packet of a tracked connection leaves the chain; its
// sent record takes the send time and the line size.
void tcp_packet_leaves(const ts_info& info, uint32_t line_size);
// Removes one connection from the map, counting its end.
void tcp_con_remove(ts_analyze& layer, tcp_map::iterator it);
// Counts a connection's end in the port's session counters (once).
void tcp_con_end(tcp_con& con);

// Ends a reset or closed connection for the binary table's report: its
// expiry moves to at least now + 5000 ms and it is marked ended.
void con_mark_for_report(tcp_con& con, uint64_t now_ms);
void tcp_con_set_state(tcp_con& con, uint8_t state, uint32_t timeout_ms);
bool tcp_con_timed_out(const tcp_con& con, uint64_t now_ms);
bool con_l7_is_http(const xcb_base& con);
// The bulk variant of the protocol id follows the connection's bulk flag.
void tcp_con_bulk_protocol(tcp_con& con, bool apply_prio);
// Once per slot, from the window limiter's share step: the bulk and lite
// classes of both directions from the last slot's payload bytes, given the
// keeper's maxrx and maxtxraw.
void tcp_con_slot_update(tcp_con& con, uint32_t maxrx, uint32_t maxtxraw);
void tcp_dir_bulk_update(tcp_dir_state& d, uint32_t bytes, uint32_t bulk_threshold, uint32_t quiet_threshold);
