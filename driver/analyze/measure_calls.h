// measure_calls.h: what the analysis calls of the line measurement: the
// port's pinger and its statistics keeper; a test sees the calls through
// the analysis observer.
#pragma once

#include <cstdint>
#include <string_view>

#include "driver/common/xcb_base.h"

struct ping_sig;
struct ts_info;

class analysis_observer {
public:
    virtual void called(std::string_view what) = 0;

protected:
    ~analysis_observer() = default;
};
void set_analysis_observer(analysis_observer* observer);
analysis_observer* current_analysis_observer();

// The pinger of the packet's port: a sent echo request (the pinger sets
// the signature's flags), a matched answer, a ping event.
void pinger_on_ping_sent(ping_sig& sig, const ts_info& info);
void pinger_on_ping_answer(const ping_sig& sig, bool from_hop, const ts_info& answer);
void pinger_event(const ts_info& info, int kind, int ttl, int event, bool from_hop, int32_t rtt);
// A sent empty UDP datagram: true when the pinger took note of it.
bool pinger_note_udp_ping_sent(ts_info& info);
// An ICMP error quoting a UDP datagram (its destination as 16 bytes, its IPv4
// identification or IPv6 flow label, its UDP header and the bytes from
// there): false drops the error.
bool pinger_check_udp_ping_packet(ts_info& info, const uint8_t* quoted_dst, uint32_t key, const uint8_t* quoted_udp,
                                  uint32_t length, bool from_hop);
// The keeper: a round-trip sample of a test ping answered by reply; true
// when it takes it.
bool keeper_add_rtt_sample(const ping_sig& sig, bool is_rtt, bool strong, const ts_info& reply);
// The keeper: a round-trip sample of an acknowledged TCP segment (sent at
// send_us, line_size bytes on the line), acknowledged by the packet ack;
// the keeper keeps the connection's smoothed RTT (rtt_us, rtt_valid).
struct tcp_con;
void keeper_add_tcp_rtt_sample(uint64_t send_us, uint32_t line_size, bool is_rtt, tcp_con& con, const ts_info& ack);
// The keeper: a TCP segment received gap bytes beyond the next byte its
// connection expects (negative: old data), whose segments carry mss bytes;
// true when the gap is a loss value: at least the port's unacked_thresh
// segments (the tracker's own threshold without a keeper).
bool keeper_note_rx_segment(const ts_info& info, int32_t gap, uint32_t mss);
// The keeper's per-port variables: registered while the port has a
// data.ini section, removed while it has none.
class stat_keeper;
void stat_keeper_vars_setup(stat_keeper* keeper);
// The keeper's per-link values from the port's data.ini section; false when
// the section does not exist (defaults chosen).
bool stat_keeper_load(stat_keeper* keeper);
// The keeper's share of the packet path and of the analysis: the line
// size of a packet under the port's counting method, the accounting of a
// received packet, the port's connect and disconnect, the analysis tick
// (online time while the port is open).
uint32_t stat_keeper_wire_size(stat_keeper* keeper, const ts_info& info);
void stat_keeper_account_packet(stat_keeper* keeper, const ts_info& info);
void stat_keeper_start(stat_keeper* keeper);
// The pinger's per-port settings (the "-ping" section of data.ini).
void pinger_load_settings(stat_keeper* keeper);
void pinger_save_settings(stat_keeper* keeper);
void stat_keeper_stop(stat_keeper* keeper);
// The port regulates reception: its window limiter runs and its regulator
// limits the receive windows (false without a keeper).
bool stat_keeper_regulating(const stat_keeper* keeper);
// A chain notification (3: the shaping mode changed, 5: the strong/weak
// difference reset, 7: the router's information changed), then handed to
// the port's regulator.
void stat_keeper_notify(stat_keeper* keeper, uint64_t type, uint64_t value);
void stat_keeper_time_tick(stat_keeper* keeper, bool port_open);
// The smallest ping TTL whose answers count (0 without pinger).
int pinger_min_hop_ttl(const ts_info& info);
// The TTL of the port's current pinger (0 without pinger).
int pinger_current_ttl(const ts_info& info);
// The port keeper's figures that the metadata dump reads: its header line's
// line values and the figures that qualify the line. The three maximum
// rates are converted from line to IP rate for packets of maxiplen bytes.
// All zero for a port without a keeper.
struct keeper_meta_figures {
    uint32_t max_tx_raw_ip = 0, max_tx_acked_ip = 0, max_rx_ip = 0, mindelay = 0;
    uint64_t volrx = 0, voltxraw = 0, time_used = 0;   // bytes, bytes, seconds
    bool time_used_authoritative = false;
    int32_t method = 0;
    uint32_t calibrated = 0;   // the regulator's calibration figure
};
class ts_analyze;
keeper_meta_figures stat_keeper_meta_figures(const ts_analyze& port);
// The identifier of the user-mode ICMP pinger (1: none registered).
uint16_t umode_ping_identifier();
