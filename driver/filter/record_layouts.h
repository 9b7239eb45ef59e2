// record_layouts.h: the declared layouts of the connection, per-packet and
// ping records that the analysis, TCP tracking and pinger code will build,
// kept here so that the "sizeof" report measures them before those records
// exist. Each subsystem replaces its layout with its record when it lands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "common/trace/tracer.h"

namespace record_layout {

// Every packet block reserves this much for its per-packet information.
inline constexpr size_t ts_info_size = 288;

// The two links that anchor an intrusive list: head and tail.
struct list_anchor {
    void* head;
    void* tail;
};

// The common base of the TCP and the UDP connection record; its one
// virtual operation says whether layer-7 detection is done.
struct xcb_base {
    virtual bool is_done() const = 0;
    std::string prot_data;
    std::string host;
    int32_t pid;
    uint16_t program;
    uint8_t prog_flags;
    uint32_t l7;
    uint8_t flags;
    uint8_t remote[16];
    uint8_t local[16];
    uint16_t remote_port;
    uint16_t local_port;
    void* cls;
    void* saved_cls;
    uint64_t serial;
    std::string meta_name;
    uint64_t created_us;
    std::string meta_prot_data;
    uint32_t meta_l7;
    uint16_t meta_program;
    uint8_t meta_closed;

protected:
    ~xcb_base() = default;
};

struct udp_con final : xcb_base {
    bool is_done() const override { return done; }
    list_anchor packets;
    cl::tracer dump;
    void* prio;
    uint32_t rate[4];          // previous sent, received; current sent, received
    uint64_t bytes[2];
    uint64_t pkts[2];
    uint64_t created_ms;
    void* dump_file;
    void* detector;
    uint64_t expiry_ms;
    uint8_t dump_mode : 3, refs : 2, done : 1;
};

// One sent echo request, led by the round-trip sample the line statistics
// keeper takes.
struct ping_sig {
    uint64_t sent;             // µs
    uint32_t line_size;
    uint32_t ip_len;
    void* packet;
    uint64_t key;
    uint8_t ttl;
    int8_t kind : 4;
    uint8_t flags;
};

// One direction of a TCP connection.
struct tcp_dir_state {
    std::deque<void*> reorder;
    uint32_t isn, seq, acked, winend;
    uint32_t limited_end;
    uint64_t limited_max;
    uint32_t max_win, rexmit_to;
    uint16_t mss, atu, ltu, syn_window, limited_syn_window;
    uint64_t burst, bulk;
    uint8_t dup_acks : 3, wscale_in : 4;
    uint8_t wscale_out : 4, had_wsopt : 1;
    uint8_t wscale : 4, syn : 1, synack : 1, fin : 1, finack : 1;
    uint8_t wsopt : 1, sack : 1, tsopt : 1, ecn : 1, flow : 1, rst : 1, bulk_mark : 1, lite : 1;
    uint8_t quiet : 1, quiet_count : 4;
};

struct tcp_sent_record {
    uint64_t sent;             // µs
    uint32_t line_size;
    uint32_t ip_len;
    void* packet;
    uint32_t start_seq, end_seq;
    uint8_t beyond_hop;
};

// Seventeen statistics entries of four or two 64-bit counters.
inline constexpr size_t tcp_segment_counters = 52;

// What the receive-window limiter keeps per connection and slot, by its
// roles: stack and limit window ends, the stack's window base, the limited
// window, the last SYN's window field, received payload of two slots, the
// advertised windows' sum and count, the last advertised window, the step's
// start, the slot's wire bytes, the gap statistics (128-bit sums, count) with
// the slot's received segments, the share percentage, its flags and the slot
// of its last statistics.
struct wlimit_block {
    uint32_t stack_end, limit_end, stack_base, limwin;
    uint16_t syn_window;
    uint32_t rx_payload[2];
    uint64_t window_sum;
    uint32_t window_count, last_window, step_start, slot_bytes;
    uint64_t gap_sum[2];
    uint32_t gap_count;
    uint64_t gap_squares[2];
    uint32_t rx_segments, quot;
    uint8_t loss_capped : 1, release_pending : 1;
    uint32_t stats_slot;
};

struct tcp_con final : xcb_base {
    bool is_done() const override { return l7 != 0 || !detector; }
    tcp_dir_state tx, rx;
    uint32_t ip_rate[4];
    uint32_t payload_rate[4];
    cl::tracer warnings;
    cl::tracer dump;
    uint64_t stats[tcp_segment_counters];
    std::list<tcp_sent_record> sent;
    uint32_t sent_count;
    list_anchor in_driver;
    uint32_t srtt_us;
    bool srtt_valid;
    uint64_t created_ms;
    void* port_stats;
    void* prio_target;
    void* dump_file;
    uint64_t expiry;
    uint32_t last_rewrite_slot;
    void* detector;
    void* owner;
    uint8_t state : 4, refs : 2;
    uint8_t initiator : 1, trouble : 1, end_counted : 1, dump_mode : 3, settled : 1;
    uint8_t limiting : 1, receiving : 1, bulk : 1, lite : 1, holding : 1, creation_arg : 1;
    wlimit_block wlimit;
    list_anchor held;
};

// The kernel's floating-point save area on x64: one 32-bit word.
struct kfloating_save {
    uint32_t dummy;
};

}  // namespace record_layout
