// measure_calls.h: what the analysis calls of the line measurement: the
// port's pinger and its statistics keeper. Until they are built, the
// stand-ins in driver/measure answer as a port without pinger and keeper
// does; a test sees the calls through the analysis observer.
#pragma once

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

// The pinger: a sent echo request, a matched answer, a ping event.
void pinger_on_ping_sent(const ping_sig& sig);
void pinger_on_ping_answer(const ping_sig& sig, bool from_hop);
void pinger_event(int kind, int ttl, int event, bool from_hop, int32_t rtt);
// A sent empty UDP datagram: true when the pinger takes it as its probe.
bool pinger_note_udp_ping_sent(const ts_info& info);
// An ICMP error quoting a UDP datagram: false drops the error.
bool pinger_check_udp_ping_packet(const ts_info& info, bool from_hop);
// The keeper: a round-trip sample; true when it takes it.
bool keeper_add_rtt_sample(const ping_sig& sig, bool is_rtt, bool strong);
// The keeper: a round-trip sample of an acknowledged TCP segment (sent at
// send_us, line_size bytes on the line), acknowledged by the packet ack;
// the keeper keeps the connection's smoothed RTT (rtt_us, rtt_valid).
struct tcp_con;
void keeper_add_tcp_rtt_sample(uint64_t send_us, uint32_t line_size, bool is_rtt, tcp_con& con, const ts_info& ack);
// The smallest ping TTL that reaches the measured hop (0 without pinger).
int pinger_min_hop_ttl();
// The TTL of the port's current pinger (0 without pinger).
int pinger_current_ttl();
// The identifier of the user-mode ICMP pinger (1: none registered).
uint16_t umode_ping_identifier();
