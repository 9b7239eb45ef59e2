// ndis_client.h: the port: the head layer of a chain, with its shared
// statistics record, identity (name, MAC, interface index), reference count
// and deferred deletion, and the WAN multiplexer table of WAN links.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/address/address.h"
#include "common/sync/mutex_auto.h"
#include "common/timer/base_timer.h"
#include "driver/common/old_connection.h"

class port_chain;
class ndis_connection;
class shared_stat_info;
struct stat_info;

class ndis_client final : public cl::old_connection {
public:
    // The caller holds the port table's lock (the statistics slot list is
    // under it). Reference count 0.
    ndis_client(std::string_view name, bool is_wan);
    ~ndis_client();

    void send(cl::transfer_block* pkt) override;
    void receive(cl::transfer_block* pkt) override;
    void connect(cl::message* msg) override;
    void disconnect(cl::message* msg) override;

    shared_stat_info* get() const { return block; }

    std::atomic<int32_t> refs{0};
    cl::timer_handle delete_job{nullptr};
    std::atomic<uint64_t> last_receive_time{0};
    port_chain* chain = nullptr;
    stat_info* info = nullptr;
    shared_stat_info* block = nullptr;
    uint32_t ifindex = 0;
    uint32_t creation_number = 0;
    cl::timer_handle timeout_job{nullptr};
    cl::eth_adr mac{};
    // The adapter of the chain and its serial: the pointer is compared and
    // handed on only together with the serial, checked under the adapter
    // list's lock; the adapter may be gone.
    ndis_connection* adapter = nullptr;
    uint64_t adapter_serial = 0;
    std::string name;
    bool is_wan = false;
};

// The counter of created ports.
extern std::atomic<uint32_t> client_counter;

// On for the built-in name "KEN!" and for global.ini [param] compatibility
// (without regard to case or surrounding blanks).
bool client_compatibility_mode(std::u16string_view name);
// Drops one reference; the caller holds the port table's lock. The last one
// keeps the chain's number as closed, cuts the chain from its adapter (not
// while another port in the table shares the chain) and queues the deletion.
void client_release(ndis_client* port);
void client_release_locked(ndis_client* port);
// The WAN port's address timeout (180 s after its creation).
void client_timeout_check(ndis_client* port);
// notify (type, value) down every port's chain.
void clients_notify_all(int type, int value);

struct wan_mx_entry {
    cl::eth_adr mac{};
    ndis_connection* adapter = nullptr;
    port_chain* chain = nullptr;   // counted
};
struct wan_mx_table {
    cl::lock_type lock{};
    std::vector<wan_mx_entry> entries;
};
extern wan_mx_table wan_mx;
void wan_mx_add_reference(wan_mx_table& table, const cl::eth_adr& mac, ndis_connection* adapter);
// Drops the chain reference of each entry in [first, last).
void port_chain_refs_release(wan_mx_entry* first, wan_mx_entry* last);
