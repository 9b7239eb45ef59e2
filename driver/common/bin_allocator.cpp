// bin_allocator.cpp: the size-class caches, the bin allocator, its global
// instance with the allocation hooks, the trim job and the statistics text.
#include "driver/common/bin_allocator.h"

#include <new>

#include "common/format/format.h"
#include "common/trace/tracer.h"
#include "driver/common/runtime.h"
#include "platform/nt/irql.h"

namespace cl {

std::atomic<bool> alloc_statistics{true};

namespace {

// One 16-byte compare-and-swap of a list head {first, count}: true when the
// head held the expected pair and now holds the new one; otherwise the pair
// it held is returned in first and count. No lock is taken: the processor's
// own 16-byte instruction does it, as the kernel's interlocked lists do.
inline bool swap_head(void* at, uint64_t& first, uint64_t& count, uint64_t new_first, uint64_t new_count) noexcept
{
#if defined(__x86_64__)
    bool swapped;
    asm volatile("lock cmpxchg16b %1"
                 : "=@ccz"(swapped), "+m"(*static_cast<unsigned __int128*>(at)), "+a"(first), "+d"(count)
                 : "b"(new_first), "c"(new_count)
                 : "memory");
    return swapped;
#else
    using word128 = unsigned __int128;
    word128 expected = word128(count) << 64 | first;
    const word128 desired = word128(new_count) << 64 | new_first;
    const bool swapped = __atomic_compare_exchange_n(static_cast<word128*>(at), &expected, desired, false,
                                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    first = uint64_t(expected);
    count = uint64_t(expected >> 64);
    return swapped;
#endif
}

constexpr size_t round16(size_t n) { return (n + 15) & ~size_t(15); }

bool counting() noexcept { return alloc_statistics.load(std::memory_order_relaxed); }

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

// The two halves are read one at a time; a torn pair only makes the swap
// fail, which hands back the current pair for the next try.
void block_stack::push(void* block) noexcept
{
    uint64_t count = __atomic_load_n(&top.count, __ATOMIC_ACQUIRE);
    uint64_t first = __atomic_load_n(&top.first, __ATOMIC_ACQUIRE);
    for (;;) {
        *static_cast<uint64_t*>(block) = first;
        const uint64_t next_count = ((count >> 16) + 1) << 16 | ((count + 1) & 0xFFFF);
        if (swap_head(&top, first, count, reinterpret_cast<uintptr_t>(block), next_count)) return;
    }
}

void* block_stack::pop() noexcept
{
    uint64_t count = __atomic_load_n(&top.count, __ATOMIC_ACQUIRE);
    uint64_t first = __atomic_load_n(&top.first, __ATOMIC_ACQUIRE);
    for (;;) {
        if (first == 0) return nullptr;
        // The block may have been taken by another processor meanwhile; the
        // sequence in the head then makes the swap fail and the read is retried.
        const uint64_t next = __atomic_load_n(reinterpret_cast<uint64_t*>(first), __ATOMIC_RELAXED);
        const uint64_t next_count = ((count >> 16) + 1) << 16 | ((count - 1) & 0xFFFF);
        if (swap_head(&top, first, count, next, next_count)) return reinterpret_cast<void*>(first);
    }
}

uint16_t block_stack::depth() const noexcept
{
    return uint16_t(__atomic_load_n(&top.count, __ATOMIC_RELAXED) & 0xFFFF);
}

uint64_t block_stack::pops() const noexcept
{
    const uint64_t count = __atomic_load_n(&top.count, __ATOMIC_ACQUIRE);
    return ((count >> 16) - (count & 0xFFFF)) / 2;   // (pushes + pops - (pushes - pops)) / 2
}

uint32_t processor_copy() noexcept { return nt::current_processor_number() % processor_copies; }

namespace {
// The share of max_cached that processor list i may hold: together exactly
// max_cached.
constexpr uint16_t list_limit(uint32_t i)
{
    return uint16_t(slist_allocator::max_cached / processor_copies +
                    (i < slist_allocator::max_cached % processor_copies ? 1 : 0));
}
}  // namespace

template <uint32_t Count>
void per_cpu_counters<Count>::add(uint32_t processor, uint32_t i) noexcept
{
    copies[processor].value[i].fetch_add(1, std::memory_order_relaxed);
}

template <uint32_t Count>
uint64_t per_cpu_counters<Count>::sum(uint32_t i) const noexcept
{
    uint64_t n = 0;
    for (const copy& c : copies) n += c.value[i].load(std::memory_order_relaxed);
    return n;
}

template class per_cpu_counters<bin_allocator::largest_class + 1>;

void* slist_allocator::take(uint32_t first) noexcept
{
    for (uint32_t k = 0; k < processor_copies; ++k)
        if (void* block = caches[(first + k) % processor_copies].list.pop()) return block;
    return nullptr;
}

void* slist_allocator::alloc(size_t, uintptr_t, uint32_t& tag) { return alloc_on(processor_copy(), tag); }

void* slist_allocator::alloc_on(uint32_t me, uint32_t& tag) noexcept
{
    if (void* block = take(me)) {
        tag = class_size >= 24 ? *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + 16) : 0;
        if (!counting()) pops_not_hits.fetch_add(1, std::memory_order_release);   // the pop counts no hit
        return block;
    }
    tag = 0;
    if (counting()) caches[me].misses.fetch_add(1, std::memory_order_relaxed);
    return rt::nonpaged_alloc(&rt::global_pool_stats, round16(class_size));
}

void slist_allocator::free(void* block, uint32_t tag) { free_on(processor_copy(), block, tag); }

void slist_allocator::free_on(uint32_t me, void* block, uint32_t tag) noexcept
{
    for (uint32_t k = 0; k < processor_copies; ++k) {
        const uint32_t i = (me + k) % processor_copies;
        if (caches[i].list.depth() >= list_limit(i)) continue;
        if (class_size >= 24) *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(block) + 16) = tag;
        caches[i].list.push(block);
        return;
    }
    rt::nonpaged_free(&rt::global_pool_stats, block);   // the class holds max_cached blocks
}

void slist_allocator::release_all()
{
    for (processor_cache& c : caches)
        while (void* block = c.list.pop()) {
            pops_not_hits.fetch_add(1, std::memory_order_release);
            rt::nonpaged_free(&rt::global_pool_stats, block);
        }
}

void slist_allocator::trim()
{
    const uint32_t d = cached_count();
    const uint32_t me = processor_copy();
    for (uint32_t i = 0; i < (d + 1) / 2; ++i) {
        void* block = take(me);
        if (!block) break;
        pops_not_hits.fetch_add(1, std::memory_order_release);
        rt::nonpaged_free(&rt::global_pool_stats, block);
    }
}

uint16_t slist_allocator::cached_count()
{
    uint32_t d = 0;
    for (const processor_cache& c : caches) d += c.list.depth();
    return uint16_t(d);
}

uint64_t slist_allocator::hit_count() const
{
    // The pops that are no hits are read first: each of them was popped
    // before it was counted, so the sum below already holds it.
    const uint64_t not_hits = pops_not_hits.load(std::memory_order_acquire);
    uint64_t pops = 0;
    for (const processor_cache& c : caches) pops += c.list.pops();
    return pops > not_hits ? pops - not_hits : 0;
}

uint64_t slist_allocator::miss_count() const
{
    uint64_t n = 0;
    for (const processor_cache& c : caches) n += c.misses.load(std::memory_order_relaxed);
    return n;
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
}

void* bin_allocator::alloc_from_bin(size_t total, uintptr_t)
{
    return alloc_from_bin_on(processor_copy(), total);
}

// The bins take no argument in this build; the class size decides.
void* bin_allocator::alloc_from_bin_on(uint32_t processor, size_t total) noexcept
{
    uint8_t* block;
    uint64_t owner = 0;
    if (total > largest_class) {
        block = static_cast<uint8_t*>(rt::nonpaged_alloc(&rt::global_pool_stats, total));
    } else {
        slist_allocator* b = bins[classes.index[(total + 7) / 8]];
        uint32_t tag = 0;
        block = static_cast<uint8_t*>(b->alloc_on(processor, tag));
        owner = reinterpret_cast<uintptr_t>(b) | (tag & 1);
    }
    if (!block) return nullptr;
    *reinterpret_cast<uint64_t*>(block) = owner;
    return block + header_size;
}

void* bin_allocator::alloc(size_t n, uintptr_t)
{
    if (n > SIZE_MAX - header_size) return nullptr;
    const size_t total = n + header_size;
    const uint32_t processor = processor_copy();
    if (counting()) request_counters.add(processor, uint32_t(total < largest_class ? total : largest_class));
    if (void* p = alloc_from_bin_on(processor, total)) return p;
    release_all();   // the pool is short: give back what the caches hold and try once more
    return alloc_from_bin_on(processor, total);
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
    reinterpret_cast<slist_allocator*>(owner & ~uint64_t(1))->free_on(processor_copy(), block, uint32_t(owner & 1));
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
        const uint64_t n = request_counters.sum(i);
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
