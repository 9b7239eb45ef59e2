// filter_module.h: what NDIS offers a filter module once it is attached to
// an adapter: the attach, restart and pause records, OID requests and their
// clones, status indications, PnP events, the offload record, the listing
// of an adapter's filter stack, and the calls a module makes down to the
// miniport and up to the protocols (NdisF...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ndis/filter_driver.h"
#include "platform/ndis/nbl.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/object.h"

namespace ndis {

// Statuses of the data path and of requests.
inline constexpr status status_paused = status(int32_t(0xC023002A));
inline constexpr status status_buffer_too_short = status(int32_t(0xC0010016));
inline constexpr status status_invalid_oid = status(int32_t(0xC0010017));
inline constexpr status status_request_aborted = status(int32_t(0xC001000C));
inline constexpr status status_invalid_length = status(int32_t(0xC0010014));

// Media (NDIS_MEDIUM) and physical media (NDIS_PHYSICAL_MEDIUM) used here.
inline constexpr uint32_t medium_802_3 = 0;
inline constexpr uint32_t medium_wan = 3;
inline constexpr uint32_t medium_wireless_wan = 9;
inline constexpr uint32_t physical_medium_native_802_11 = 9;

// The offload record (NDIS_OFFLOAD) as far as filters read it.
struct offload_checksum_v4 {
    uint32_t encapsulation = 0;
    uint32_t ip_options_supported = 0;
    uint32_t tcp_options_supported = 0;
    uint32_t tcp_checksum = 0;
    uint32_t udp_checksum = 0;
    uint32_t ip_checksum = 0;
};
struct offload_checksum_v6 {
    uint32_t encapsulation = 0;
    uint32_t ip_extension_headers_supported = 0;
    uint32_t tcp_options_supported = 0;
    uint32_t tcp_checksum = 0;
    uint32_t udp_checksum = 0;
};
inline constexpr uint32_t offload_supported = 1;
struct offload {
    object_header header;
    struct {
        offload_checksum_v4 ipv4_transmit, ipv4_receive;
        offload_checksum_v6 ipv6_transmit, ipv6_receive;
    } checksum;
    struct {
        struct {
            uint32_t encapsulation = 0, max_offload_size = 0, min_segment_count = 0, tcp_options = 0,
                     ip_options = 0;
        } ipv4;
    } lso_v1;
    struct {
        struct {
            uint32_t encapsulation = 0, max_offload_size = 0, min_segment_count = 0;
        } ipv4;
        struct {
            uint32_t encapsulation = 0, max_offload_size = 0, min_segment_count = 0,
                     ip_extension_headers_supported = 0, tcp_options_supported = 0;
        } ipv6;
    } lso_v2;
    struct {
        struct {
            bool enabled = false;
        } ipv4, ipv6;
    } rsc;
};

struct hd_split_config {
    object_header header;
    uint32_t hardware_capabilities = 0;
    uint32_t current_capabilities = 0;
    uint32_t hd_split_flags = 0;
    uint32_t hd_split_combine_flags = 0;
    uint32_t backfill_size = 0;
    uint32_t max_header_size = 0;
};

struct filter_attach_parameters {
    object_header header;
    uint32_t if_index = 0;
    uint64_t net_luid = 0;
    nt::unicode_string filter_module_guid_name;
    uint32_t base_miniport_if_index = 0;
    nt::unicode_string base_miniport_instance_name;
    nt::unicode_string base_miniport_name;
    uint32_t media_connect_state = 0;
    uint32_t media_duplex_state = 0;
    uint64_t xmit_link_speed = 0;
    uint64_t rcv_link_speed = 0;
    uint32_t mini_port_media_type = 0;
    uint32_t mini_port_physical_medium_type = 0;
    uint8_t current_mac_address[32] = {};
    uint16_t mac_address_length = 0;
    uint32_t mtu_size = 0;
    const offload* default_offload_configuration = nullptr;
    const hd_split_config* hd_split_current_config = nullptr;
};

struct restart_attribute {
    restart_attribute* next = nullptr;
    uint32_t oid = 0;
    uint32_t data_length = 0;
};
inline constexpr uint32_t oid_gen_miniport_restart_attributes = 0x0001021D;

struct filter_restart_parameters {
    object_header header;
    uint32_t mini_port_media_type = 0;
    uint32_t mini_port_physical_medium_type = 0;
    restart_attribute* restart_attributes = nullptr;
    uint32_t lower_if_index = 0;
    uint32_t flags = 0;
};

struct filter_pause_parameters {
    object_header header;
    uint32_t flags = 0;
    uint32_t pause_reason = 0;
};

inline constexpr uint8_t object_type_filter_attributes = 0x8D;
inline constexpr uint8_t filter_attributes_revision_1 = 1;
struct filter_attributes {
    object_header header;
    uint32_t flags = 0;
};
// NdisFSetAttributes: the module's context for every later callback.
status f_set_attributes(handle filter_handle, handle filter_module_context, const filter_attributes& attributes);

// NdisSetOptionalHandlers with the data-path handlers of a module.
inline constexpr uint8_t object_type_filter_partial_characteristics = 0x8C;
struct filter_partial_characteristics {
    object_header header;
    uint32_t flags = 0;
    send_net_buffer_lists_handler send_net_buffer_lists = nullptr;
    send_net_buffer_lists_complete_handler send_net_buffer_lists_complete = nullptr;
    cancel_send_net_buffer_lists_handler cancel_send_net_buffer_lists = nullptr;
    receive_net_buffer_lists_handler receive_net_buffer_lists = nullptr;
    return_net_buffer_lists_handler return_net_buffer_lists = nullptr;
};
status set_optional_handlers(handle filter_handle, const filter_partial_characteristics& handlers);

// Requests (NDIS_OID_REQUEST). The three kinds share one flat record here:
// a query fills bytes_written, a set bytes_read, a method both.
enum request_type : int32_t {
    request_query_information = 0,
    request_set_information = 1,
    request_query_statistics = 2,
    request_method = 12,
};
inline constexpr uint8_t object_type_oid_request = 0x96;
inline constexpr uint8_t oid_request_revision_1 = 1;
inline constexpr uint16_t sizeof_oid_request_revision_1 = 240;
struct oid_request {
    object_header header;
    int32_t request_type = 0;
    port_number port = 0;
    uint32_t timeout = 0;
    void* request_id = nullptr;
    handle request_handle = nullptr;
    uint32_t oid = 0;
    void* information_buffer = nullptr;
    uint32_t information_buffer_length = 0;   // a method's input length
    uint32_t output_buffer_length = 0;        // methods only
    uint32_t method_id = 0;
    uint32_t bytes_written = 0;
    uint32_t bytes_read = 0;
    uint32_t bytes_needed = 0;
    void* source_reserved[2] = {};            // the caller's; NDIS never touches it
    void* miniport_reserved[4] = {};
};

// A filter's own request waits on an NDIS event.
struct event {
    nt::kevent e;
};
void initialize_event(event* e);
void set_event(event* e);
void wait_event(event* e);   // without a time limit

// NdisAllocateCloneOidRequest: a copy of the request for passing it down,
// with the caller's slot cleared; NdisFreeCloneOidRequest.
status allocate_clone_oid_request(handle filter_handle, const oid_request* request, uint32_t pool_tag,
                                  oid_request** clone);
void free_clone_oid_request(handle filter_handle, oid_request* clone);

// Down to the miniport; a request may complete before the call returns
// (then the call returns that status, not pending), or later on another
// thread through the module's completion handler.
status f_oid_request(handle filter_handle, oid_request* request);
status f_direct_oid_request(handle filter_handle, oid_request* request);
void f_cancel_oid_request(handle filter_handle, void* request_id);
void f_cancel_direct_oid_request(handle filter_handle, void* request_id);
// Up to the protocol: the completion of a request the protocol made.
void f_oid_request_complete(handle filter_handle, oid_request* request, status result);
void f_direct_oid_request_complete(handle filter_handle, oid_request* request, status result);

// Status indications (NDIS_STATUS_INDICATION).
struct status_indication {
    object_header header;
    handle source_handle = nullptr;
    port_number port = 0;
    uint32_t status_code = 0;
    uint32_t flags = 0;
    handle destination_handle = nullptr;
    void* request_id = nullptr;
    void* status_buffer = nullptr;
    uint32_t status_buffer_size = 0;
};
// NDIS_LINK_STATE.
inline constexpr uint64_t link_speed_unknown = ~uint64_t(0);
struct link_state {
    object_header header;
    uint32_t media_connect_state = 0;   // 1 connected, 2 disconnected
    uint32_t media_duplex_state = 0;
    uint64_t xmit_link_speed = 0;
    uint64_t rcv_link_speed = 0;
    uint32_t pause_functions = 0;
    uint32_t auto_negotiation_flags = 0;
};
// NDIS_OPER_STATE: the interface's operational status after the record's
// header, then its flags.
struct oper_state {
    object_header header;
    int32_t operational_status = 0;
    uint32_t operational_status_flags = 0;
};
static_assert(sizeof(object_header) == 4 && offsetof(oper_state, operational_status) == 4 &&
              offsetof(oper_state, operational_status_flags) == 8);
// The WAN line-up record as far as filters read it, laid out with natural
// alignment: the remote address follows the 16-bit send window, so that it
// and the first 64-bit value (at 16) share no byte. (A layout with the
// address at byte 14 would put its last four bytes inside that value; the
// simulated miniport and the driver both use this one.)
struct wan_line_up {
    uint32_t link_speed = 0;   // units of 100 bit/s
    int32_t quality = 0;
    uint16_t send_window = 0;
    uint8_t remote_address[6] = {};
    uint64_t connection_wrapper = 0;
    uint64_t link_handle = 0;   // what OID_WAN_GET_LINK_INFO and ..._COMP_INFO name
    uint64_t context = 0;
};
static_assert(offsetof(wan_line_up, remote_address) == 10 && offsetof(wan_line_up, connection_wrapper) == 16 &&
              offsetof(wan_line_up, link_handle) == 24 && offsetof(wan_line_up, context) == 32 &&
              sizeof(wan_line_up) == 40);
void f_indicate_status(handle filter_handle, status_indication* indication);

// PnP events.
struct net_pnp_event {
    int32_t net_event = 0;
    void* buffer = nullptr;
    uint32_t buffer_length = 0;
};
struct net_pnp_event_notification {
    object_header header;
    port_number port = 0;
    net_pnp_event event;
};
struct net_device_pnp_event {
    object_header header;
    port_number port = 0;
    int32_t device_pnp_event = 0;
    void* information_buffer = nullptr;
    uint32_t information_buffer_length = 0;
};
status f_net_pnp_event(handle filter_handle, net_pnp_event_notification* event);
void f_device_pnp_event_notify(handle filter_handle, net_device_pnp_event* event);

// The data path. Sends go down to the miniport, completions up to the
// protocol; receives go up, returns down.
void f_send_net_buffer_lists(handle filter_handle, net_buffer_list* lists, port_number port, uint32_t send_flags);
void f_send_net_buffer_lists_complete(handle filter_handle, net_buffer_list* lists, uint32_t complete_flags);
void f_indicate_receive_net_buffer_lists(handle filter_handle, net_buffer_list* lists, port_number port,
                                         uint32_t count, uint32_t receive_flags);
void f_return_net_buffer_lists(handle filter_handle, net_buffer_list* lists, uint32_t return_flags);
void f_cancel_send_net_buffer_lists(handle filter_handle, void* cancel_id);

inline constexpr uint32_t send_flags_dispatch_level = 0x1;
inline constexpr uint32_t receive_flags_dispatch_level = 0x1;
inline constexpr uint32_t receive_flags_resources = 0x2;
inline constexpr uint32_t return_flags_dispatch_level = 0x1;
inline constexpr uint32_t complete_flags_dispatch_level = 0x1;

// The filter stack of an adapter (NdisEnumerateFilterModules). The buffer
// holds the list record, then the entries, then their texts; the counted
// strings point into the buffer.
struct filter_interface {
    object_header header;
    uint32_t flags = 0;
    uint32_t filter_type = 0;       // 1 monitoring, 2 modifying
    uint32_t filter_run_type = 0;   // 1 mandatory, 2 optional
    uint32_t if_index = 0;
    uint64_t net_luid = 0;
    nt::unicode_string filter_class;
    nt::unicode_string filter_instance_name;
};
struct enum_filters {
    object_header header;
    uint32_t flags = 0;
    uint32_t number_of_filters = 0;
    uint32_t offset_first_filter = 0;
    filter_interface filter[1];
};
status enumerate_filter_modules(handle filter_handle, void* buffer, uint32_t size, uint32_t* needed,
                                uint32_t* written);

}  // namespace ndis
