// nbl_store.cpp: the driver's own buffer lists and the way back of the
// lists NDIS lent it: allocation over a packet's data, the registry and its
// history, own completions, the release hook and the completion batches.
#include "driver/ndis/nbl_store.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/timer/passive_timer.h"
#include "common/trace/tracer.h"
#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/filter_registration.h"
#include "platform/nt/lookaside.h"
#include "platform/nt/pool.h"

namespace {

// The registry, the history ring and its index; guarded by lock. The
// registry's nodes come from a pool of its own, so that registering a
// packet's list costs no heap block once the registry has grown.
struct store {
    nt::spin_lock lock{};
    // Must stay declared before the set: members are destroyed in reverse order, and the set hands
    // its nodes back to this resource.
    nt::lookaside_resource nodes;
    // The allocator named: braces around a bare &nodes would make it the
    // set's first member.
    std::pmr::set<const void*> registered{std::pmr::polymorphic_allocator<const void*>(&nodes)};
    // Sized in full at construction, so writing an entry under the spin lock allocates nothing.
    std::vector<nbl_history_entry> history = std::vector<nbl_history_entry>(nbl_history_size);
    // The slot written next, kept below nbl_history_size; the newest entry is the one before it.
    uint64_t index = 0;
};
// One store for the whole driver: lists from every adapter's pool share this registry and history.
store the_store;

// Gives the context only when a marker block fits at its current offset, and null otherwise, so
// that callers can read the block without further checks.
const ndis::net_buffer_list_context* used_context(const ndis::net_buffer_list* nbl)
{
    const ndis::net_buffer_list_context* c = nbl->context;
    if (!c || c->size < nbl_context_size || c->offset + nbl_context_size > ndis::max_context_size)
        return nullptr;
    return c;
}

// Goes through memcpy because the block's offset need not be aligned.
uint16_t read16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

ndis_connection* adapter_of(cl::transfer_block* packet)
{
    return static_cast<ndis_connection*>(packet->pkt.adapter);
}

void free_mdl_chain(void* chain)
{
    ndis::mdl* m = static_cast<ndis::mdl*>(chain);
    while (m) {
        // Read before the MDL is freed, as the link lives inside it.
        ndis::mdl* next = m->next;
        ndis::free_mdl(m);
        m = next;
    }
}

// Entries of the information that travel with a packet's data; see the
// allocation below for when each is copied.
void copy_oob(ndis::net_buffer_list* to, const ndis::net_buffer_list* from, bool is_send)
{
    global_settings* s = the_global_settings();
    // Without settings each optional entry counts as wanted.
    uint32_t bits = s ? s->oob_bits : 0xFFFFFFFF;
    auto copy = [&](uint32_t i) { to->net_buffer_list_info[i] = from->net_buffer_list_info[i]; };
    copy(ndis::tcp_ip_checksum_info);
    copy(ndis::tcp_large_send_info);
    if (!is_send)
        copy(ndis::original_interface_if_index);
    if (the_filter.ndis_630_or_later)
        copy(ndis::tcp_recv_seg_coalesce_info);
    // The bit number is the index of the entry: oob_bits 0x102 copies entries 1 and 8 of these
    // five.
    for (uint32_t i : {1u, 8u, 11u, 12u, 14u})
        if (bits & (1u << i))
            copy(i);
    if (!is_send && (bits & (1u << 9)))
        copy(ndis::hash_info);
}

}  // namespace

// Holds the lock for the guard's lifetime. This lock is not recursive: nbl_store_history_write,
// nbl_store_add, nbl_store_remove and nbl_store_reverse_backlog take no lock and expect the caller
// to hold a guard, while nbl_store_count and nbl_store_history_index take their own and must not
// be called under one.
nbl_store_locked::nbl_store_locked() { nt::acquire_in_stack_queued_spin_lock(&the_store.lock, &h); }
nbl_store_locked::~nbl_store_locked() { nt::release_in_stack_queued_spin_lock(&h); }

uint32_t nbl_pool_create(nbl_pool& pool, ndis::handle filter_handle)
{
    // Stored ahead of the allocation because the MDLs and the source handle of later lists use it
    // too.
    pool.filter_handle = filter_handle;
    ndis::net_buffer_list_pool_parameters p;
    p.header = {ndis::object_type_default, ndis::net_buffer_list_pool_parameters_revision_1, 16};
    p.protocol_id = ndis::protocol_id_tcp_ip;
    p.allocate_net_buffer = true;
    // Reserves the room in each list's context where nbl_set_markers writes.
    p.context_size = nbl_context_size;
    p.pool_tag = nt::make_tag("tum$");
    // The lists bring no data memory of their own; they describe the packet's spans through MDLs
    // handed over at allocation.
    p.data_size = 0;
    pool.pool_handle = ndis::allocate_net_buffer_list_pool(filter_handle, p);
    // On failure pool_handle stays null, which nbl_store_alloc_nbl checks before it allocates.
    if (!pool.pool_handle) {
        cl::trace_msg_sz("NdisAllocatePacketPoolEx error\n");
        return uint32_t(nt::value(nt::status::insufficient_resources));
    }
    return 0;
}

void nbl_pool_free(nbl_pool& pool)
{
    if (pool.pool_handle)
        ndis::free_net_buffer_list_pool(pool.pool_handle);
    // Cleared so that a second call frees nothing and later allocations are turned down.
    pool.pool_handle = nullptr;
}

void nbl_store_history_write(const nbl_history_entry& e)
{
    // Overwrites the oldest entry once the ring is full. The caller holds the store's lock.
    the_store.history[the_store.index % nbl_history_size] = e;
    the_store.index = (the_store.index + 1) % nbl_history_size;
}

bool nbl_store_add(const void* nbl)
{
    // A list already registered stays so; false merely tells the caller to print its history.
    if (!the_store.registered.insert(nbl).second) {
        cl::trace_format(&cl::error_tracer, "nbl_store: double alloc for %p\n", nbl);
        return false;
    }
    return true;
}

bool nbl_store_remove(const void* nbl, uint32_t flags)
{
    if (the_store.registered.erase(nbl) == 0) {
        cl::trace_format(&cl::error_tracer, "nbl_store: double free for %p, flags=%#x\n", nbl, flags);
        return false;
    }
    return true;
}

void nbl_store_reverse_backlog(const void* nbl, uint32_t skip)
{
    // Prints what the ring still holds about one list, newest first. Callers pass a skip of 1 to
    // leave out the event they have just written.
    std::string text = cl::format("reverse backlog for %p:\n", nbl);
    // The size is added first so that the unsigned subtraction cannot drop below zero: at index 0
    // with skip 1 the walk starts at slot nbl_history_size - 2. skip must be below
    // nbl_history_size.
    uint64_t at = (the_store.index + nbl_history_size - skip - 1) % nbl_history_size;
    for (uint32_t n = 0; n < nbl_history_size - skip; ++n) {
        const nbl_history_entry& e = the_store.history[at];
        if (e.nbl == nbl) {
            if (e.kind == 1)
                cl::format_append(text, "  alloc, accepted=%? lr=%? org_nbl=%p\n", uint32_t(e.accepted),
                                  uint32_t(e.lr), e.org_nbl);
            else if (e.kind == 2)
                cl::format_append(text, "  free, flags=%#x\n", e.flags);
        }
        at = (at + nbl_history_size - 1) % nbl_history_size;
    }
    cl::trace_write(&cl::error_tracer, text);
}

bool nbl_has_markers(const ndis::net_buffer_list* nbl, uint16_t* marker_a)
{
    const ndis::net_buffer_list_context* c = used_context(nbl);
    if (!c)
        return false;
    const uint8_t* p = c->context_data + c->offset;
    uint16_t a = read16(p);
    // Both ends of the block must match, so a foreign context that happens to start with one of
    // the values is not enough. marker_a is written only on success.
    if (read16(p + 10) != nbl_marker_end || (a != nbl_marker_packet && a != nbl_marker_clone))
        return false;
    if (marker_a)
        *marker_a = a;
    return true;
}

void nbl_set_markers(ndis::net_buffer_list* nbl, uint16_t marker_a, const void* payload8)
{
    ndis::net_buffer_list_context* c = nbl->context;
    // The block is 12 bytes: marker at 0, payload at 2, end marker at 10. The context is not
    // checked here, so the list must come from a pool that reserved it. payload8 must have 8
    // readable bytes.
    uint8_t* p = c->context_data + c->offset;
    std::memcpy(p, &marker_a, 2);
    std::memcpy(p + 2, payload8, 8);
    std::memcpy(p + 10, &nbl_marker_end, 2);
}

namespace {

// MDLs over the packet's data from the pool's raw IP header length on, with
// their byte total in length; null with length 0 for no data, null with a
// length when an MDL could not be allocated.
ndis::mdl* mdl_chain_of(nbl_pool& pool, cl::transfer_block* packet, uint64_t& length)
{
    // Starts behind the pseudo header of a raw IP adapter, which is not part of the data NDIS
    // sees.
    packet->set_pos(pool.raw_ip_header_len);
    ndis::mdl* chain = nullptr;
    ndis::mdl** tail = &chain;
    length = 0;
    for (;;) {
        // Asks for the largest contiguous piece, so each piece of the packet gets one MDL.
        cl::mem_span s = packet->next_span(0xFFFFFFFF);
        if (!s.data || !s.length)
            break;
        ndis::mdl* m = ndis::allocate_mdl(pool.filter_handle, s.data, s.length);
        if (!m) {
            free_mdl_chain(chain);
            packet->set_pos(pool.raw_ip_header_len);
            // Keeps failure apart from an empty packet even when the very first MDL fails: the
            // length would still be 0 then and becomes 1.
            length = std::max<uint64_t>(length, 1);
            return nullptr;
        }
        *tail = m;
        // The next MDL is hooked in here, which keeps the chain in data order.
        tail = &m->next;
        length += s.length;
    }
    return chain;
}

}  // namespace

// Points the packet's own list at its data again after that has moved or changed length. A packet
// without a list needs nothing, since the chain is made when the list is.
void nbl_store_data_changed(cl::transfer_block* packet)
{
    auto* nbl = static_cast<ndis::net_buffer_list*>(packet->pkt.own_nbl);
    ndis_connection* a = adapter_of(packet);
    if (!nbl || !a || !nbl->first_net_buffer)
        return;
    uint64_t length = 0;
    ndis::mdl* chain = mdl_chain_of(a->pool, packet, length);
    if (!chain && length) {
        // Without MDLs the list cannot describe the data: it goes, and the
        // adapter layer makes a new one when the packet leaves.
        nbl_store_free_own(packet);
        // Freed after the list, which still pointed at these MDLs.
        free_mdl_chain(packet->pkt.mdl_chain);
        packet->pkt.mdl_chain = nullptr;
        return;
    }
    free_mdl_chain(packet->pkt.mdl_chain);
    packet->pkt.mdl_chain = chain;
    ndis::net_buffer* nb = nbl->first_net_buffer;
    // Both pointers must leave the old chain, which has just been freed. The new chain begins
    // exactly at the data, hence the zero offsets.
    nb->mdl_chain = nb->current_mdl = chain;
    nb->current_mdl_offset = nb->data_offset = 0;
    nb->data_length = uint32_t(length);
}

// Makes a list over the packet's data, or gives back the one it has. A new list is not stored in
// own_nbl; that is left to the caller, as packet_attach_nbl does.
ndis::net_buffer_list* nbl_store_alloc_nbl(nbl_pool& pool, cl::transfer_block* packet,
                                           ndis::net_buffer_list* source_nbl)
{
    if (packet->pkt.own_nbl)
        return static_cast<ndis::net_buffer_list*>(packet->pkt.own_nbl);
    // An adapter whose pool could not be made allocates nothing.
    if (!pool.pool_handle)
        return nullptr;
    const bool is_send = packet->pkt.flags & tb_send;
    packet->set_pos(pool.raw_ip_header_len);
    // An explicit source wins over the list the packet arrived in; with neither, the flags kept in
    // the packet are used.
    ndis::net_buffer_list* source =
        source_nbl ? source_nbl : static_cast<ndis::net_buffer_list*>(packet->pkt.received_nbl);

    uint64_t data_length = 0;
    ndis::mdl* chain = mdl_chain_of(pool, packet, data_length);
    // Null with a length means an MDL failed; null with 0 is an empty packet and goes on.
    if (!chain && data_length)
        return nullptr;
    ndis::net_buffer_list* nbl = ndis::allocate_net_buffer_and_net_buffer_list(
        pool.pool_handle, nbl_context_size, 0, chain, 0, uint32_t(data_length));
    {
        nbl_store_locked g;
        // Written even when the allocation failed, then with a null list that is not registered.
        nbl_store_history_write({nbl, source, 0, 1, 1, uint8_t(source_nbl ? 1 : 0)});
        if (nbl && !nbl_store_add(nbl))
            nbl_store_reverse_backlog(nbl, 1);
    }
    if (!nbl) {
        // The packet does not own the chain yet, so it has to be freed here.
        free_mdl_chain(chain);
        return nullptr;
    }
    // From here the packet owns the MDLs; they are freed by nbl_store_data_changed or
    // ndis_block_release_hook, not along with the list.
    packet->pkt.mdl_chain = chain;

    global_settings* s = the_global_settings();
    const bool copy_oob_on = s && s->copy_oob;
    if (source) {
        nbl->nbl_flags |= source->nbl_flags;
        // The selective copy serves an explicit source, and any source while the setting is off.
        // Otherwise NDIS copies its own set of entries for the direction.
        if (!copy_oob_on || source_nbl) {
            copy_oob(nbl, source, is_send);
        } else {
            if (auto* nb = static_cast<ndis::net_buffer*>(packet->pkt.source_nb))
                nbl->first_net_buffer->checksum_bias = nb->checksum_bias;
            if (is_send)
                ndis::copy_send_net_buffer_list_info(nbl, source);
            else
                ndis::copy_receive_net_buffer_list_info(nbl, source);
        }
    } else {
        nbl->nbl_flags |= packet->pkt.nbl_flags;
    }
    if (pool.raw_ip_header_len != 0) {
        // The pseudo header's EtherType as stored, or IPv4's.
        uint16_t type = 8;
        packet->set_pos(12);
        uint8_t bytes[2];
        uint32_t got = 0;
        // The two bytes may lie in different spans, so they are gathered until both are there or
        // the data ends.
        while (got < 2) {
            cl::mem_span sp = packet->next_span(2 - got);
            if (!sp.data || !sp.length)
                break;
            std::memcpy(bytes + got, sp.data, sp.length);
            got += sp.length;
        }
        // A packet that ends early keeps the preset type. The bytes stay in network order: 0x86,
        // 0xdd is stored as 0xdd86 on a little-endian machine.
        if (got == 2)
            std::memcpy(&type, bytes, 2);
        ndis::set_info(nbl, ndis::frame_type, type);
    }
    uint16_t vlan = packet->pkt.vlan_tag;
    // Bit 12 says that a tag is present. The id moves up to bit 4 and the priority down to bit 0:
    // 0x7064 has id 0x064 and priority 3, giving 0x643.
    if (vlan & 0x1000)
        ndis::set_info(nbl, ndis::ieee_8021q_info, uintptr_t(((vlan & 0xfff) << 4) | (vlan >> 13)));
    nbl->nbl_status = ndis::status::success;
    nbl->source_handle = pool.filter_handle;
    void* address = packet;
    // Stores the packet's address for nbl_store_own_complete, which releases one reference on it.
    // None is taken here, so the packet must be kept alive until the list completes.
    nbl_set_markers(nbl, nbl_marker_packet, &address);
    return nbl;
}

ndis::net_buffer_list* packet_attach_nbl(cl::transfer_block* packet)
{
    ndis_connection* a = adapter_of(packet);
    if (!a)
        return nullptr;
    ndis::net_buffer_list* nbl = nbl_store_alloc_nbl(a->pool, packet, nullptr);
    packet->pkt.own_nbl = nbl;
    return nbl;
}

// Drops one share in a list NDIS lent and hands it back with the last one. base_count is the count
// at which no share is left: with a base of 1 and three shares the count goes 4, 3, 2, 1, and only
// the third call returns the list.
void nbl_drop_original(ndis::net_buffer_list* original, uint32_t base_count, bool is_send,
                       ndis::handle filter_handle)
{
    int32_t left = original->child_ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != int32_t(base_count))
        return;
    // The return call takes a chain; a leftover link would hand back other lists as well.
    original->next = nullptr;
    if (is_send)
        ndis::f_send_net_buffer_lists_complete(filter_handle, original, 0);
    else
        ndis::f_return_net_buffer_lists(filter_handle, original, 0);
}

void nbl_complete_original(cl::transfer_block* packet)
{
    auto* original = static_cast<ndis::net_buffer_list*>(packet->pkt.received_nbl);
    // Cleared first, so that ndis_block_release_hook does not drop the same share again. The
    // packet must have a received list, as the pointer is used unchecked.
    packet->pkt.received_nbl = nullptr;
    nbl_drop_original(original, packet->pkt.base_count, packet->pkt.flags & tb_send, packet->pkt.filter_handle);
}

void nbl_store_own_complete(ndis::handle filter_handle, ndis::net_buffer_list* nbl, bool is_send)
{
    const ndis::net_buffer_list_context* c = used_context(nbl);
    // A list without room for the markers is left alone: neither freed nor unregistered.
    if (!c)
        return;
    const uint8_t* p = c->context_data + c->offset;
    uint16_t a = read16(p);
    bool marked = read16(p + 10) == nbl_marker_end;
    if (marked && a == nbl_marker_packet) {
        cl::transfer_block* packet;
        std::memcpy(&packet, p + 2, sizeof packet);
        // Must come before the release: if that ends the packet, nbl_store_free_own would find the
        // list and free it, and it would be freed again below.
        packet->pkt.own_nbl = nullptr;
        packet->release();
    } else if (marked && a == nbl_marker_clone) {
        // In a clone the payload's first 4 bytes are the base count of its parent, which loses one
        // share here.
        uint32_t base;
        std::memcpy(&base, p + 2, 4);
        nbl_drop_original(nbl->parent_net_buffer_list, base, is_send, filter_handle);
    }
    {
        // Unregistered before it is freed: otherwise another processor could be given the same
        // address and report a double alloc.
        nbl_store_locked g;
        nbl_store_history_write({nbl, nullptr, nbl_free_completed, 2, 0, 0});
        if (!nbl_store_remove(nbl, nbl_free_completed))
            nbl_store_reverse_backlog(nbl, 1);
    }
    ndis::free_net_buffer_list(nbl);
}

// For a packet that goes, or whose data cannot be described, while it still has its list. Without
// a list nothing happens.
void nbl_store_free_own(cl::transfer_block* packet)
{
    if (auto* own = static_cast<ndis::net_buffer_list*>(packet->pkt.own_nbl)) {
        {
            nbl_store_locked g;
            nbl_store_history_write({own, nullptr, nbl_free_packet_destroyed, 2, 0, 0});
            if (!nbl_store_remove(own, nbl_free_packet_destroyed))
                nbl_store_reverse_backlog(own, 1);
        }
        ndis::free_net_buffer_list(own);
        packet->pkt.own_nbl = nullptr;
    }
}

// Takes things down from the outside in: the own list points at the MDLs, and those describe the
// data, so the buffer goes last.
void ndis_block_release_hook(cl::transfer_block* packet)
{
    nbl_store_free_own(packet);
    if (auto* original = static_cast<ndis::net_buffer_list*>(packet->pkt.received_nbl))
        nbl_drop_original(original, packet->pkt.base_count, packet->pkt.flags & tb_send, packet->pkt.filter_handle);
    free_mdl_chain(packet->pkt.mdl_chain);
    packet->pkt.mdl_chain = nullptr;
    // The private buffer is a pool block that starts at the first span's data, so that span must
    // still point at its beginning.
    if ((packet->pkt.flags & tb_private_buffer) && packet->spans_in_use() > 0) {
        nt::free_pool(packet->spans()[0].data);
        packet->pkt.flags &= uint8_t(~tb_private_buffer);
    }
}

void nbl_store_complete(ndis_connection* adapter, bool is_send, ndis::net_buffer_list* first,
                        ndis::net_buffer_list* last, uint32_t flags)
{
    // Index 1 gathers sends, 0 receives.
    completion_batch& b = adapter->batches[is_send ? 1 : 0];
    bool was_empty;
    {
        nt::lock_queue_handle h;
        nt::acquire_in_stack_queued_spin_lock(&b.lock, &h);
        // Noted before the new chain goes in; afterwards the batch would have an entry in either
        // case.
        was_empty = b.entries.empty();
        if (!was_empty && b.entries.back().flags == flags) {
            // Chains with equal flags are linked into one entry, which needs last to be the true
            // end of its chain. Different flags start a new entry, because an entry carries one
            // value for its whole chain.
            b.entries.back().last->next = first;
            b.entries.back().last = last;
        } else {
            b.entries.push_back({first, last, flags});
        }
        // Let go before the flush or the timer is started, so neither runs with the batch lock
        // held.
        nt::release_in_stack_queued_spin_lock(&h);
    }
    // A second completion takes the first along at once; one alone waits
    // for the flush job.
    if (!was_empty)
        adapter->flush_batch(is_send);
    else
        adapter->arm_completion_flush();
}

void nbl_store_free()
{
    // Only reports leftovers: the lists are neither freed nor taken out of the registry. The count
    // is copied so that the trace runs without the lock.
    size_t n;
    {
        nbl_store_locked g;
        n = the_store.registered.size();
    }
    if (n)
        cl::trace_format(&cl::error_tracer, "nbl_store: %? packets not freed\n", uint64_t(n));
}

uint32_t nbl_store_count()
{
    nbl_store_locked g;
    return uint32_t(the_store.registered.size());
}

uint64_t nbl_store_history_index()
{
    nbl_store_locked g;
    // A position in the ring, not a total: it returns to 0 after nbl_history_size entries.
    return the_store.index;
}
