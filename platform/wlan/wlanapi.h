// wlanapi.h: the WLAN API's hosted network as the programs bind it from
// "wlanapi.dll": client handles, settings, properties, the secondary key,
// forced start and stop and the status, over a simulated WLAN service of
// this machine. The library is absent until add_wlanapi_library makes it
// present (a machine without it has no such library).
#pragma once

#include <cstdint>

namespace wlan {

using client_handle = void*;
using reason = int32_t;   // WLAN_HOSTED_NETWORK_REASON

inline constexpr uint32_t error_success = 0;
inline constexpr uint32_t error_access_denied = 5;
inline constexpr uint32_t error_invalid_handle = 6;
inline constexpr uint32_t error_not_enough_memory = 8;
inline constexpr uint32_t error_outofmemory = 14;
inline constexpr uint32_t error_invalid_parameter = 87;
inline constexpr uint32_t error_service_not_active = 1062;
inline constexpr uint32_t error_bad_configuration = 1610;
inline constexpr uint32_t error_remote_session_limit_exceeded = 1220;
inline constexpr uint32_t error_invalid_state = 5023;

enum hosted_network_state : int32_t { state_unavailable = 0, state_idle = 1, state_active = 2 };
enum hosted_network_opcode : uint32_t { opcode_connection_settings = 0, opcode_security_settings = 1,
                                        opcode_station_profile = 2, opcode_enable = 3 };
enum value_type : uint32_t { value_type_invalid = 0, value_type_query_only = 1, value_type_set_by_group_policy = 2,
                             value_type_set_by_user = 3, value_type_auto = 4 };

inline constexpr reason reason_success = 0;
inline constexpr reason reason_unspecified = 1;
inline constexpr reason reason_bad_parameters = 2;
inline constexpr reason reason_elevation_required = 5;
inline constexpr reason reason_interface_unavailable = 12;
inline constexpr reason reason_service_unavailable = 24;

struct dot11_ssid {
    uint32_t length;
    uint8_t ssid[32];
};
struct connection_settings {   // 40 bytes
    dot11_ssid ssid;
    uint32_t max_number_of_peers;
};
static_assert(sizeof(connection_settings) == 40);

struct hosted_network_status {
    int32_t state;
    uint8_t device_id[16];
    uint8_t bssid[6];
    uint32_t phy_type;
    uint32_t channel_frequency;
    uint32_t number_of_peers;
};

uint32_t wlan_open_handle(uint32_t client_version, void* reserved, uint32_t* negotiated_version, client_handle* client);
uint32_t wlan_close_handle(client_handle client, void* reserved);
uint32_t wlan_hosted_network_init_settings(client_handle client, reason* failure, void* reserved);
uint32_t wlan_hosted_network_query_status(client_handle client, hosted_network_status** status, void* reserved);
void wlan_free_memory(void* memory);
uint32_t wlan_hosted_network_query_property(client_handle client, hosted_network_opcode opcode, uint32_t* data_size,
                                            void** data, value_type* type, void* reserved);
uint32_t wlan_hosted_network_set_property(client_handle client, hosted_network_opcode opcode, uint32_t data_size,
                                          void* data, reason* failure, void* reserved);
uint32_t wlan_hosted_network_force_start(client_handle client, reason* failure, void* reserved);
uint32_t wlan_hosted_network_force_stop(client_handle client, reason* failure, void* reserved);
uint32_t wlan_hosted_network_start_using(client_handle client, reason* failure, void* reserved);
uint32_t wlan_hosted_network_set_secondary_key(client_handle client, uint32_t key_length, uint8_t* key,
                                               bool is_pass_phrase, bool persistent, reason* failure, void* reserved);
// Notifications are accepted and never sent; the interface list holds the
// simulated interfaces (none unless a test adds them).
uint32_t wlan_register_notification(client_handle client, uint32_t sources, bool ignore_duplicate, void* callback,
                                    void* context, void* reserved, uint32_t* previous_sources);
uint32_t wlan_enum_interfaces(client_handle client, void* reserved, void** list);

// The exports' types, as the binders cast them.
using wlan_open_handle_fn = decltype(wlan_open_handle);
using wlan_close_handle_fn = decltype(wlan_close_handle);
using wlan_hosted_network_init_settings_fn = decltype(wlan_hosted_network_init_settings);
using wlan_hosted_network_query_status_fn = decltype(wlan_hosted_network_query_status);
using wlan_free_memory_fn = decltype(wlan_free_memory);
using wlan_hosted_network_query_property_fn = decltype(wlan_hosted_network_query_property);
using wlan_hosted_network_set_property_fn = decltype(wlan_hosted_network_set_property);
using wlan_hosted_network_force_start_fn = decltype(wlan_hosted_network_force_start);
using wlan_hosted_network_force_stop_fn = decltype(wlan_hosted_network_force_stop);
using wlan_hosted_network_set_secondary_key_fn = decltype(wlan_hosted_network_set_secondary_key);

// Makes "wlanapi.dll" present in the system folder, or absent again.
void add_wlanapi_library();
void remove_wlanapi_library();

}  // namespace wlan
