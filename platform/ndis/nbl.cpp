// nbl.cpp: buffer list pools (each keeping freed lists for reuse), lists,
// buffers and MDLs of the NDIS stand-in, with fault injection and the count
// of misuse that NDIS would bug-check on.
#include "platform/ndis/nbl.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "platform/nt/lookaside.h"

namespace ndis {
namespace {

// Lists a pool keeps for reuse at most: a burst's lists beyond it go back
// to the heap, and the rest go with the pool.
constexpr size_t cached_lists_max = 256;

struct nbl_pool {
    net_buffer_list_pool_parameters parameters;
    handle owner = nullptr;
    std::atomic<uint32_t> in_use{0};
    std::atomic<bool> released{false};   // freed by its owner while lists were in use
    // Freed lists kept for the next allocations, so that a list's round
    // trip costs no heap block; guarded by the live lists' lock. A cached
    // list is poisoned for the address sanitizer until it is handed out.
    std::vector<net_buffer_list*> cache;
};

std::atomic<sim_faults*> faults{nullptr};
std::atomic<uint32_t> misuse{0};

// Every list allocated and not freed, so that a second free is caught
// without reading the list. Its nodes come from a pool of its own (under
// lock): registering a list costs no heap block once the set has grown.
struct live_lists {
    std::mutex lock;
    nt::lookaside_resource nodes;
    std::pmr::unordered_set<const net_buffer_list*> lists{&nodes};
};
live_lists& live()
{
    static live_lists* l = new live_lists;
    return *l;
}

void poison(net_buffer_list* l)
{
#ifdef NT_LOOKASIDE_POISON
    ASAN_POISON_MEMORY_REGION(l, sizeof *l);
#else
    (void)l;
#endif
}

void unpoison(net_buffer_list* l)
{
#ifdef NT_LOOKASIDE_POISON
    ASAN_UNPOISON_MEMORY_REGION(l, sizeof *l);
#else
    (void)l;
#endif
}

// Caller holds the live lists' lock. A fresh list: from the pool's cache
// when it has one, else from the heap; null when memory is short.
net_buffer_list* take_list(nbl_pool* p)
{
    if (p->cache.empty())
        return new (std::nothrow) net_buffer_list;
    net_buffer_list* l = p->cache.back();
    p->cache.pop_back();
    unpoison(l);
    return new (l) net_buffer_list;
}

// Caller holds the live lists' lock. Keeps the list for reuse while the
// pool has room and is not on its way out; true when it did.
bool keep_list(nbl_pool* p, net_buffer_list* l)
{
    if (!p || p->released.load() || p->cache.size() >= cached_lists_max)
        return false;
    if (p->cache.capacity() == 0)
        p->cache.reserve(cached_lists_max);
    l->~net_buffer_list();
    poison(l);
    p->cache.push_back(l);
    return true;
}

void drop_cache(nbl_pool* p)
{
    std::vector<net_buffer_list*> cached;
    {
        std::lock_guard<std::mutex> g(live().lock);
        cached.swap(p->cache);
    }
    for (net_buffer_list* l : cached) {
        unpoison(l);
        ::operator delete(static_cast<void*>(l));
    }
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

namespace {

// Each thread keeps the MDLs it freed for its next allocations: a packet's
// MDLs come and go on the packet path, and the general allocator's locks
// and bookkeeping cost more than the MDL's own work. Bounded; what is kept
// at a thread's end is deleted.
class mdl_cache {
public:
    mdl_cache() = default;
    mdl_cache(const mdl_cache&) = delete;
    mdl_cache& operator=(const mdl_cache&) = delete;
    ~mdl_cache()
    {
        while (mdl* m = take())
            delete m;
    }
    // Kept MDLs are poisoned for the address sanitizer until handed out
    // again, so that a use after the free is still caught.
    mdl* take()
    {
        if (!count)
            return nullptr;
        mdl* m = kept[--count];
#ifdef NT_LOOKASIDE_POISON
        ASAN_UNPOISON_MEMORY_REGION(m, sizeof *m);
#endif
        return m;
    }
    bool give(mdl* m)
    {
        if (count == capacity)
            return false;
        kept[count++] = m;
#ifdef NT_LOOKASIDE_POISON
        ASAN_POISON_MEMORY_REGION(m, sizeof *m);
#endif
        return true;
    }

private:
    static constexpr size_t capacity = 256;
    mdl* kept[capacity];
    size_t count = 0;
};
thread_local mdl_cache thread_mdls;

}  // namespace

mdl* allocate_mdl(handle, void* virtual_address, uint32_t length)
{
    if (sim_faults* f = faults.load(); f && f->fail_mdl_alloc())
        return nullptr;
    mdl* m = thread_mdls.take();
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
    if (m && !thread_mdls.give(m))
        delete m;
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
    if (p->in_use.load() != 0) {
        // NDIS would stop the machine; the lists stay valid so that late
        // completions do not touch freed memory, and the pool goes with the
        // last of them.
        note_misuse("buffer list pool freed with lists in use");
        p->released = true;
        drop_cache(p);
        if (p->in_use.load() != 0)
            return;
    }
    drop_cache(p);
    delete p;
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
    net_buffer_list* l;
    {
        std::lock_guard<std::mutex> g(live().lock);
        l = take_list(p);
        if (!l)
            return nullptr;
        live().lists.insert(l);
    }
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
    p->in_use.fetch_add(1);
    return l;
}

void free_net_buffer_list(net_buffer_list* list)
{
    if (!list)
        return;
    nbl_pool* p;
    bool kept;
    {
        std::lock_guard<std::mutex> g(live().lock);
        if (live().lists.erase(list) == 0) {
            note_misuse("buffer list freed that is not allocated");
            return;
        }
        p = static_cast<nbl_pool*>(list->ndis_pool_handle);
        kept = keep_list(p, list);
    }
    if (!kept)
        delete list;
    if (p && p->in_use.fetch_sub(1) == 1 && p->released.load())
        delete p;
}

handle get_pool_from_net_buffer_list(const net_buffer_list* list) { return list->ndis_pool_handle; }

uint32_t pool_lists_in_use(handle pool)
{
    return pool ? static_cast<nbl_pool*>(pool)->in_use.load() : 0;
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
