// oid_names.h: the driver's own OID requests to an adapter's miniport and
// the names of OIDs, request types, media and physical media in traces and
// adapter texts.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ndis/filter_module.h"

class ndis_connection;

// The own request: the NDIS request, then the event the caller waits on and
// the status the completion stores.
struct own_oid_request {
    ndis::oid_request request;
    ndis::event done;
    ndis::status result = ndis::status::success;
};

// A query or set of the adapter, waited for; NDIS_STATUS_INVALID_OID at
// once for an OID the miniport did not list. out_bytes gets BytesNeeded on
// failure, else BytesWritten (BytesRead for a set). Passive level only.
ndis::status oid_request(ndis_connection* adapter, bool is_query, uint32_t oid, void* buffer, uint32_t length,
                         uint32_t* out_bytes);
ndis::status oid_request(ndis_connection* adapter, int32_t is_query, int32_t oid, void* buffer, int32_t length,
                         int32_t* out_bytes);

std::string oid_name(uint32_t oid);
std::string ndis_request_type_name(int32_t type);
std::u16string medium_name(uint32_t value);
std::u16string physical_medium_name(uint32_t value);

// The table the name map is filled from, and its size.
struct oid_name_entry {
    uint32_t value;
    const char* name;
};
extern const oid_name_entry oid_name_table[];
extern const uint32_t oid_name_table_size;
