// analysis_access.h: what the conditions and class sets read of the
// analysis layer's records (the per-packet record, the connection records
// and the port's connection tables), as accessors over those records, the
// scheduler's priority-section sync, and the line state the class sets read
// (driver/shaping/shaping_state.cpp; the send speed from the port's keeper,
// driver/measure/stat_keeper.cpp). What reads the port's connection tables
// is built with them in driver/analyze/class_access.cpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "common/address/address.h"
#include "common/packet/transfer_block.h"
#include "driver/common/tcp_con.h"
#include "driver/common/ts_info.h"
#include "driver/common/udp_con.h"

class traffic_class;
class ts_analyze;
struct stat_info;
struct limit_set_port;

// The port as a class set reads it: its analysis layer.
using port_analysis = ts_analyze;

// The packet's properties as classification tests them, one bit each.
inline constexpr uint16_t pkt_f_rx = 0x0001, pkt_f_ip_valid = 0x0002, pkt_f_ipv4 = 0x0004, pkt_f_ipv6 = 0x0008,
                          pkt_f_tcp = 0x0010, pkt_f_udp = 0x0020, pkt_f_icmp = 0x0040, pkt_f_fragment = 0x0080,
                          pkt_f_segment = 0x0100;

// A packet's bits come from the analysis's direction, IP-valid, fragment
// and segment marks and from the family and transport that the packet
// entry's parse found (a transport only when its header was read whole).
// Whether any of the bits is set; with a constant mask only the tests the
// mask needs remain.
inline bool pkt_has(const ts_info& p, uint16_t mask)
{
    if (((mask & pkt_f_rx) && (p.flags & tsf_received)) || ((mask & pkt_f_fragment) && (p.flags & tsf_fragment)) ||
        ((mask & pkt_f_segment) && (p.flags & tsf_segment)))
        return true;
    if (!(mask & ~(pkt_f_rx | pkt_f_fragment | pkt_f_segment)) || !(p.flags & tsf_ip_valid))
        return false;
    if (mask & pkt_f_ip_valid)
        return true;
    const cl::packet_info& h = p.entry.parse;
    if (((mask & pkt_f_ipv4) && h.is_ipv4()) || ((mask & pkt_f_ipv6) && !h.is_ipv4() && h.is_ipv6()))
        return true;
    if (!(mask & (pkt_f_tcp | pkt_f_udp | pkt_f_icmp)) || h.error() != 0 || !h.transport_header)
        return false;
    if (h.kind & cl::packet_info::kind_tcp)
        return mask & pkt_f_tcp;
    if (h.kind & cl::packet_info::kind_udp)
        return mask & pkt_f_udp;
    return (mask & pkt_f_icmp) && (h.kind & cl::packet_info::kind_icmp);
}
inline bool pkt_rx(const ts_info& p) { return p.flags & tsf_received; }

// Header fields of the parse; the header pointers hold at least IPv4 20,
// TCP 20, UDP 8 and ICMP 4 bytes when their bit is set.
inline const uint8_t* pkt_ip_header(const ts_info& p) { return p.entry.parse.ip_header; }
inline const uint8_t* pkt_transport(const ts_info& p) { return p.entry.parse.transport_header; }
inline uint32_t pkt_ether_type(const ts_info& p) { return p.entry.parse.ether_type; }
inline uint32_t pkt_ip_protocol(const ts_info& p) { return p.entry.parse.protocol; }
inline uint32_t pkt_ip_length(const ts_info& p) { return p.entry.parse.ip_length; }
// IP payload bytes; for UDP at most the UDP length field.
inline uint32_t pkt_ip_payload_length(const ts_info& p) { return p.entry.parse.transport_length; }
inline uint32_t pkt_tcp_payload_length(const ts_info& p)
{
    const uint32_t thl = p.entry.parse.tcp_header_length();
    const uint32_t all = p.entry.parse.transport_length;
    return all > thl ? all - thl : 0;
}
inline uint32_t pkt_frag_offset(const ts_info& p) { return p.entry.parse.frag_offset; }
inline bool pkt_more_fragments(const ts_info& p) { return p.entry.parse.more_fragments != 0; }
inline const uint8_t* pkt_ip_options(const ts_info& p) { return p.entry.parse.ip_options; }
inline uint32_t pkt_ip_options_length(const ts_info& p)
{
    return p.entry.parse.ip_options ? p.entry.parse.ip_options_length() : 0;
}
inline const uint8_t* pkt_tcp_options(const ts_info& p) { return p.entry.parse.tcp_options; }
inline uint32_t pkt_tcp_options_length(const ts_info& p)
{
    const uint32_t thl = p.entry.parse.tcp_header_length();
    return p.entry.parse.tcp_options && thl > 20 ? thl - 20 : 0;
}
// Reader position of the transport payload in the packet block.
inline uint32_t pkt_payload_offset(const ts_info& p) { return p.entry.parse.payload_offset; }
inline cl::dual_ip_adr to_dual(const uint8_t* a16)
{
    cl::dual_ip_adr a;
    std::memcpy(a.b.data(), a16, 16);
    return a;
}
inline cl::dual_ip_adr pkt_source(const ts_info& p) { return to_dual(p.src); }
inline cl::dual_ip_adr pkt_dest(const ts_info& p) { return to_dual(p.dst); }
// Bytes the packet takes in a class queue: its wire size.
inline uint32_t pkt_wire_size(const ts_info& p) { return (p.line_word >> 4) & 0x1FFFF; }

// Connection endpoints as addresses.
inline cl::dual_ip_adr con_remote_adr(const xcb_base& c) { return to_dual(c.remote.data()); }
inline cl::dual_ip_adr con_local_adr(const xcb_base& c) { return to_dual(c.local.data()); }

// The port's TCP sessions: open ones and half-open ones.
uint32_t port_active_tcp(const port_analysis& port);
uint32_t port_halfopen_tcp(const port_analysis& port);

// The scheduler: every connection of the port forgets the class (current
// and saved).
void cons_forget_class(port_analysis* port, traffic_class* cls);
// The port's TCP connections, ordered by key.
const tcp_map& port_tcp_table(const port_analysis& port);
// Runs work on each TCP, then each UDP connection of the port, in key order.
void port_for_each_tcp(port_analysis& port, const std::function<void(tcp_con&)>& work);
void port_for_each_udp(port_analysis& port, const std::function<void(udp_con&)>& work);
// The scheduler's temporary class of a connection: the current class is
// saved (unless one is saved already) and the new one set; restoring puts
// the saved class back (none: the connection is classified anew).
void con_set_temp_class(xcb_base& con, traffic_class* cls);
void con_restore_class(xcb_base& con);

// Before a load: every key of the ten priority-list sections
// ("higherprogs" .. "lowestprots") of user.ini that settings.ini's section
// of the same name holds is deleted from user.ini.
void schedule_ini_sync_sections();

// The scheduler's line parameters of a port: the text of its shaping state
// (always: a text in every state; tx_fixed: the regulator's send speed is
// fixed), whether its send speed is fixed, the regulator's current send
// speed in bytes per second and the byte limit of a class queue (0 for a
// set without a port chain).
std::string shaping_state_text(const stat_info* info, bool always, bool tx_fixed);
bool stat_keeper_tx_fixed(const limit_set_port& port);
uint32_t stat_keeper_tx_speed(const limit_set_port& port);
uint32_t port_max_queue_size(const limit_set_port& port);
