// filter_datapath.cpp: the data-path callbacks of a filter module: sends
// and receives handed to the per-list entry, and the completions and
// returns through which the driver's own lists come back and NDIS's go on.
#include <algorithm>

#include "common/trace/tracer.h"
#include "common/format/tformat.h"
#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/nbl_store.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/common/next_frame.h"
#include "driver/common/packet_entry_info.h"
#include "driver/ndis/ndis_reader.h"
#include "driver/ndis/port_side.h"

namespace {

ndis_connection* connection_of(ndis::handle module) { return static_cast<ndis_connection*>(module); }

void complete_or_return(ndis_connection* c, ndis::net_buffer_list* lists, uint32_t flags, bool is_send)
{
    ndis::net_buffer_list* first = nullptr;
    ndis::net_buffer_list* last = nullptr;
    while (lists) {
        ndis::net_buffer_list* next = lists->next;
        bool own = lists->source_handle == c->filter_handle;
        if (!own && c->pool.pool_handle && ndis::get_pool_from_net_buffer_list(lists) == c->pool.pool_handle &&
            nbl_has_markers(lists)) {
            cl::trace_msg_sz("!!!TB source handle mismatch!!!\n");
            own = true;
        }
        if (own) {
            nbl_store_own_complete(c->filter_handle, lists, is_send);
        } else {
            lists->next = nullptr;
            if (last)
                last->next = lists;
            else
                first = lists;
            last = lists;
        }
        lists = next;
    }
    if (!first)
        return;
    if (!delay_completions_on()) {
        if (is_send)
            ndis::f_send_net_buffer_lists_complete(c->filter_handle, first, flags & 1);
        else
            ndis::f_return_net_buffer_lists(c->filter_handle, first, flags & 1);
        return;
    }
    nbl_store_complete(c, is_send, first, last, flags);
}

// The first bytes of a list's first frame as they lie in its first MDL (as
// many as the Ethernet, IP and transport headers take at most), for the
// analysis to fetch its connection ahead; none for a list without data or
// on a mobile broadband adapter (its frames start with the IP header).
next_frame first_frame_of(const ndis_connection* c, const ndis::net_buffer_list* l, int dir)
{
    if (!l || !l->first_net_buffer || c->is_mobile_broadband)
        return {};
    cl::ndis_mem_block rd(l->first_net_buffer);
    const cl::mem_span s = rd.next_span(std::min<uint32_t>(rd.remaining(), 128));
    if (!s.data || !s.length)
        return {};
    return {s.data, uint32_t(s.length), dir};
}

}  // namespace

void FilterSendNetBufferLists(ndis::handle module, ndis::net_buffer_list* lists, ndis::port_number,
                              uint32_t send_flags)
{
    ndis_connection* c = connection_of(module);
    if (func_trace_level() > 1)
        cl::trace_msg_sz("FilterSendNetBufferLists\n");
    if (c->filter_state != filter_state_running) {
        for (ndis::net_buffer_list* l = lists; l; l = l->next)
            l->nbl_status = ndis::status_paused;
        ndis::f_send_net_buffer_lists_complete(c->filter_handle, lists, send_flags & 1);
        return;
    }
    if (passthru_mode() == 6) {
        ndis::f_send_net_buffer_lists(c->filter_handle, lists, 0, send_flags & 3);
        return;
    }
    while (lists) {
        ndis::net_buffer_list* next = lists->next;
        // The next list stays this call's until its turn.
        next_frame_scope ahead(first_frame_of(c, next, 0));
        nbl_to_chain_send(c, lists, uint32_t(lists->child_ref_count.load()), false, send_flags);
        lists = next;
    }
}

void FilterReceiveNetBufferLists(ndis::handle module, ndis::net_buffer_list* lists, ndis::port_number port,
                                 uint32_t count, uint32_t receive_flags)
{
    ndis_connection* c = connection_of(module);
    if (func_trace_level() > 1)
        cl::trace_format(&cl::msg_tracer, "FilterReceiveNetBufferLists %? %x\n", count, receive_flags);
    const bool resources = receive_flags & ndis::receive_flags_resources;
    if (c->filter_state != filter_state_running) {
        if (!resources)
            ndis::f_return_net_buffer_lists(c->filter_handle, lists, receive_flags & 1);
        return;
    }
    if (passthru_mode() != 6) {
        // Lists that became packets leave the chain; the rest go up.
        ndis::net_buffer_list* kept = nullptr;
        ndis::net_buffer_list** tail = &kept;
        uint32_t left = 0, seen = 0;
        while (lists) {
            ndis::net_buffer_list* next = lists->next;
            bool stays = true;
            if (seen++ < count) {
                next_frame_scope ahead(first_frame_of(c, seen < count ? next : nullptr, 1));
                stays = nbl_to_chain_receive(c, lists, uint32_t(lists->child_ref_count.load()), resources,
                                             receive_flags);
            }
            if (stays) {
                lists->next = nullptr;
                *tail = lists;
                tail = &lists->next;
                ++left;
            }
            lists = next;
        }
        if (!kept)
            return;
        lists = kept;
        count = left;
    }
    ndis::f_indicate_receive_net_buffer_lists(c->filter_handle, lists, port, count, receive_flags & 0x1F03);
}

void FilterSendNetBufferListsComplete(ndis::handle module, ndis::net_buffer_list* lists, uint32_t flags)
{
    if (func_trace_level() > 1)
        cl::trace_msg_sz("FilterSendNetBufferListsComplete\n");
    complete_or_return(connection_of(module), lists, flags, true);
}

void FilterReturnNetBufferLists(ndis::handle module, ndis::net_buffer_list* lists, uint32_t flags)
{
    if (func_trace_level() > 1)
        cl::trace_msg_sz("FilterReturnNetBufferLists\n");
    complete_or_return(connection_of(module), lists, flags, false);
}
