// oid_names.cpp: the driver's own waited-for OID requests, and the name
// texts of OIDs, request types, media and physical media.
#include "driver/ndis/oid_names.h"

#include <cstring>
#include <map>

#include "common/format/format.h"
#include "driver/ndis/ndis_connection.h"
#include "platform/nt/spin_lock.h"

namespace {

// Filled once from the table when the image's statics are built.
struct oid_name_map {
    nt::spin_lock lock{};
    std::map<uint32_t, const char*> names;
    oid_name_map()
    {
        // emplace keeps the first name when a value occurs twice in the table. The map holds
        // pointers to the table's strings, not copies.
        for (uint32_t i = 0; i < oid_name_table_size; ++i)
            names.emplace(oid_name_table[i].value, oid_name_table[i].name);
    }
};
oid_name_map& name_map()
{
    static oid_name_map m;
    return m;
}
// Built with the image, not on a first lookup at dispatch level.
[[maybe_unused]] oid_name_map& built_at_load = name_map();

// The position in the array is the medium's value, so an entry may be added only at the end. 9
// gives WirelessWan; 20 is past the end and comes out as the number.
const char16_t* const medium_names[] = {u"Ethernet",  u"802_5",    u"Fddi",       u"Wan",      u"LocalTalk",
                                        u"Dix",       u"ArcnetRaw", u"Arcnet878_2", u"Atm",     u"WirelessWan",
                                        u"Irda",      u"Bpc",      u"CoWan",      u"1394",     u"InfiniBand",
                                        u"Tunnel",    u"Native802_11", u"Loopback", u"WiMAX",   u"IP"};
// Also indexed by value, but with a numbering of its own: 9 is Native802_11 here and WirelessWan
// among the media.
const char16_t* const physical_medium_names[] = {
    u"Unspecified", u"WirelessLan", u"CableModem", u"PhoneLine", u"PowerLine", u"DSL",        u"FibreChannel",
    u"1394",        u"WirelessWan", u"Native802_11", u"Bluetooth", u"Infiniband", u"WiMax",    u"UWB",
    u"802_3",       u"802_5",       u"Irda",       u"WiredWAN",  u"WiredCoWan", u"Other",      u"Native802_15_4"};

}  // namespace

// Sends one request and waits until it is finished. The request lives on this stack frame, so the
// function must not return while it is pending, and the wait requires passive level.
ndis::status oid_request(ndis_connection* adapter, bool is_query, uint32_t oid, void* buffer, uint32_t length,
                         uint32_t* out_bytes)
{
    // An OID outside the adapter's set is refused without reaching NDIS, and out_bytes stays
    // untouched. The connection's constructor enters OID_GEN_SUPPORTED_LIST, so the query for the
    // list itself can pass.
    if (!adapter->supported_oids.count(oid))
        return ndis::status_invalid_oid;
    own_oid_request r;
    r.request.header = {ndis::object_type_oid_request, ndis::oid_request_revision_1,
                        ndis::sizeof_oid_request_revision_1};
    r.request.request_type = is_query ? ndis::request_query_information : ndis::request_set_information;
    r.request.oid = oid;
    r.request.information_buffer = buffer;
    r.request.information_buffer_length = length;
    // The event must be ready before the request goes down, since completion can come before the
    // call returns.
    ndis::initialize_event(&r.done);
    ndis::status st = ndis::f_oid_request(adapter->filter_handle, &r.request);
    // Only a pending request is waited for, and its result is read after the event. Any other
    // status is already the final answer.
    if (st == ndis::status::pending) {
        ndis::wait_event(&r.done);
        st = r.result;
    }
    // After a failure the count is the size the request needs, so a caller whose buffer was too
    // short can retry with a larger one.
    if (out_bytes)
        *out_bytes = !ndis::success(st) ? r.request.bytes_needed
                     : is_query         ? r.request.bytes_written
                                        : r.request.bytes_read;
    return st;
}

ndis::status oid_request(ndis_connection* adapter, int32_t is_query, int32_t oid, void* buffer, int32_t length,
                         int32_t* out_bytes)
{
    // Starting from 0 means that a refused OID reports 0 bytes here, where the unsigned overload
    // leaves the caller's value alone.
    uint32_t bytes = 0;
    ndis::status st = oid_request(adapter, is_query != 0, uint32_t(oid), buffer, uint32_t(length), &bytes);
    if (out_bytes)
        *out_bytes = int32_t(bytes);
    return st;
}

std::string oid_name(uint32_t oid)
{
    oid_name_map& m = name_map();
    const char* name = nullptr;
    {
        // Only the lookup runs under the lock; the string is built after the release. The name
        // pointer stays good because the map is filled only in its constructor.
        nt::lock_queue_handle h;
        nt::acquire_in_stack_queued_spin_lock(&m.lock, &h);
        auto it = m.names.find(oid);
        if (it != m.names.end())
            name = it->second;
        nt::release_in_stack_queued_spin_lock(&h);
    }
    return name ? std::string(name) : cl::format("unknown OID: 0x%08x", oid);
}

std::string ndis_request_type_name(int32_t type)
{
    static const char* const names[] = {"QUERY",
                                        "SET",
                                        "QSTAT",
                                        "NdisRequestOpen",
                                        "NdisRequestClose",
                                        "NdisRequestSend",
                                        "NdisRequestTransferData",
                                        "NdisRequestReset",
                                        "NdisRequestGeneric1",
                                        "NdisRequestGeneric2",
                                        "NdisRequestGeneric3",
                                        "NdisRequestGeneric4",
                                        "METHOD"};
    // The type is signed, so negative values must be excluded before indexing. 12 is the last
    // entry, METHOD; 13 gives "NDIS_REQUEST_TYPE 13".
    if (type >= 0 && type <= 12)
        return names[type];
    return cl::format("NDIS_REQUEST_TYPE %?", type);
}

std::u16string medium_name(uint32_t value)
{
    if (value < std::size(medium_names))
        return medium_names[value];
    return cl::format(u"%?", value);
}

std::u16string physical_medium_name(uint32_t value)
{
    if (value < std::size(physical_medium_names))
        return physical_medium_names[value];
    return cl::format(u"%?", value);
}
