// nbl.cpp: buffer list pools, lists (freed ones kept for reuse), buffers
// and MDLs of the NDIS stand-in, with fault injection and the count
// of misuse that NDIS would bug-check on.
#include "platform/ndis/nbl.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/ndis/node_cache.h"

namespace ndis {
namespace {

// A pool counts its lists in references: one for its owner, one for each
// list allocated and not freed, so that whichever lets go last (the owner's
// free or a late list's) deletes it, once.
struct nbl_pool {
    net_buffer_list_pool_parameters parameters;
    handle owner = nullptr;
    std::atomic<uint32_t> references{1};
    std::atomic<bool> released{false};   // freed by its owner while lists were in use
};

std::atomic<sim_faults*> faults{nullptr};
std::atomic<uint32_t> misuse{0};

// The marks of a list's sim_allocation (a list never allocated reads 0).
constexpr uint32_t list_allocated = 0x4c424e61, list_freed = 0x4c424e66;

// Freed lists wait in per-thread caches for the next allocations from any
// pool, so that a list's round trip costs no heap block and no lock. Their
// memory is never handed back to the heap: a list freed once more is then
// still read safely (its allocation mark says it is free) and caught; the
// lists kept are as many as were ever out at once. A kept list is poisoned
// for the address sanitizer, all but its mark.
struct list_traits {
    static constexpr size_t depot_max = SIZE_MAX;
    // The mark's 8 bytes (the sanitizer's granule) stay readable.
    static constexpr size_t mark_span = 8;
    static void poison(net_buffer_list* l)
    {
        const char* begin = reinterpret_cast<const char*>(l);
        const size_t at = size_t(reinterpret_cast<const char*>(&l->sim_allocation) - begin);
        poison_bytes(begin, at);
        poison_bytes(begin + at + mark_span, sizeof *l - at - mark_span);
    }
    static void unpoison(net_buffer_list* l) { unpoison_bytes(l, sizeof *l); }
};
using list_cache = node_cache<net_buffer_list, list_traits>;
static_assert(alignof(net_buffer_list) >= list_traits::mark_span &&
                  sizeof(net_buffer_list) % list_traits::mark_span == 0,
              "the mark's span is one whole granule of the sanitizer");

// Drops one reference of the pool; the last one deletes it.
void release_pool(nbl_pool* p)
{
    if (p->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete p;
}

}  // namespace

sim_faults* set_sim_faults(sim_faults* f) { return faults.exchange(f); }
sim_faults* current_sim_faults() { return faults.load(); }

uint32_t misuse_count() { return misuse.load(); }
void note_misuse(const char* what)
{
    misuse.fetch_add(1);
    std::fprintf(stderr, "ndis: %s\n", what);
}

mdl* allocate_mdl(handle, void* virtual_address, uint32_t length)
{
    if (sim_faults* f = faults.load(); f && f->fail_mdl_alloc())
        return nullptr;
    mdl* m = mdl_cache::take();
    if (m)
        *m = mdl{};
    else
        m = new (std::nothrow) mdl;
    if (!m)
        return nullptr;
    uintptr_t va = reinterpret_cast<uintptr_t>(virtual_address);
    m->size = uint16_t(sizeof(mdl));
    m->mdl_flags = mdl_source_is_nonpaged_pool;
    m->mapped_system_va = virtual_address;
    m->start_va = reinterpret_cast<void*>(va & ~uintptr_t(0xFFF));
    m->byte_offset = uint32_t(va & 0xFFF);
    m->byte_count = length;
    return m;
}

void free_mdl(mdl* m)
{
    if (m)
        mdl_cache::give(m);
}

void* map_locked_pages(mdl* m)
{
    if (sim_faults* f = faults.load(); f && f->fail_mapping())
        return nullptr;
    m->mapped_system_va = static_cast<uint8_t*>(m->start_va) + m->byte_offset;
    m->mdl_flags |= mdl_mapped_to_system_va;
    return m->mapped_system_va;
}

void* mdl_system_address(mdl* m)
{
    if (m->mdl_flags & (mdl_mapped_to_system_va | mdl_source_is_nonpaged_pool))
        return m->mapped_system_va;
    return map_locked_pages(m);
}

handle allocate_net_buffer_list_pool(handle ndis_handle, const net_buffer_list_pool_parameters& parameters)
{
    if (sim_faults* f = faults.load(); f && f->fail_pool_alloc())
        return nullptr;
    if (parameters.context_size > max_context_size)
        return nullptr;
    nbl_pool* p = new (std::nothrow) nbl_pool;
    if (!p)
        return nullptr;
    p->parameters = parameters;
    p->owner = ndis_handle;
    return p;
}

void free_net_buffer_list_pool(handle pool)
{
    nbl_pool* p = static_cast<nbl_pool*>(pool);
    if (!p)
        return;
    if (p->references.load() != 1) {
        // NDIS would stop the machine; the lists stay valid so that late
        // completions do not touch freed memory, and the pool goes with the
        // last of them.
        note_misuse("buffer list pool freed with lists in use");
        p->released = true;
    }
    release_pool(p);
}

net_buffer_list* allocate_net_buffer_and_net_buffer_list(handle pool, uint16_t context_size,
                                                         uint16_t context_backfill, mdl* mdl_chain,
                                                         uint32_t data_offset, uint32_t data_length)
{
    nbl_pool* p = static_cast<nbl_pool*>(pool);
    if (!p)
        return nullptr;
    if (sim_faults* f = faults.load(); f && f->fail_nbl_alloc())
        return nullptr;
    uint32_t context_total = uint32_t(context_size) + context_backfill;
    if (context_total > max_context_size)
        return nullptr;
    net_buffer_list* l = list_cache::take();
    if (l)
        new (l) net_buffer_list;
    else if (!(l = new (std::nothrow) net_buffer_list))
        return nullptr;
    l->ndis_pool_handle = pool;
    l->first_net_buffer = &l->first_buffer;
    if (context_total > 0) {
        l->context = &l->first_context;
        l->first_context.size = uint16_t(context_total);
        l->first_context.offset = context_backfill;
    }
    net_buffer& b = l->first_buffer;
    b.ndis_pool_handle = pool;
    b.mdl_chain = mdl_chain;
    b.data_offset = data_offset;
    b.data_length = data_length;
    // The current MDL is the one that holds the first data byte.
    mdl* m = mdl_chain;
    uint32_t offset = data_offset;
    while (m && offset >= m->byte_count && m->next) {
        offset -= m->byte_count;
        m = m->next;
    }
    b.current_mdl = m;
    b.current_mdl_offset = offset;
    p->references.fetch_add(1, std::memory_order_relaxed);
    l->sim_allocation.store(list_allocated, std::memory_order_release);
    return l;
}

void free_net_buffer_list(net_buffer_list* list)
{
    if (!list)
        return;
    uint32_t mark = list_allocated;
    if (!list->sim_allocation.compare_exchange_strong(mark, list_freed, std::memory_order_acq_rel)) {
        note_misuse("buffer list freed that is not allocated");
        return;
    }
    nbl_pool* p = static_cast<nbl_pool*>(list->ndis_pool_handle);
    list_cache::give(list);
    if (p)
        release_pool(p);
}

handle get_pool_from_net_buffer_list(const net_buffer_list* list) { return list->ndis_pool_handle; }

uint32_t pool_lists_in_use(handle pool)
{
    if (!pool)
        return 0;
    const nbl_pool* p = static_cast<const nbl_pool*>(pool);
    // The owner's reference is gone once the pool is released.
    return p->references.load() - (p->released.load() ? 0 : 1);
}

uint32_t pool_tag(handle pool) { return pool ? static_cast<nbl_pool*>(pool)->parameters.pool_tag : 0; }

namespace {

// The entries that describe the data and travel with them in either
// direction; the rest belong to one hand-over only.
void copy_common_info(net_buffer_list* destination, const net_buffer_list* source)
{
    for (uint32_t i : {tcp_ip_checksum_info, ipsec_offload_v1_info, tcp_large_send_info, ieee_8021q_info,
                       frame_type, hash_value, ipsec_offload_v2_tunnel_info, ipsec_offload_v2_header_info,
                       filtering_info})
        destination->net_buffer_list_info[i] = source->net_buffer_list_info[i];
}

}  // namespace

void copy_send_net_buffer_list_info(net_buffer_list* destination, const net_buffer_list* source)
{
    copy_common_info(destination, source);
}

void copy_receive_net_buffer_list_info(net_buffer_list* destination, const net_buffer_list* source)
{
    copy_common_info(destination, source);
    for (uint32_t i : {hash_info, original_interface_if_index, tcp_recv_seg_coalesce_info})
        destination->net_buffer_list_info[i] = source->net_buffer_list_info[i];
}

}  // namespace ndis
