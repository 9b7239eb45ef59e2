// filter_driver.h: registration of an NDIS 6 lightweight filter driver: the
// characteristics record with the driver's names, NDIS version and
// callbacks, kept by NDIS from registration until deregistration.
// Attaching the filter to adapters builds on what is kept here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/driver_object.h"
#include "platform/ndis/status.h"

namespace ndis {

// Records of the callbacks' arguments; adapters and the data path give them
// their fields.
struct filter_attach_parameters;
struct filter_restart_parameters;
struct filter_pause_parameters;
struct net_buffer_list;
struct oid_request;
struct net_pnp_event_notification;
struct net_device_pnp_event;
struct status_indication;
using port_number = uint32_t;

using set_options_handler = status (*)(handle driver_handle, handle driver_context);
using set_filter_module_options_handler = status (*)(handle filter_module_context);
using attach_handler = status (*)(handle ndis_filter_handle, handle driver_context,
                                  filter_attach_parameters* parameters);
using detach_handler = void (*)(handle filter_module_context);
using restart_handler = status (*)(handle filter_module_context, filter_restart_parameters* parameters);
using pause_handler = status (*)(handle filter_module_context, filter_pause_parameters* parameters);
using send_net_buffer_lists_handler = void (*)(handle filter_module_context, net_buffer_list* lists,
                                               port_number port, uint32_t send_flags);
using send_net_buffer_lists_complete_handler = void (*)(handle filter_module_context, net_buffer_list* lists,
                                                        uint32_t complete_flags);
using cancel_send_net_buffer_lists_handler = void (*)(handle filter_module_context, void* cancel_id);
using receive_net_buffer_lists_handler = void (*)(handle filter_module_context, net_buffer_list* lists,
                                                  port_number port, uint32_t count, uint32_t receive_flags);
using return_net_buffer_lists_handler = void (*)(handle filter_module_context, net_buffer_list* lists,
                                                 uint32_t return_flags);
using oid_request_handler = status (*)(handle filter_module_context, oid_request* request);
using oid_request_complete_handler = void (*)(handle filter_module_context, oid_request* request, status result);
using cancel_oid_request_handler = void (*)(handle filter_module_context, void* request_id);
using device_pnp_event_notify_handler = void (*)(handle filter_module_context, net_device_pnp_event* event);
using net_pnp_event_handler = status (*)(handle filter_module_context, net_pnp_event_notification* event);
using status_handler = void (*)(handle filter_module_context, status_indication* indication);

inline constexpr uint8_t object_type_filter_driver_characteristics = 0x8B;
inline constexpr uint8_t filter_characteristics_revision_2 = 2;
// The size a driver declares for revision 2 (the record's size on the home
// platform, not this one's).
inline constexpr uint16_t sizeof_filter_driver_characteristics_revision_2 = 224;

struct filter_driver_characteristics {
    object_header header;
    uint8_t major_ndis_version = 0;
    uint8_t minor_ndis_version = 0;
    uint8_t major_driver_version = 0;
    uint8_t minor_driver_version = 0;
    uint32_t flags = 0;
    std::u16string friendly_name;
    std::u16string unique_name;
    std::u16string service_name;
    set_options_handler set_options = nullptr;
    set_filter_module_options_handler set_filter_module_options = nullptr;
    attach_handler attach = nullptr;
    detach_handler detach = nullptr;
    restart_handler restart = nullptr;
    pause_handler pause = nullptr;
    send_net_buffer_lists_handler send_net_buffer_lists = nullptr;
    send_net_buffer_lists_complete_handler send_net_buffer_lists_complete = nullptr;
    cancel_send_net_buffer_lists_handler cancel_send_net_buffer_lists = nullptr;
    receive_net_buffer_lists_handler receive_net_buffer_lists = nullptr;
    return_net_buffer_lists_handler return_net_buffer_lists = nullptr;
    oid_request_handler oid_request = nullptr;
    oid_request_complete_handler oid_request_complete = nullptr;
    cancel_oid_request_handler cancel_oid_request = nullptr;
    device_pnp_event_notify_handler device_pnp_event_notify = nullptr;
    net_pnp_event_handler net_pnp_event = nullptr;
    status_handler status_indication = nullptr;
    oid_request_handler direct_oid_request = nullptr;
    oid_request_complete_handler direct_oid_request_complete = nullptr;
    cancel_oid_request_handler cancel_direct_oid_request = nullptr;
};

// NdisFRegisterFilterDriver: keeps a copy of the characteristics and hands
// out the filter driver handle. Refused: a header that is not revision 2 of
// the characteristics (bad_characteristics), an NDIS version other than
// 6.20 or later (bad_version), a unique name already registered (failure),
// a null driver object or out handle (invalid_parameter).
status register_filter_driver(host::driver_object* driver, handle driver_context,
                              const filter_driver_characteristics& characteristics, handle* filter_driver_handle);
// NdisFDeregisterFilterDriver: forgets the registration (a handle that is
// not registered is ignored).
void deregister_filter_driver(handle filter_driver_handle);

// What a registration looks like from NDIS's side (nthost and tests).
struct registered_filter {
    handle filter_driver_handle = nullptr;
    host::driver_object* driver = nullptr;
    handle driver_context = nullptr;
    filter_driver_characteristics characteristics;
};
std::vector<registered_filter> registered_filters();
// The registration of a handle; false when it is not registered.
bool find_registered_filter(handle filter_driver_handle, registered_filter& out);

}  // namespace ndis
