// classify_neighbours.h: stand-ins for what the conditions and class sets read
// of code not built into them yet: a view of the per-packet record and the
// connection records, the port's TCP figures, and the scheduler's connection
// sweep and ini sync. Each subsystem replaces its part here when it lands;
// none of them keeps what it was asked.
// The record views live in their own namespace: the analysis layer defines
// the global records of the same names, and both are linked into the driver
// and its tests, so the views must never share a name with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/address/address.h"
#include "common/packet/transfer_block.h"
#include "driver/filter/record_layouts.h"

class traffic_class;
struct stat_info;

namespace classify_standin {

// Of either connection record (analysis layer and TCP tracker).
struct xcb_base {
    int32_t pid = -1;                       // -1: unknown
    uint16_t program = 0;                   // program table id; 0 "unknown"
    uint8_t l7 = 0;                         // low 7 bits: layer-7 protocol id
    bool l7_settled = true;                 // layer-7 detection has ended
    traffic_class* cls = nullptr;           // current class
    traffic_class* saved_cls = nullptr;     // class before a temporary prioritization
    bool is_tcp = false;                    // a TCP connection (else UDP)
    bool temp_prio = false;                 // the class was set by prioritization
    cl::dual_ip_adr remote_adr, local_adr;
    uint16_t remote_port = 0, local_port = 0;   // host order
};

// One side of a TCP connection: the local sender or the remote sender.
struct tcp_side_marks {
    uint16_t mss = 0;                       // announced; 0 unknown
    bool syn = false, syn_acked = false, fin = false, fin_acked = false, rst = false;
    bool bulk = false;
};

struct tcp_con : xcb_base {
    tcp_side_marks local, remote;
    bool bulk = false;                      // connection-wide bulk mark
    bool opened_rx = false;                 // the first packet was received
    uint64_t good_segments_sent = 0;
    uint64_t seq_space_sent = 0;            // bytes
    bool open = false;                      // set up and not closing

    tcp_con() { is_tcp = true; }
};

struct udp_con : xcb_base {
    // Index 0: sent by this PC, 1: received.
    uint64_t ip_bytes[2] = {};
    uint64_t packets[2] = {};
};

// What the port's analysis layer keeps that conditions read: the TCP
// session counts of its protocol statistics and its TCP connections ordered
// by (remote address, local address).
struct port_analysis {
    uint32_t active_tcp = 0;
    uint32_t halfopen_tcp = 0;
    std::vector<tcp_con*> by_address;
    std::vector<udp_con*> udp_cons;         // the port's UDP connections
    // Keeps the order; the caller keeps the connection alive while listed.
    void add_tcp(tcp_con* con);
    void remove_tcp(tcp_con* con);
};
// Orders by remote address, then local address.
bool tcp_address_less(const cl::dual_ip_adr& remote_a, const cl::dual_ip_adr& local_a,
                      const cl::dual_ip_adr& remote_b, const cl::dual_ip_adr& local_b);

// The per-packet record of the analysis layer, as far as classification and
// the class queues read it. It lies in the information area of its block.
struct ts_info {
    static constexpr uint16_t f_rx = 0x0001, f_ip_valid = 0x0002, f_ipv4 = 0x0004, f_ipv6 = 0x0008,
                              f_tcp = 0x0010, f_udp = 0x0020, f_icmp = 0x0040, f_fragment = 0x0080,
                              f_segment = 0x0100;
    uint16_t flags = 0;
    uint16_t ether_type = 0;
    uint8_t ip_protocol = 0;
    uint8_t more_fragments = 0;
    uint8_t ttl = 0;
    uint8_t tos = 0;
    uint8_t measure_mark = 15;              // 15: not one of the system's test pings
    uint16_t ip_length = 0;
    uint16_t ip_payload_length = 0;         // UDP: at most the UDP length field
    uint16_t tcp_payload_length = 0;
    uint16_t frag_offset = 0;               // bytes
    // Header pointers into the captured bytes: IPv4 20, TCP 20, UDP 8 and
    // ICMP 4 bytes at least; option pointers with their captured lengths.
    const uint8_t* ip_header = nullptr;
    const uint8_t* ip_options = nullptr;
    const uint8_t* transport_header = nullptr;
    const uint8_t* tcp_options = nullptr;
    uint16_t ip_options_length = 0;
    uint16_t tcp_options_length = 0;
    uint32_t payload_offset = 0;            // reader position of the transport payload
    cl::dual_ip_adr source, dest;
    tcp_con* tcp = nullptr;
    udp_con* udp = nullptr;
    port_analysis* port = nullptr;
    cl::transfer_block* block = nullptr;    // the packet
    // Class queue links (intrusive FIFO through the records).
    ts_info* queue_next = nullptr;
    ts_info* queue_prev = nullptr;
    void* queue_owner = nullptr;
    uint32_t packet_length = 0;             // bytes the packet takes in a queue

    bool is_rx() const { return flags & f_rx; }
    bool has(uint16_t f) const { return (flags & f) != 0; }
};

// Every packet block reserves this much for its per-packet information.
static_assert(sizeof(ts_info) <= record_layout::ts_info_size);

// The analysis layer's fill of the record: parses the headers of the packet
// (its bytes from reader position 0, the IP header first) and sets the
// family, transport and fragment bits, lengths and addresses. The record is
// built in the block's information area; null when the area is too small.
ts_info* ts_info_fill(cl::transfer_block* block, uint16_t ether_type, bool received);
// The record of a block whose information area holds one.
inline ts_info* ts_info_of(cl::transfer_block* block) { return static_cast<ts_info*>(block->info()); }
// Unlinks the record from every list it is on (here: a class queue).
void ts_info_release(ts_info* info);

// The scheduler: every connection of the port forgets the class (current
// and saved); brings the ini sections of a set up to date before a load.
void cons_forget_class(port_analysis* port, traffic_class* cls);
// The scheduler's temporary class of a connection: the current class is
// saved (unless one is saved already) and the new one set; restoring puts
// the saved class back (none: the connection is classified anew).
void con_set_temp_class(xcb_base& con, traffic_class* cls);
void con_restore_class(xcb_base& con);

}  // namespace classify_standin

// Classification names the views as the records they stand in for.
using classify_standin::con_restore_class;
using classify_standin::con_set_temp_class;
using classify_standin::cons_forget_class;
using classify_standin::port_analysis;
using classify_standin::tcp_address_less;
using classify_standin::tcp_con;
using classify_standin::tcp_side_marks;
using classify_standin::ts_info;
using classify_standin::ts_info_fill;
using classify_standin::ts_info_of;
using classify_standin::ts_info_release;
using classify_standin::udp_con;
using classify_standin::xcb_base;

void schedule_ini_sync_sections();

// The scheduler's line parameters of a port: the text of its shaping state
// (always: a text in every state), the regulator's current send speed in
// bytes per second and the queue limit in bytes. Answered as for a port the
// scheduler has not started on.
std::string shaping_state_text(const stat_info* info, bool always);
uint32_t stat_keeper_tx_speed(const stat_info* info);
uint32_t port_max_queue_size(const stat_info* info);
