// bin_allocator.h: the size-class allocator in front of the guarded pool
// allocator: 29 lock-free caches of free blocks from 16 to 4096 bytes (each
// an interlocked list per processor) that serve every operator new of the
// driver, with a trim job that halves idle caches every second and
// statistics of request sizes and hit rates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/timer/base_timer.h"

namespace cl {

class tracer;

// The interface of an allocator.
class allocator_base {
public:
    virtual void* alloc(size_t size, uintptr_t argument, uint32_t& tag) = 0;
    virtual void free(void* block, uint32_t tag) = 0;
    // Every cached block back to the pool.
    virtual void release_all() = 0;
    virtual void print_stats(tracer* list) = 0;
    // Half of the cached blocks back to the pool.
    virtual void trim() = 0;
    virtual uint16_t cached_count() = 0;

protected:
    ~allocator_base() = default;
};

// A lock-free stack of free blocks with its depth, of the kind the kernel's
// interlocked lists keep: pointer, depth and a sequence number in one
// 16-byte word, changed by one compare-and-swap so that a block popped and
// pushed again between a reader's two looks is noticed.
class block_stack {
public:
    void push(void* block) noexcept;
    void* pop() noexcept;
    uint16_t depth() const noexcept;
    // Blocks popped since the list was built: every push and pop advances
    // the sequence by one, and pushes less pops is the depth.
    uint64_t pops() const noexcept;

private:
    struct alignas(16) head {
        uint64_t first;   // address of the top block
        uint64_t count;   // depth in bits 0-15, sequence above
    };
    head top{0, 0};
};

// Every processor keeps its own copy of the caches and counters below, on
// cache lines of its own, so that the allocation path moves no line between
// processors. Processors beyond the number of copies share them (still
// correct: every list operation is interlocked and every add atomic).
inline constexpr uint32_t processor_copies = 16;
inline constexpr size_t cache_line = 64;
// The copy of the current processor.
uint32_t processor_copy() noexcept;

// Statistics counters with one copy per processor; a read sums the copies.
template <uint32_t Count>
class per_cpu_counters {
public:
    void add(uint32_t processor, uint32_t i) noexcept;
    uint64_t sum(uint32_t i) const noexcept;

private:
    struct alignas(cache_line) copy {
        std::atomic<uint64_t> value[Count]{};
    };
    copy copies[processor_copies];
};

// The cache of one size class. A cached block holds the list link in its
// first 8 bytes and, for classes of 24 bytes and more, its tag at offset 16.
// Blocks come from the pool in the class size rounded up to 16.
// The cache is one interlocked list per processor: a processor pops from and
// pushes to its own list, takes from the others' only when its own is empty
// and gives to them only when its own is full. The lists together hold at
// most max_cached blocks; trim and release_all work on all of them.
// Hits are not counted on the way: every pop of a list is an allocation
// served from the cache unless trim, release_all or an allocation with the
// statistics switch off made it, and those few are counted instead.
class alignas(cache_line) slist_allocator final : public allocator_base {
public:
    static constexpr uint16_t max_cached = 32767;
    explicit slist_allocator(uint32_t class_size) : class_size(class_size) {}

    void* alloc(size_t size, uintptr_t argument, uint32_t& tag) override;
    void free(void* block, uint32_t tag) override;
    void release_all() override;
    void print_stats(tracer* list) override;
    void trim() override;
    uint16_t cached_count() override;

    uint32_t size() const { return class_size; }
    uint64_t hit_count() const;
    uint64_t miss_count() const;

    // alloc and free for a caller that knows its processor's copy.
    void* alloc_on(uint32_t processor, uint32_t& tag) noexcept;
    void free_on(uint32_t processor, void* block, uint32_t tag) noexcept;

private:
    // One processor's list and its misses, on a line of their own.
    struct alignas(cache_line) processor_cache {
        block_stack list;
        std::atomic<uint64_t> misses{0};
    };
    // A block from the lists, the one of processor `first` tried first.
    void* take(uint32_t first) noexcept;

    uint32_t class_size;
    std::atomic<uint64_t> pops_not_hits{0};   // by trim, release_all and uncounted allocations
    processor_cache caches[processor_copies];
};

// Every block handed out is preceded by a 16-byte header whose first word is
// the owner: the bin's address with the tag in bit 0, or 0 for a block taken
// directly from the pool (above 4096 bytes with the header).
class bin_allocator {
public:
    static constexpr uint32_t bin_count = 29;
    static constexpr uint32_t header_size = 16;
    static constexpr uint32_t largest_class = 4096;
    static constexpr uint32_t class_sizes[bin_count] = {16,  24,  32,  48,   64,   80,   96,   112,  128,  160,
                                                        192, 224, 256, 320,  384,  448,  512,  640,  768,  896,
                                                        1024, 1280, 1536, 1792, 2048, 2560, 3072, 3584, 4096};

    bin_allocator();
    virtual ~bin_allocator() = default;
    bin_allocator(const bin_allocator&) = delete;
    bin_allocator& operator=(const bin_allocator&) = delete;

    // n bytes for the caller; on a failure every cache is emptied into the
    // pool and the request tried once more. Null when that fails too.
    virtual void* alloc(size_t n, uintptr_t argument = 0);
    virtual void free(void* p);
    virtual void release_all();
    virtual void print_stats(tracer* list);
    virtual void trim();
    // The block for a total size (header included), without the retry.
    void* alloc_from_bin(size_t total, uintptr_t argument = 0);

    slist_allocator& bin(uint32_t i) { return *bins[i]; }
    uint64_t requests(uint32_t total_size) const { return request_counters.sum(total_size); }

private:
    void* alloc_from_bin_on(uint32_t processor, size_t total) noexcept;

    alignas(slist_allocator) unsigned char bin_storage[bin_count][sizeof(slist_allocator)];
    slist_allocator* bins[bin_count];
    // By total size (header included), capped at 4096.
    per_cpu_counters<largest_class + 1> request_counters;
};

// The switch of the hit, miss and request counting of every instance
// (on at start; the "memstat" command turns it off and on).
extern std::atomic<bool> alloc_statistics;

// "98.7%: success 987, failure 13\n": the share of hits in tenths of a percent.
void print_hit_ratio(uint64_t hits, uint64_t misses, tracer* list);

// The global instance and the allocation hooks that work on it.
bin_allocator* global_bin_allocator();
void* bin_allocator_alloc_hook(size_t n);
void bin_allocator_free_hook(void* p);
void bin_allocator_stats_hook(tracer* list);

// Static initialisation and exit: builds the global instance and puts its
// hooks in (its destruction, registered with atexit, puts the default hooks
// back), and registers the release of every cached block as an exit step.
void bin_allocator_construct();
// Arms the trim job on the "slow" timer: every 1000 ms after the last run
// ends, and registers its cancellation.
void bin_allocator_start_trim_timer(base_timer* slow);
void bin_allocator_trim_thunk();
void bin_allocator_release_all_bins();
void bin_allocator_cancel_trim_timer();

}  // namespace cl
