// tcp_options.h: the TCP option rewriting of connection set-up segments and
// the window rescaling of later segments for receive-window expansion, with
// what the SYN rewriting layer shares of it (the option walk, the
// checksum-aware writes, the MSS clamp).
#pragma once

#include <algorithm>
#include <cstdint>

#include "driver/common/tcp_con.h"
#include "driver/common/ts_info.h"

struct chain_parts;
struct rwin_expand_context;
class ts_analyze;

// The options of a SYN that the rewriting touches (null when absent). The
// walk stays within the option bytes: a length byte that is missing, below
// 2 or reaches past the options ends it.
struct tcp_syn_options {
    uint8_t* wscale = nullptr;   // kind 3, length 3
    uint8_t* mss = nullptr;      // kind 2, length 4
    uint8_t* timestamp = nullptr;   // kind 8, length 10 (the last one)
    bool ended = false;             // an end-of-list option stands before the end
};
tcp_syn_options tcp_syn_options_find(uint8_t* options, uint32_t length);

// Writes into a segment's TCP header: directly when the adapter completes
// the checksum of a sent packet, else with an incremental update of the
// checksum field (a received packet's too, whether or not its adapter
// verified it: a wrong sum stays wrong by the same amount, a right one right).
struct tcp_header_writer {
    uint8_t* checksum = nullptr;
    bool direct = false;
    void put8(uint8_t* p, uint8_t v) const;
    void put16(uint8_t* p, uint16_t v) const;
};
// The packet's TCP header is there whole (20 bytes and its options).
bool tcp_header_readable(const ts_info& info);
// Sent, and the adapter computes the TCP checksum (the field holds only the
// pseudo header's sum), or the IPv4 header checksum.
bool tcp_checksum_by_adapter(const ts_info& info);
bool ip_checksum_by_adapter(const ts_info& info);
tcp_header_writer tcp_writer_of(const ts_info& info);

// The shift the window limiter needs for its expanded window (0 without a
// limiter or without the context).
uint8_t rwin_expand_wscale(const rwin_expand_context* x);
// The mask an MSS is aligned with: all ones, or with align_mss on and a
// window limiter, all ones shifted left by min(expand_wscale, 10).
uint32_t mss_align_mask(const rwin_expand_context* x);

// The MSS clamp to the line's cell fit: m masked, plus the IP and TCP
// header bytes (40, IPv6 60), fitted; the fitted size less the headers, at
// least 536, when that is below m; else m.
template <class Fit>
uint16_t tcp_mss_clamp(uint16_t m, uint32_t mask, bool ipv6, Fit fit)
{
    const uint32_t h = ipv6 ? 60 : 40;
    const uint32_t f = fit((m & mask) + h);
    const uint32_t l = std::max<uint32_t>(f - h, 536);   // unsigned: a fit below h changes nothing
    return l < m ? uint16_t(l) : m;
}

// The expansion context of the analysis layer's chain while its port shapes
// (state 2); null otherwise: then the option scan does not run.
rwin_expand_context* rwin_expand_of(const ts_analyze& layer);
// The egress side's call for a packet leaving the chain: a received segment
// of a tracked connection gets the option scan.
void tcp_option_scan_leaving(ts_info& info);

// Sent segments from the analysis, received ones from the egress side, of a
// tracked connection while the port shapes: SYNs get their options
// adjusted (while expand_rwin is on), other segments their window rescaled
// between the shift one end uses and the one the other end expects.
void tcp_option_scan(rwin_expand_context* x, ts_info& info, tcp_con& con);
// The SYN part: missing window-scale and MSS options inserted, the MSS
// aligned, the window-scale shift raised or hidden from the local stack.
void tcp_option_adjust(rwin_expand_context* x, ts_info& info, tcp_con& con);
