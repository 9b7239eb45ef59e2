// adapter_diag.h: what the driver learned about an adapter as key/text
// pairs, the description of its task offloads, and the listing of its
// filter stack.
#pragma once

#include <map>
#include <string>

#include "platform/ndis/filter_module.h"

class ndis_connection;

using adapter_text_map = std::map<std::string, std::u16string>;

// Inserts or replaces every key of source in map 0 (info) or 1 (WWAN).
void adapter_info_merge(ndis_connection* adapter, int which, const adapter_text_map& source);
void offload_print(ndis_connection* adapter, const ndis::offload& o);
void offload_trace(ndis_connection* adapter, const ndis::offload& o, const char* caller);
std::u16string filter_stack_text(ndis::handle filter_handle, ndis_connection* adapter);
void trace_wide(const std::u16string& text);
// "on", "rx", "tx" or "off" for a checksum field's two directions.
const char* offload_direction(uint32_t rx, uint32_t tx);
// Whether the system is Windows 8 or later (the RSC key).
bool offload_rsc_known();
