// ndis_connection.h: the adapter connection, one per attached filter
// module: what the driver knows of the adapter, its buffer list pool, the
// OID clones down at the miniport, the completion batches, and the global
// list of live connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/timer/base_timer.h"
#include "driver/common/old_connection.h"
#include "platform/ndis/filter_module.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/spin_lock.h"

// The adapter's buffer list pool.
struct nbl_pool {
    ndis::handle pool_handle = nullptr;
    ndis::handle filter_handle = nullptr;
    uint32_t raw_ip_header_len = 0;   // 14 where frames carry no Ethernet header
};

// One batch of completions or returns waiting for the flush.
struct completion_entry {
    ndis::net_buffer_list* first = nullptr;
    ndis::net_buffer_list* last = nullptr;
    uint32_t flags = 0;
};
struct completion_batch {
    nt::spin_lock lock{};
    std::vector<completion_entry> entries;
};

inline constexpr uint32_t filter_state_pausing = 2;
inline constexpr uint32_t filter_state_paused = 3;
inline constexpr uint32_t filter_state_running = 4;

class ndis_connection : public cl::old_connection {
public:
    explicit ndis_connection(ndis::handle module_handle);
    virtual ~ndis_connection();

    // The chain's bottom layer; its operations come with the ports.
    void send(cl::transfer_block* pkt) override;
    void receive(cl::transfer_block* pkt) override;
    void connect(cl::message* msg) override;
    void disconnect(cl::message* msg) override;
    const cl::eth_adr* adapter_info() override;

    // Adds delta to the adapter's port count (nothing for a null adapter).
    static void port_count_add(ndis_connection* adapter, int32_t delta);
    // Takes a port off the adapter's count when the adapter is still attached:
    // a port deleted late (on the slow timer) can outlive its adapter, and the
    // count of a detached adapter is gone with it. The serial the port kept
    // must match too, so that a new adapter built at a freed one's address
    // is never counted down. Passive level, no lock held.
    static void port_count_release(ndis_connection* adapter, uint64_t serial);
    // The connect processing: marks the ports of a Wi-Fi adapter.
    void con_ind_proc();

    // The 25 ms flush of the completion batches, added once: at attach when
    // completions are delayed then, else by the first batched completion
    // (the setting can be switched on later), so that nothing stays in a
    // batch until the adapter goes.
    void arm_completion_flush();
    // Completes the send batch, then returns the receive batch.
    void flush_completions();
    void flush_batch(bool is_send);

    // Identity and set-up data (0) and status data (1), under adapter_lock.
    std::map<std::string, std::u16string> info_maps[2];
    nt::spin_lock adapter_lock{};
    cl::timer_handle connect_job{nullptr};
    ndis::handle filter_handle = nullptr;
    ndis::oid_request* pending_oid_clone = nullptr;
    ndis::oid_request* pending_direct_oid_clone = nullptr;
    uint8_t mac[6] = {};
    std::atomic<uint32_t> filter_state{0};
    std::set<uint32_t> supported_oids;
    nt::spin_lock clone_lock{};   // guards the two pending clones
    nbl_pool pool;
    std::atomic<int32_t> port_count{0};
    // Never reused: a port keeps it beside its adapter pointer, which alone
    // could name a later adapter built at the same address.
    const uint64_t serial;
    uint64_t link_speed_rx = 0;
    uint64_t link_speed_tx = 0;
    bool is_wan = false;
    bool is_mobile_broadband = false;
    bool is_wifi = false;
    std::atomic<bool> had_ports{false};
    uint32_t media_state = 0;   // 0 none yet, 1 connected, 2 disconnected
    completion_batch batches[2];   // 0 receive returns, 1 send completions
    cl::timer_handle completion_job{nullptr};
    std::atomic<bool> flush_armed{false};
    std::string link_text;
    cl::timer_handle status_job{nullptr};
};

// Every live connection, changed under adapter_list_mutex (a
// synchronisation event used as a mutex, created signalled).
extern std::vector<ndis_connection*> adapter_list;
extern nt::kevent adapter_list_mutex;
void adapter_list_lock();
void adapter_list_unlock();
