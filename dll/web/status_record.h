// status_record.h: stat_info, the per-port status record (2328 bytes, the
// layout the driver publishes), and the reader that turns the driver's
// "@stat_infos" JSON reply back into records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/address/address.h"

namespace web {

struct stat_slot {
    uint32_t speed;
    char16_t name[24];   // NUL-terminated
};

struct stat_info {
    uint32_t size;   // 2328: identifies the layout
    int32_t window_open;
    int32_t window_opened;
    int32_t rx_speed, tx_speed, total_rx_speed, total_tx_speed;
    int32_t rx_scale, tx_scale, curr_rx_scale, curr_tx_scale;
    int32_t cps, rx_cps, tx_cps;
    int64_t rx_cnt, tx_cnt, rx_data_cnt, tx_data_cnt, rx_bytes, tx_bytes;
    int32_t rx_perc_v4, tx_perc_v4, perc_v4, rx_perc_v6, tx_perc_v6, perc_v6;
    int32_t ping_time, ping_val;
    uint32_t min_delay;
    uint8_t pad_140[4];
    int64_t tx_shape_fast, tx_shape_slow, rx_shape_slow;
    int32_t tx_cps_slow, rx_cps_slow;
    int32_t tcp_cnt, udp_cnt, tcp_udp_cnt;
    int32_t tx_queue_bytes, tx_queue_level, rx_rwin_reduce_bytes, rx_rwin_reduce_level;
    int32_t latency, latency_mode;
    uint32_t rx_drops, tx_drops;
    bool is_port_open;
    uint8_t pad_221[3];
    int32_t budget_level;
    int32_t tx_shape_effect;
    uint32_t tx_shape_effect_max;
    bool stat_info_used, compatibility, barred, is_bridged, is_raw_ip;
    uint8_t driver_flag_241;   // the driver's; not in the JSON reply
    uint8_t pad_242[2];
    uint32_t variance;
    int32_t variance_certainty;
    uint32_t variance_index, assert_count;
    bool is_wan_adapter, is_routed, disp_ping_time;
    uint8_t pad_263;
    int32_t ts_state;   // 2 shape, 1 analyze, 0 ignore; the reply carries only 0 or 1
    uint32_t rx_framing_bits, tx_framing_bits, rx_ACCM, tx_ACCM;
    uint32_t rx_compr_type, tx_compr_type;
    bool is_ipv6;
    uint8_t pad_293[3];
    cl::ip_adr ip_addr;
    cl::ipv6_adr ip_addr_v6;
    cl::ip_adr subnet_mask;
    int32_t prefix_len;
    cl::ip_adr net_ip;
    cl::ip_adr ping_dest;
    cl::ipv6_adr ping_dest_v6;
    cl::eth_adr interface_mac, router_mac, router_mac_v6;
    uint8_t pad_366[2];
    cl::ip_adr router_ip;
    cl::ipv6_adr router_ip_v6;
    uint8_t driver_data_388[832];   // the driver's; not in the JSON reply
    bool route_changed;
    uint8_t pad_1221;
    char16_t conn_name[256];
    uint8_t pad_1734[2];
    stat_slot slots[10];   // traffic slots 1 to 10
    uint32_t interface_type;
    uint32_t ifindex;
    uint64_t link_speed_rx, link_speed_tx;
    uint32_t error_rate;
    bool is_wifi;
    uint8_t pad_2285[3];
    uint64_t driver_data_2288[4];
    int32_t upnp_medium;
    bool upnp_link_up;
    uint8_t pad_2325[3];
};

inline constexpr uint32_t stat_info_size = 2328;
static_assert(sizeof(stat_info) == stat_info_size);
static_assert(offsetof(stat_info, rx_cnt) == 56 && offsetof(stat_info, tx_shape_fast) == 144 &&
              offsetof(stat_info, is_port_open) == 220 && offsetof(stat_info, stat_info_used) == 236 &&
              offsetof(stat_info, variance) == 244 && offsetof(stat_info, ts_state) == 264 &&
              offsetof(stat_info, ip_addr) == 296 && offsetof(stat_info, interface_mac) == 348 &&
              offsetof(stat_info, router_ip) == 368 && offsetof(stat_info, route_changed) == 1220 &&
              offsetof(stat_info, conn_name) == 1222 && offsetof(stat_info, slots) == 1736 &&
              offsetof(stat_info, interface_type) == 2256 && offsetof(stat_info, link_speed_rx) == 2264 &&
              offsetof(stat_info, is_wifi) == 2284 && offsetof(stat_info, driver_data_2288) == 2288 &&
              offsetof(stat_info, upnp_medium) == 2320 && offsetof(stat_info, upnp_link_up) == 2324);

using vector_stat_info = std::vector<stat_info>;
using json_pairs = std::map<std::u16string, std::u16string>;

// Appends one record per object of the "@stat_infos" reply, in reply order;
// a reply whose first code unit is not "[" adds nothing.
void parse_stat_infos(const std::u16string& text, vector_stat_info& records);
// One object from the start of the text into the map; consumed: the code
// units it took, leading blanks included.
bool stat_info_tokenize(const std::u16string& text, json_pairs& map, std::size_t& consumed);
std::u16string read_json_token(std::u16string_view text, std::u16string_view delimiters, std::size_t& consumed);
std::u16string read_json_quoted(std::u16string_view text, std::size_t& consumed);
std::u16string read_json_array(std::u16string_view text, std::size_t& consumed);

}  // namespace web
