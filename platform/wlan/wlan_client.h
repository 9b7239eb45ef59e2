// wlan_client.h: the WLAN API's client calls on wireless interfaces: the
// interface list, capabilities, interface queries, the BSS list and the
// available-network list, with their records in the published layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wlan/wlanapi.h"

namespace wlan {

// Declares the records and calls through which a program asks about wireless interfaces. The
// records cross the API as raw memory, so field order, widths and padding are part of the
// contract, and the static_asserts stop the build when one of the checked layouts moves. Records
// of variable length declare an array of one element as their last field and are allocated larger,
// so their size is counted from that array's offset and not from sizeof. The calls fill an out
// pointer with such memory, which the caller gives back through wlan_free_memory.
struct guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// 16 bytes of id, 512 of description and 4 of state make 532 with no padding.
struct interface_info {
    guid interface_guid;
    char16_t description[256];   // NUL-terminated
    int32_t state;               // WLAN_INTERFACE_STATE
};
static_assert(sizeof(interface_info) == 532);

// The items begin at offset 8, so a list of three takes 8 + 3 * 532 = 1604 bytes.
struct interface_info_list {
    uint32_t number_of_items;
    uint32_t index;
    interface_info info[1];   // number_of_items of them
};

struct rate_set {
    // Counts bytes and not entries: two rates give 4.
    uint32_t length;   // bytes of rates used
    uint16_t rates[126];
};

// The compiler's padding is part of the layout: bssid ends at 46 and bss_type starts at 48, and
// timestamp is moved from 68 to 72 for its 8-byte alignment.
struct bss_entry {
    dot11_ssid ssid;
    uint32_t phy_id;
    uint8_t bssid[6];
    int32_t bss_type;
    int32_t phy_type;
    int32_t rssi;   // dBm
    uint32_t link_quality;
    uint8_t in_reg_domain;
    uint16_t beacon_period;
    uint64_t timestamp;
    uint64_t host_timestamp;
    uint16_t capability_information;
    uint32_t center_frequency;   // kHz
    rate_set rates;
    uint32_t ie_offset;
    uint32_t ie_size;
};
static_assert(sizeof(bss_entry) == 360 && offsetof(bss_entry, bss_type) == 48 &&
              offsetof(bss_entry, center_frequency) == 92);

struct bss_list {
    // Bytes of the header and the entries together: 8 + 2 * 360 = 728 for two entries.
    uint32_t total_size;
    uint32_t number_of_items;
    bss_entry entries[1];
};
static_assert(offsetof(bss_list, entries) == 8);

struct available_network {
    char16_t profile_name[256];
    dot11_ssid ssid;
    int32_t bss_type;
    uint32_t number_of_bssids;
    int32_t network_connectable;
    uint32_t not_connectable_reason;
    uint32_t number_of_phy_types;
    int32_t phy_types[8];
    int32_t more_phy_types;
    uint32_t signal_quality;
    int32_t security_enabled;
    int32_t default_auth_algorithm;
    int32_t default_cipher_algorithm;
    uint32_t flags;
    uint32_t reserved;
};
static_assert(sizeof(available_network) == 628);

struct available_network_list {
    uint32_t number_of_items;
    uint32_t index;
    available_network network[1];
};

struct interface_capability {
    int32_t interface_type;
    int32_t dot11d_supported;
    uint32_t max_desired_ssid_list_size;
    uint32_t max_desired_bssid_list_size;
    uint32_t number_of_supported_phys;
    int32_t phy_types[64];
};

struct phy_radio_state {
    uint32_t phy_index;
    int32_t software_state;
    int32_t hardware_state;
};
struct radio_state {
    uint32_t number_of_phys;
    // The type is written with its namespace because the member has the same name and would
    // otherwise change what that name means inside the struct.
    wlan::phy_radio_state phy_radio_state[64];
};
static_assert(sizeof(radio_state) == 772);

// Each code takes three bytes with no NUL. sizeof is 8 because of padding although one code needs
// 7, so a size is worked out as 4 + 3 * number_of_items.
struct country_or_region_list {
    uint32_t number_of_items;
    uint8_t codes[1][3];
};

struct mac_frame_statistics {
    uint64_t transmitted_frame_count, received_frame_count, wep_excluded_count, tkip_local_mic_failures,
        tkip_replays, tkip_icv_error_count, ccmp_replays, ccmp_decrypt_errors, wep_undecryptable_count,
        wep_icv_error_count, decrypt_success_count, decrypt_failure_count;
};
struct phy_frame_statistics {
    uint64_t transmitted_frame_count, multicast_transmitted_frame_count, failed_count, retry_count,
        multiple_retry_count, max_tx_lifetime_exceeded_count, transmitted_fragment_count, rts_success_count,
        rts_failure_count, ack_failure_count, received_frame_count, multicast_received_frame_count,
        promiscuous_received_frame_count, max_rx_lifetime_exceeded_count, frame_duplicate_count,
        received_fragment_count, promiscuous_received_fragment_count, fcs_error_count;
};
// Three counters (24 bytes), two MAC blocks of 96 and the PHY count end at 220; 4 bytes of padding
// bring the first PHY block of 144 to 224, which gives 368.
struct statistics {
    uint64_t four_way_handshake_failures;
    uint64_t tkip_counter_measures_invoked;
    uint64_t reserved;
    mac_frame_statistics mac_ucast_counters;
    mac_frame_statistics mac_mcast_counters;
    uint32_t number_of_phys;
    phy_frame_statistics phy_counters[1];
};
static_assert(sizeof(statistics) == 368);

// Interface opcodes of WlanQueryInterface.
enum interface_opcode : uint32_t {
    // The numbers have gaps and are what callers pass, so each one after a gap is written out;
    // they are also the keys of sim_interface::queries.
    intf_autoconf_enabled = 1, intf_background_scan_enabled = 2, intf_media_streaming_mode = 3, intf_radio_state = 4,
    intf_bss_type = 5, intf_channel_number = 8, intf_supported_country_or_region_list = 11,
    intf_current_operation_mode = 12, intf_supported_safe_mode = 13, intf_certified_safe_mode = 14,
    intf_statistics = 0x10000101, intf_rssi = 0x10000102
};

// Returned for an id that matches no interface, and for an opcode the interface has no answer to.
inline constexpr uint32_t error_not_found = 1168;

uint32_t wlan_get_interface_capability(client_handle client, const guid* interface_guid, void* reserved,
                                       interface_capability** capability);
// data_size and data must not be null; value_type may be.
uint32_t wlan_query_interface(client_handle client, const guid* interface_guid, uint32_t opcode, void* reserved,
                              uint32_t* data_size, void** data, int32_t* value_type);
uint32_t wlan_get_network_bss_list(client_handle client, const guid* interface_guid, const dot11_ssid* ssid,
                                   int32_t bss_type, int32_t security_enabled, void* reserved, bss_list** list);
uint32_t wlan_get_available_network_list(client_handle client, const guid* interface_guid, uint32_t flags,
                                         void* reserved, available_network_list** list);

using wlan_enum_interfaces_fn = decltype(wlan_enum_interfaces);
using wlan_get_interface_capability_fn = decltype(wlan_get_interface_capability);
using wlan_query_interface_fn = decltype(wlan_query_interface);
using wlan_get_network_bss_list_fn = decltype(wlan_get_network_bss_list);
using wlan_get_available_network_list_fn = decltype(wlan_get_available_network_list);

}  // namespace wlan
