// filter_oid.cpp: OID requests from the protocols passed down as clones,
// their completions (and those of the driver's own requests), and cancels;
// the ordinary and the direct path share the code.
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "driver/ndis/adapter_diag.h"
#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/oid_names.h"
#include "platform/nt/pool.h"

namespace {

// Passes OID requests from above down the stack as clones and completes the originals with the
// results. request() ties a clone to its original through source_reserved[0] and records it in the
// path's pending slot; request_complete() empties the slot, copies the counts back, frees the
// clone and completes the original. A request whose source_reserved[0] is null is the driver's
// own, and its completion just wakes the waiter. cancel() looks in the same slot, so all three
// take clone_lock around it.
constexpr uint32_t oid_ip4_offload_stats = 0xFC010209;
constexpr uint32_t oid_ip6_offload_stats = 0xFC01020A;
constexpr uint32_t oid_gen_statistics = 0x00020106;
constexpr uint32_t oid_gen_current_packet_filter = 0x0001010E;
constexpr uint32_t oid_receive_filter_hardware_capabilities = 0x00010221;
constexpr uint32_t oid_tcp_offload_hardware_capabilities = 0xFC01020D;

ndis_connection* connection_of(ndis::handle module) { return static_cast<ndis_connection*>(module); }

// Statistics queries that would flood the trace: request() names them only from trace level 2 on,
// and their failures are not reported.
bool frequent(uint32_t oid)
{
    return oid == oid_ip4_offload_stats || oid == oid_ip6_offload_stats || oid == oid_gen_statistics;
}

// Returns the slot by reference so that callers can both read and replace it; they must hold
// clone_lock while they do.
ndis::oid_request*& pending_slot(ndis_connection* c, bool direct)
{
    return direct ? c->pending_direct_oid_clone : c->pending_oid_clone;
}

void clear_counters(ndis::oid_request* r)
{
    r->bytes_written = 0;
    r->bytes_read = 0;
    r->bytes_needed = 0;
}

// Declared ahead because request() completes a clone itself when the lower driver answers at once.
void request_complete(ndis_connection* c, ndis::oid_request* request, ndis::status result, bool direct);

// Once the clone exists the answer is pending whatever the lower driver says, since the original
// is then completed through request_complete(). Only a failed clone allocation is reported by the
// return value.
ndis::status request(ndis_connection* c, ndis::oid_request* upper, bool direct)
{
    int32_t level = func_trace_level();
    if (level != 0) {
        if (!frequent(upper->oid) || level >= 2)
            cl::trace_format(&cl::msg_tracer, "FilterOidRequest %x %? %?\n", static_cast<void*>(c),
                             ndis_request_type_name(upper->request_type), oid_name(upper->oid));
        if (upper->request_type == ndis::request_set_information && upper->oid == oid_gen_current_packet_filter &&
            upper->information_buffer_length >= 4 && upper->information_buffer)
            cl::trace_format(&cl::msg_tracer, "   filter set to: %x\n",
                             *static_cast<const uint32_t*>(upper->information_buffer));
    }
    ndis::oid_request* clone = nullptr;
    ndis::status st = ndis::allocate_clone_oid_request(c->filter_handle, upper, nt::make_tag("tukv"), &clone);
    if (!ndis::success(st)) {
        clear_counters(upper);
        return st;
    }
    // Set before the clone goes into the slot, because cancel() follows this pointer from there.
    // It also marks the request as not the driver's own.
    clone->source_reserved[0] = upper;
    // Cancels go down by request id, so the clone must carry the original's.
    clone->request_id = upper->request_id;
    {
        nt::lock_queue_handle h;
        nt::acquire_in_stack_queued_spin_lock(&c->clone_lock, &h);
        // Recorded before the clone is passed down: its completion may run before that call
        // returns, and a later store would leave a freed clone in the slot.
        pending_slot(c, direct) = clone;
        nt::release_in_stack_queued_spin_lock(&h);
    }
    st = direct ? ndis::f_direct_oid_request(c->filter_handle, clone) : ndis::f_oid_request(c->filter_handle, clone);
    // On pending the clone may already be completed and freed, so it is not touched again. For an
    // immediate success, say, request_complete() frees the clone and completes the original, and
    // the caller still gets pending.
    if (st != ndis::status::pending)
        request_complete(c, clone, st, direct);
    return ndis::status::pending;
}

void request_complete(ndis_connection* c, ndis::oid_request* request, ndis::status result, bool direct)
{
    int32_t level = func_trace_level();
    const uint32_t oid = request->oid;
    if (level != 0 && (level >= 2 || (oid != oid_ip4_offload_stats && oid != oid_gen_statistics)))
        cl::trace_msg_sz("FilterOidRequestComplete\n");
    auto* upper = static_cast<ndis::oid_request*>(request->source_reserved[0]);
    const bool own = upper == nullptr;
    // A too short buffer is an ordinary answer to a passed-down request, whose issuer reads
    // bytes_needed and asks again; for an own request it is traced as an error.
    if (!ndis::success(result) && !(result == ndis::status_buffer_too_short && !own)) {
        bool silent = (oid == oid_receive_filter_hardware_capabilities && result == ndis::status::not_supported) ||
                      frequent(oid) || oid == 0xFF0C0010 || oid == 0xFF0C0022 ||
                      (!own && result == ndis::status_request_aborted);
        if (!silent)
            cl::trace_format(&cl::msg_tracer, "FilterOidRequestComplete error %#x for %?%? %?\n",
                             uint32_t(ndis::value(result)), own ? "our " : "",
                             ndis_request_type_name(request->request_type), oid_name(oid));
    }
    if (own) {
        // The cast needs the OID request to lie at the very start of own_oid_request.
        auto* record = reinterpret_cast<own_oid_request*>(request);
        record->result = result;
        // The result is stored first, and the record is left alone after this, as the woken waiter
        // may read and release it at once.
        ndis::set_event(&record->done);
        return;
    }
    {
        nt::lock_queue_handle h;
        nt::acquire_in_stack_queued_spin_lock(&c->clone_lock, &h);
        // Emptied only if it still holds this clone, so that another request recorded meanwhile
        // stays cancellable.
        if (pending_slot(c, direct) == request)
            pending_slot(c, direct) = nullptr;
        nt::release_in_stack_queued_spin_lock(&h);
    }
    if (ndis::success(result) && request->request_type == ndis::request_query_information &&
        oid == oid_tcp_offload_hardware_capabilities && request->information_buffer_length > 155 &&
        request->information_buffer_length >= sizeof(ndis::offload))
        offload_trace(c, *static_cast<const ndis::offload*>(request->information_buffer), "FilterOidRequestComplete");
    if (request->request_type == ndis::request_method)
        upper->output_buffer_length = request->output_buffer_length;
    // Only the counts are copied, as a clone shares the original's information buffer. This comes
    // before the clone is freed, and the original is completed last because it then belongs to its
    // issuer again.
    upper->bytes_written = request->bytes_written;
    upper->bytes_read = request->bytes_read;
    upper->bytes_needed = request->bytes_needed;
    request->source_reserved[0] = nullptr;
    ndis::free_clone_oid_request(c->filter_handle, request);
    if (direct)
        ndis::f_direct_oid_request_complete(c->filter_handle, upper, result);
    else
        ndis::f_oid_request_complete(c->filter_handle, upper, result);
}

void cancel(ndis_connection* c, void* request_id, bool direct)
{
    cl::trace_msg_sz("FilterCancelOidRequest\n");
    bool ask = false;
    {
        nt::lock_queue_handle h;
        nt::acquire_in_stack_queued_spin_lock(&c->clone_lock, &h);
        ndis::oid_request* clone = pending_slot(c, direct);
        auto* upper = clone ? static_cast<ndis::oid_request*>(clone->source_reserved[0]) : nullptr;
        ask = upper && upper->request_id == request_id;
        // The lock is dropped before calling down: the cancelled request may complete inside that
        // call, and request_complete() takes the same lock. Only the id is used from here on, so
        // the clone may be gone by then.
        nt::release_in_stack_queued_spin_lock(&h);
    }
    if (!ask)
        return;
    if (direct)
        ndis::f_cancel_direct_oid_request(c->filter_handle, request_id);
    else
        ndis::f_cancel_oid_request(c->filter_handle, request_id);
}

}  // namespace

ndis::status FilterOidRequest(ndis::handle module, ndis::oid_request* r) { return request(connection_of(module), r, false); }
ndis::status FilterDirectOidRequest(ndis::handle module, ndis::oid_request* r)
{
    return request(connection_of(module), r, true);
}
// The path flag must match the one given to request(), as it picks both the slot to empty and the
// NDIS call that completes the original.
void FilterOidRequestComplete(ndis::handle module, ndis::oid_request* r, ndis::status result)
{
    request_complete(connection_of(module), r, result, false);
}
void FilterDirectOidRequestComplete(ndis::handle module, ndis::oid_request* r, ndis::status result)
{
    request_complete(connection_of(module), r, result, true);
}
void FilterCancelOidRequest(ndis::handle module, void* id) { cancel(connection_of(module), id, false); }
void FilterCancelDirectOidRequest(ndis::handle module, void* id) { cancel(connection_of(module), id, true); }
