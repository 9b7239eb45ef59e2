// port_chain.h: the chain of one port: its line parameters, its pinger, the
// optional layers linked between the port (head) and its adapter connection
// (tail), its variable table, its number and its trace prefixes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/address/address.h"
#include "driver/common/runtime.h"
#include "driver/control/chain_parts.h"

namespace cl {
class old_connection;
class serializer;
class tracer;
class transfer_block;
}
class ndis_client;
class ndis_connection;
class stat_keeper;
class meta_pinger;
class ts_analyze;
class ts_schedule;
class ts_wlimit;
class ts_tcpfast;
class ts_egress;
class ts_net_talker;
struct stat_info;
struct layer_switches;
class port_chain;

// Handed to the analysis layer's constructor.
struct analysis_context {
    port_chain* chain;
    uint32_t one = 1;
};

class port_chain : public rt::pool_object, public chain_parts {
public:
    port_chain(ndis_client* head, ndis_connection* tail, stat_info* info, const layer_switches& switches);
    ~port_chain();
    port_chain(const port_chain&) = delete;
    port_chain& operator=(const port_chain&) = delete;

    // Stops every layer on the serializer and waits for it (passive level).
    void request_shutdown();
    void shutdown_complete();

    // Forwarders to the layers; neutral without the layer.
    void count_forward(uint32_t kind, uint32_t direction, uint32_t length);
    void net_talk_send();
    void net_talk_reset_peers();
    uint32_t share_count() const;
    bool inhibit_bridged() const;
    bool keeper_flag() const;
    bool has_traffic() const;
    bool analyze_idle() const;
    bool rx_window_limiting() const;
    void print_rwin();
    void wlimit_step(int32_t step);
    void set_conn_name(std::u16string_view name);
    void post_notify();
    std::string connection_status_json(bool json, bool raw) const;
    // A test packet; null when the LAN port knows no router MAC.
    cl::transfer_block* build_packet(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                                     uint8_t protocol, uint8_t hop_limit, uint32_t payload_length,
                                     uint8_t** payload, bool inbound);
    // The port's registration id (from its analysis layer; empty without).
    std::u16string_view reg_id() const;
    // The analysis layer's settings section (empty without).
    std::u16string_view section_name() const;
    // The lowest layer's link down: the adapter connection. The link is cut
    // under the port table's lock: a caller that may race the adapter's
    // detach reads it under that lock.
    cl::old_connection* bottom() const;

    uint8_t shutdown_done = 0;
    uint8_t shutting_down = 0;
    meta_pinger* pinger = nullptr;
    analysis_context* context = nullptr;
    ts_tcpfast* tcpfast = nullptr;
    ts_egress* egress = nullptr;
    cl::old_connection* last_layer = nullptr;
    cl::tracer* trace = nullptr;
    uint32_t number = 0;   // the port number of the command language
    std::atomic<uint32_t> refs{0};
    ndis_client* head = nullptr;
};

// The counter the chain numbers come from (never reused).
extern std::atomic<uint32_t> chain_counter;

// Counted references: take one, drop one (deleting the chain at 0).
void port_chain_add_ref(port_chain* chain);
void port_chain_release(port_chain* chain);
void port_chain_ref_assign(port_chain*& destination, port_chain* source);
