// packet_entry_info.h: what the packet entry writes into a packet's
// information area: the parse made while its port was chosen, the offload
// information of its NET_BUFFER, and the counters of the entry and the
// adapter layer.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/packet/headers.h"
#include "common/packet/transfer_block.h"
#include "driver/common/record_layouts.h"

#include "platform/ndis/nbl.h"

class ndis_client;
class ndis_connection;

struct packet_entry_info {
    cl::packet_info parse;
    uint16_t lso_mss_or_rsc_segments = 0;   // send: large-send MSS; receive: coalesced segments
    uint16_t rsc_dup_acks = 0;
    uint8_t offload_flags = 0;
    uint32_t reader_position = 0;           // just past the link header
    uint32_t port_flags = 0;                // bit 0: LAN peer exchange packet
    // No pointer to the port: the entry drops its reference to the port once
    // the packet is handed to the chain, and the packet may live on in a
    // queue after the port is gone.
};
static_assert(sizeof(packet_entry_info) <= record_layout::ts_info_size);

inline packet_entry_info* entry_info(cl::transfer_block* b)
{
    return static_cast<packet_entry_info*>(b->info());
}

// Packet counters of the entry and the adapter layer (when global_counters).
struct packet_counters {
    std::atomic<uint64_t> tx_in{0}, rx_in{0}, tx_out{0}, rx_out{0};
    std::atomic<uint64_t> tx_lso{0}, tx_lso_bytes{0}, tx_all{0}, tx_all_bytes{0};
    std::atomic<uint64_t> rx_rsc{0}, rx_rsc_bytes{0}, rx_all{0}, rx_all_bytes{0};
    std::atomic<uint64_t> zero_copy{0}, copied{0};
    // Packets that layers above the entry take out of or add to the flow;
    // the "pcnt" report shows each only when it is not zero.
    std::atomic<uint64_t> tx_resent_drop{0}, tx_rwin_expand_insert{0}, tx_drop_queue{0}, tx_max_queue{0};
    std::atomic<uint64_t> tx_wan_arp{0}, tx_purge{0}, tx_ping_insert{0}, tx_talk_insert{0};
    std::atomic<uint64_t> rx_drop_queue{0}, rx_ping_reply{0}, rx_net_talk{0}, rx_expand_rwin{0};
};
extern packet_counters global_packet_counters;
bool global_counters_on();
