// bin_allocator.cpp: the size-class caches, the bin allocator, its global
// instance with the allocation hooks, the trim job and the statistics text.
#include "driver/common/bin_allocator.h"

#include <new>

#include "common/format/format.h"
#include "common/trace/tracer.h"
#include "driver/common/runtime.h"

namespace cl {

std::atomic<bool> alloc_statistics{true};

namespace {

using word128 = unsigned __int128;

// One 16-byte compare-and-swap (cmpxchg16b).
__attribute__((target("cx16"))) bool swap_head(void* at, word128 expected, word128 desired)
{
    return __sync_bool_compare_and_swap(static_cast<word128*>(at), expected, desired);
}

constexpr size_t round16(size_t n) { return (n + 15) & ~size_t(15); }

void count(std::atomic<uint64_t>& c)
{
    if (alloc_statistics.load(std::memory_order_relaxed)) c.fetch_add(1, std::memory_order_relaxed);
}

// Class index by total size in units of 8 bytes (rounded up), for 1 to 4096.
struct class_table {
    static constexpr uint32_t largest = bin_allocator::largest_class;
    uint8_t index[largest / 8 + 1];
    constexpr class_table() : index{}
    {
        uint32_t c = 0;
        for (uint32_t units = 0; units <= largest / 8; ++units) {
            while (bin_allocator::class_sizes[c] < units * 8) ++c;
            index[units] = uint8_t(c);
        }
    }
};
constexpr class_table classes;

alignas(bin_allocator) unsigned char global_storage[sizeof(bin_allocator)];
bin_allocator* global_instance = nullptr;
timer_handle trim_handle{nullptr};

void destroy_global()
{
    rt::set_alloc_hooks(rt::default_alloc_hooks());
    if (global_instance) global_instance->~bin_allocator();
    global_instance = nullptr;
}

}  // namespace

void block_stack::push(void* block)
{
    for (;;) {
        const uint64_t count = __atomic_load_n(&top.count, __ATOMIC_ACQUIRE);
        const uint64_t first = __atomic_load_n(&top.first, __ATOMIC_ACQUIRE);
        *static_cast<uint64_t*>(block) = first;
        const uint64_t next_count = ((count >> 16) + 1) << 16 | ((count + 1) & 0xFFFF);
        const word128 expected = word128(count) << 64 | first;
        const word128 desired = word128(next_count) << 64 | reinterpret_cast<uintptr_t>(block);
        if (swap_head(&top, expected, desired)) return;
    }
}

void* block_stack::pop()
{
    for (;;) {
        const uint64_t count = __atomic_load_n(&top.count, __ATOMIC_ACQUIRE);
        const uint64_t first = __atomic_load_n(&top.first, __ATOMIC_ACQUIRE);
        if (first == 0) return nullptr;
        // The block may have been taken by another processor meanwhile; the
        // sequence in the head then makes the swap fail and the read is retried.
        const uint64_t next = __atomic_load_n(reinterpret_cast<uint64_t*>(first), __ATOMIC_RELAXED);
        const uint64_t next_count = ((count >> 16) + 1) << 16 | ((count - 1) & 0xFFFF);
        const word128 expected = word128(count) << 64 | first;
        const word128 desired = word128(next_count) << 64 | next;
        if (swap_head(&top, expected, desired)) return reinterpret_cast<void*>(first);
    }
}

uint16_t block_stack::depth() const
{
    return uint16_t(__atomic_load_n(&top.count, __ATOMIC_RELAXED) & 0xFFFF);
}

void* slist_allocator::alloc(size_t, uintptr_t, uint32_t& tag)
{
    if (void* block = list.pop()) {
        tag = class_size >= 24 ? *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + 16) : 0;
        count(hits);
        return block;
    }
    tag = 0;
    count(misses);
    return rt::nonpaged_alloc(&rt::global_pool_stats, round16(class_size));
}

void slist_allocator::free(void* block, uint32_t tag)
{
    if (list.depth() >= max_cached) {
        rt::nonpaged_free(&rt::global_pool_stats, block);
        return;
    }
    if (class_size >= 24) *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + 16) = tag;
    list.push(block);
}

void slist_allocator::release_all()
{
    while (void* block = list.pop()) rt::nonpaged_free(&rt::global_pool_stats, block);
}

void slist_allocator::trim()
{
    const uint32_t d = list.depth();
    for (uint32_t i = 0; i < (d + 1) / 2; ++i) {
        void* block = list.pop();
        if (!block) break;
        rt::nonpaged_free(&rt::global_pool_stats, block);
    }
}

void slist_allocator::print_stats(tracer* list_out)
{
    trace_write(list_out, format("slist allocator %4?: ", class_size));
    print_hit_ratio(hit_count(), miss_count(), list_out);
}

void print_hit_ratio(uint64_t hits, uint64_t misses, tracer* list)
{
    const uint64_t all = hits + misses;
    const uint64_t r = all == 0 ? 0 : hits * 1000 / all;
    trace_write(list, format("%,.1?%%: success %?, failure %?\n", r, hits, misses));
}

bin_allocator::bin_allocator()
{
    for (uint32_t i = 0; i < bin_count; ++i) bins[i] = new (bin_storage[i]) slist_allocator(class_sizes[i]);
    for (auto& c : request_counters) c.store(0, std::memory_order_relaxed);
}

void* bin_allocator::alloc_from_bin(size_t total, uintptr_t argument)
{
    uint8_t* block;
    uint64_t owner = 0;
    if (total > largest_class) {
        block = static_cast<uint8_t*>(rt::nonpaged_alloc(&rt::global_pool_stats, total));
    } else {
        slist_allocator* b = bins[classes.index[(total + 7) / 8]];
        uint32_t tag = 0;
        block = static_cast<uint8_t*>(b->alloc(total, argument, tag));
        owner = reinterpret_cast<uintptr_t>(b) | (tag & 1);
    }
    if (!block) return nullptr;
    *reinterpret_cast<uint64_t*>(block) = owner;
    return block + header_size;
}

void* bin_allocator::alloc(size_t n, uintptr_t argument)
{
    if (n > SIZE_MAX - header_size) return nullptr;
    const size_t total = n + header_size;
    count(request_counters[total < largest_class ? total : largest_class]);
    if (void* p = alloc_from_bin(total, argument)) return p;
    release_all();   // the pool is short: give back what the caches hold and try once more
    return alloc_from_bin(total, argument);
}

void bin_allocator::free(void* p)
{
    if (!p) return;
    uint8_t* block = static_cast<uint8_t*>(p) - header_size;
    const uint64_t owner = *reinterpret_cast<uint64_t*>(block);
    if (owner < 2) {
        rt::nonpaged_free(&rt::global_pool_stats, block);
        return;
    }
    reinterpret_cast<slist_allocator*>(owner & ~uint64_t(1))->free(block, uint32_t(owner & 1));
}

void bin_allocator::release_all()
{
    for (slist_allocator* b : bins) b->release_all();
}

void bin_allocator::trim()
{
    for (slist_allocator* b : bins) b->trim();
}

void bin_allocator::print_stats(tracer* list)
{
    rt::nonpaged_alloc_stats(&rt::global_pool_stats, list);
    trace_write(list, format("bin_allocator usage (sz: usage; including %? bytes for a pointer):\n", header_size));
    for (uint32_t i = 0; i <= largest_class; ++i) {
        const uint64_t n = request_counters[i].load(std::memory_order_relaxed);
        if (n != 0) trace_write(list, format("%4?: %?\n", int32_t(i), n));
    }
    for (slist_allocator* b : bins) b->print_stats(list);
}

bin_allocator* global_bin_allocator() { return global_instance; }

void* bin_allocator_alloc_hook(size_t n) { return global_instance->alloc(n); }

void bin_allocator_free_hook(void* p) { global_instance->free(p); }

void bin_allocator_stats_hook(tracer* list) { global_instance->print_stats(list); }

void bin_allocator_construct()
{
    global_instance = new (global_storage) bin_allocator();
    rt::set_alloc_hooks({&bin_allocator_alloc_hook, &bin_allocator_free_hook, &bin_allocator_stats_hook});
    rt::atexit(&destroy_global);
    rt::atexit(&bin_allocator_release_all_bins);
}

void bin_allocator_trim_thunk()
{
    if (global_instance) global_instance->trim();
}

void bin_allocator_release_all_bins()
{
    if (global_instance) global_instance->release_all();
}

void bin_allocator_start_trim_timer(base_timer* slow)
{
    trim_handle.store(nullptr);
    rt::atexit(&bin_allocator_cancel_trim_timer);
    add_timer(slow, &trim_handle, &bin_allocator_trim_thunk, 1000, timer_fixed_delay);
}

void bin_allocator_cancel_trim_timer() { cancel_timer(&trim_handle, true); }

}  // namespace cl
