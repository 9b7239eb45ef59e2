// shared_stat_info.h: the line statistics record that every port publishes
// (2328 bytes, the same layout in the driver and in every program that maps
// it), the object that holds one record with its share name "stat_info<n>",
// and the record's JSON object of the "stat_infos" reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/address/address.h"
#include "common/json/json.h"
#include "common/timer/base_timer.h"
#include "driver/common/runtime.h"

class kernel_user_sharer;

// Flags are single bytes (0 or not 0): user programs map the record and may
// write any byte there, which the driver must read without harm.
struct stat_slot {
    uint32_t speed;
    char16_t name[24];   // NUL-terminated
};

struct stat_info {
    uint32_t size;                     // 2328
    int32_t window_open;
    int32_t window_opened;             // 0 in every record when user mode triggers "notify_demon_close"
    int32_t rx_speed, tx_speed, total_rx_speed, total_tx_speed;
    int32_t rx_scale, tx_scale, curr_rx_scale, curr_tx_scale;
    int32_t cps, rx_cps, tx_cps;
    int64_t rx_cnt, tx_cnt, rx_data_cnt, tx_data_cnt, rx_bytes, tx_bytes;
    int32_t rx_perc_v4, tx_perc_v4, perc_v4, rx_perc_v6, tx_perc_v6, perc_v6;
    int32_t ping_time, ping_val;
    uint32_t min_delay;
    uint32_t pad_140;
    int64_t tx_shape_fast, tx_shape_slow, rx_shape_slow;
    int32_t tx_cps_slow;
    int32_t rx_cps_slow;
    int32_t tcp_cnt, udp_cnt, tcp_udp_cnt;
    int32_t tx_queue_bytes, tx_queue_level, rx_rwin_reduce_bytes, rx_rwin_reduce_level;
    int32_t latency, latency_mode;
    uint32_t rx_drops, tx_drops;
    uint8_t is_port_open;
    uint8_t pad_221[3];
    int32_t budget_level;
    int32_t tx_shape_effect;
    uint32_t tx_shape_effect_max;
    uint8_t stat_info_used;
    uint8_t compatibility;
    uint8_t reserved_238;
    uint8_t is_bridged;
    uint8_t is_raw_ip;
    uint8_t ignore_link_speed;         // link speeds reported by NDIS are not taken for this port
    uint8_t pad_242[2];
    uint32_t variance;
    int32_t variance_certainty;
    uint32_t variance_index, assert_count;
    uint8_t is_wan_adapter, is_routed, disp_ping_time;
    uint8_t pad_263;
    int32_t ts_state;                  // 0 ignore, 1 analyse, 2 shape
    uint32_t rx_framing_bits, tx_framing_bits, rx_ACCM, tx_ACCM;
    uint32_t rx_compr_type, tx_compr_type;
    uint8_t is_ipv6;
    uint8_t pad_293[3];
    cl::ip_adr ip_addr;
    cl::ipv6_adr ip_addr_v6;
    cl::ip_adr subnet_mask;
    int32_t prefix_len;                // of ip_addr_v6
    cl::ip_adr net_ip;
    cl::ip_adr ping_dest;
    cl::ipv6_adr ping_dest_v6;
    cl::eth_adr interface_mac;
    cl::eth_adr router_mac;
    cl::eth_adr router_mac_v6;
    uint8_t pad_366[2];
    cl::ip_adr router_ip;
    cl::ipv6_adr router_ip_v6;
    cl::ip_adr secondary_ip[16];
    cl::ip_adr secondary_mask[16];
    cl::ip_adr secondary_net[16];
    cl::ipv6_adr secondary_ipv6[32];
    int32_t secondary_prefix_len[32];
    uint8_t route_changed;
    uint8_t pad_1221;
    char16_t conn_name[257];           // NUL-terminated, at most 256 characters
    stat_slot slots[10];               // traffic slots 1 to 10
    uint32_t interface_type;
    uint32_t ifindex;                  // the port's interface index
    uint64_t link_speed_rx, link_speed_tx;
    uint32_t error_rate;
    uint8_t is_wifi;
    uint8_t pad_2285[3];
    // Router line data from user mode (bytes per second as the router reports them).
    uint64_t upstream_rate, downstream_rate, upstream_max_rate, downstream_max_rate;
    uint32_t router_medium;
    uint8_t router_link_up;
    uint8_t pad_2325[3];
};

inline constexpr uint32_t stat_info_size = 2328;
static_assert(sizeof(stat_info) == stat_info_size);
static_assert(offsetof(stat_info, rx_cnt) == 56 && offsetof(stat_info, rx_perc_v4) == 104 &&
              offsetof(stat_info, min_delay) == 136 && offsetof(stat_info, tx_shape_fast) == 144 &&
              offsetof(stat_info, tx_cps_slow) == 168 && offsetof(stat_info, tcp_cnt) == 176 &&
              offsetof(stat_info, rx_drops) == 212 && offsetof(stat_info, is_port_open) == 220 &&
              offsetof(stat_info, budget_level) == 224 && offsetof(stat_info, stat_info_used) == 236 &&
              offsetof(stat_info, is_bridged) == 239 && offsetof(stat_info, ignore_link_speed) == 241 &&
              offsetof(stat_info, variance) == 244 && offsetof(stat_info, is_wan_adapter) == 260 &&
              offsetof(stat_info, ts_state) == 264 && offsetof(stat_info, rx_compr_type) == 284 &&
              offsetof(stat_info, is_ipv6) == 292 && offsetof(stat_info, ip_addr) == 296 &&
              offsetof(stat_info, subnet_mask) == 316 && offsetof(stat_info, prefix_len) == 320 &&
              offsetof(stat_info, ping_dest_v6) == 332 && offsetof(stat_info, interface_mac) == 348 &&
              offsetof(stat_info, router_mac_v6) == 360 && offsetof(stat_info, router_ip) == 368 &&
              offsetof(stat_info, secondary_ip) == 388 && offsetof(stat_info, secondary_mask) == 452 &&
              offsetof(stat_info, secondary_net) == 516 && offsetof(stat_info, secondary_ipv6) == 580 &&
              offsetof(stat_info, secondary_prefix_len) == 1092 && offsetof(stat_info, route_changed) == 1220 &&
              offsetof(stat_info, conn_name) == 1222 && offsetof(stat_info, slots) == 1736 &&
              offsetof(stat_info, interface_type) == 2256 && offsetof(stat_info, link_speed_rx) == 2264 &&
              offsetof(stat_info, error_rate) == 2280 && offsetof(stat_info, is_wifi) == 2284 &&
              offsetof(stat_info, upstream_rate) == 2288 && offsetof(stat_info, router_medium) == 2320 &&
              offsetof(stat_info, router_link_up) == 2324);

// One record with its place in the driver's list: its index, its share name
// ("stat_info" and the index in decimal), and the jobs of its timers. The
// record lies in memory that user programs can map; it lives until the
// object is destroyed, which releases the share first (so the table must
// outlive the object: the port table frees every record before unload tears
// the table down).
class shared_stat_info : public rt::pool_object {
public:
    // A zeroed record registered with the table as the memory share
    // "stat_info<index>"; null when memory is short.
    static shared_stat_info* create(uint32_t index, kernel_user_sharer* sharer);
    // Cancels both timer jobs, releases the share, frees the record.
    ~shared_stat_info();
    shared_stat_info(const shared_stat_info&) = delete;
    shared_stat_info& operator=(const shared_stat_info&) = delete;

    // A port takes the record: all zero, then size, in use, shaping state 1
    // and the port's WAN and compatibility flags.
    void take_for_port(bool is_wan, bool compatibility);
    // The port is gone: the record keeps its contents and becomes free for
    // another port `delay_ms` later (a one-shot job on `timer`).
    void release_later(cl::base_timer* timer, uint32_t delay_ms = stat_info_reuse_delay_ms);

    static constexpr uint32_t stat_info_reuse_delay_ms = 3000;

    stat_info* const record;
    const uint32_t index;
    const std::string share_name;
    cl::timer_handle release_job{nullptr};
    cl::timer_handle free_job{nullptr};

private:
    shared_stat_info(stat_info* record, uint32_t index, kernel_user_sharer* sharer);
    kernel_user_sharer* sharer;
};

// The record a new port takes from the list (whose lock the caller holds):
// the first one no port uses, or a new one appended with the next index.
// Null when memory is short.
shared_stat_info* stat_info_take(std::vector<shared_stat_info*>& list, kernel_user_sharer* sharer);

// The port's address group: "ip", "subnet", "net_ip"; "secondary_ip" with the
// other IPv4 addresses; "ipv6", "prefix_len"; "secondary_ipv6".
void port_addresses_json(cl::jformat& json, const stat_info& record);
// Appends the record's JSON object to the reply text, then lets the peak of
// the shaping effect decay (each read shows it and takes a sixth off).
void stat_info_json(std::string& out, stat_info& record);
