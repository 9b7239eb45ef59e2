// tcp_tracker.h: what the parts of the TCP tracker share: the segment being
// processed (its context), sequence arithmetic, and the operations of
// segment processing, the data side and the connection table.
#pragma once

#include <cstdint>
#include <string>

#include "driver/common/tcp_con.h"
#include "driver/analyze/tcp_con_print.h"
#include "driver/analyze/ts_analyze.h"

// The segment being processed.
struct tcp_segment_ctx {
    ts_info* pkt = nullptr;
    ts_analyze* layer = nullptr;
    const uint8_t* tcp = nullptr;       // the TCP header (20 bytes)
    const uint8_t* options = nullptr;   // its options (hdr_len - 20 bytes) or null
    uint32_t payload = 0;               // payload length
    const uint8_t* data = nullptr;      // the payload in order (packet or held copy), or null
    std::string held;                   // the payload of a segment taken from a reorder queue
    tcp_con* con = nullptr;
    tcp_dir_state* s = nullptr;         // the sender's state
    tcp_dir_state* o = nullptr;         // the other side's
    uint32_t seq = 0, ack = 0, win = 0;
    tcp_segment_stats* port = nullptr;
    tcp_segment_stats* stats = nullptr;
    int d = 0;                          // 0 sent, 1 received
    uint32_t hdr_len = 20;
    uint8_t flags = 0;
    bool driver_built = false;          // built by the window limiter
    // A segment put back while a full reorder queue skipped to held data
    // before it: placed again once that data was inspected.
    bool deferred = false;
    uint32_t deferred_seq = 0, deferred_payload = 0;
    uint8_t deferred_flags = 0;
};

// a is after b.
inline int32_t seq_diff(uint32_t a, uint32_t b)
{
    return int32_t(a - b);
}

// Calls f(kind, option, length) for each option of an option area in
// order: END ends the walk, NOP is skipped, and so is the rest after an
// option whose length is below 2 or runs past the area.
template <typename F>
void tcp_options_walk(const uint8_t* o, uint32_t n, F&& f)
{
    for (uint32_t i = 0; o && i < n;) {
        if (o[i] == 0)
            break;
        if (o[i] == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= n || o[i + 1] < 2 || i + o[i + 1] > n)
            break;
        f(o[i], o + i, o[i + 1]);
        i += o[i + 1];
    }
}

// The end of what a side sent as far as the tracker saw it: its highest
// sequence, or the in-order end where that went further.
inline uint32_t sent_end(const tcp_dir_state& d)
{
    return seq_diff(d.highest, d.seq) > 0 ? d.highest : d.seq;
}

// A received segment that starts at or beyond the end of the window the
// local host granted: the host's acceptance test (RFC 9293) drops it.
inline bool received_beyond_window(const tcp_segment_ctx& c, uint32_t at)
{
    return c.d == 1 && seq_diff(at, c.s->winend) >= 0;
}

// Both the port's and the connection's counters.
inline void count_both(tcp_segment_ctx& c, traffic_counter tcp_segment_stats::*field, uint64_t bytes)
{
    (c.port->*field).add(c.d, bytes);
    (c.stats->*field).add(c.d, bytes);
}
inline void count_both(tcp_segment_ctx& c, uint64_t (tcp_segment_stats::*field)[2])
{
    ++(c.port->*field)[c.d];
    ++(c.stats->*field)[c.d];
}

// Segment processing.
bool tcp_segment_process(tcp_segment_ctx& c);
bool tcp_second_syn_check(tcp_segment_ctx& c);
void tcp_syn_options_parse(tcp_segment_ctx& c);
void tcp_ack_process(tcp_segment_ctx& c);
void tcp_rtt_sample(tcp_segment_ctx& c, bool handshake);
bool tcp_rst_verify(tcp_segment_ctx& c);

// The data side: resend filter, sequence check with the reorder queue,
// payload inspection, burst accounting.
bool tcp_resend_in_queue_check(tcp_segment_ctx& c);
bool tcp_sequence_check(tcp_segment_ctx& c);
// The sequence check without its deadline and statistics: in order, old,
// held or (the queue full) skipped to; true: consumed, stop.
bool tcp_sequence_place(tcp_segment_ctx& c);
bool tcp_queue_next(tcp_segment_ctx& c);
void tcp_con_inspect_payload(tcp_segment_ctx& c);
void tcp_burst_account(tcp_segment_ctx& c);
bool http_request_line_check(const uint8_t* b, uint32_t n);
void gap_stat_add(gap_stat& g, uint32_t v);
// Frees a direction's reorder queue and gives its share of the port's
// total back.
void tcp_queue_clear(tcp_table& table, tcp_dir_state& s);

// The packet's sender and receiver: "src:port to dst:port".
std::string tcp_packet_text(const tcp_segment_ctx& c);
