// filter_callbacks.h: the filter module callbacks NDIS calls (attach,
// restart, pause, detach, options, PnP, the data path, OID requests and
// status), the boot guard around attach and detach, and the global
// variables they read.
#pragma once

#include <cstdint>

#include "driver/control/global_settings.h"
#include "platform/ndis/filter_module.h"

class ndis_connection;

// The global variables of the NDIS side; 0 / off while no settings object
// exists.
inline int32_t func_trace_level()
{
    global_settings* s = the_global_settings();
    return s ? s->func_trace : 0;
}
inline int32_t passthru_mode()
{
    global_settings* s = the_global_settings();
    return s ? s->passthru : 0;
}
inline bool delay_completions_on()
{
    global_settings* s = the_global_settings();
    return s && s->delay_ndis_completions;
}

// Writes `dont_load` under the driver's service key and flushes it.
void dont_load_mark(uint32_t value);

ndis::status FilterAttach(ndis::handle ndis_filter_handle, ndis::handle driver_context,
                          ndis::filter_attach_parameters* parameters);
ndis::status FilterRestart(ndis::handle module, ndis::filter_restart_parameters* parameters);
ndis::status FilterPause(ndis::handle module, ndis::filter_pause_parameters* parameters);
void FilterDetach(ndis::handle module);
ndis::status FilterSetModuleOptions(ndis::handle module);
ndis::status FilterRegisterOptions(ndis::handle driver_handle, ndis::handle driver_context);
void FilterDevicePnPEventNotify(ndis::handle module, ndis::net_device_pnp_event* event);
ndis::status FilterNetPnPEvent(ndis::handle module, ndis::net_pnp_event_notification* event);
void FilterCancelSendNetBufferLists(ndis::handle module, void* cancel_id);

void FilterSendNetBufferLists(ndis::handle module, ndis::net_buffer_list* lists, ndis::port_number port,
                              uint32_t send_flags);
void FilterReceiveNetBufferLists(ndis::handle module, ndis::net_buffer_list* lists, ndis::port_number port,
                                 uint32_t count, uint32_t receive_flags);
void FilterSendNetBufferListsComplete(ndis::handle module, ndis::net_buffer_list* lists, uint32_t flags);
void FilterReturnNetBufferLists(ndis::handle module, ndis::net_buffer_list* lists, uint32_t flags);

ndis::status FilterOidRequest(ndis::handle module, ndis::oid_request* request);
ndis::status FilterDirectOidRequest(ndis::handle module, ndis::oid_request* request);
void FilterOidRequestComplete(ndis::handle module, ndis::oid_request* request, ndis::status result);
void FilterDirectOidRequestComplete(ndis::handle module, ndis::oid_request* request, ndis::status result);
void FilterCancelOidRequest(ndis::handle module, void* request_id);
void FilterCancelDirectOidRequest(ndis::handle module, void* request_id);

void FilterStatus(ndis::handle module, ndis::status_indication* indication);
