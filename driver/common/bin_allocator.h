// bin_allocator.h: the size-class allocator in front of the guarded pool
// allocator: 29 lock-free caches of free blocks from 16 to 4096 bytes that
// serve every operator new of the driver, with a trim job that halves idle
// caches every second and statistics of request sizes and hit rates.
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
    void push(void* block);
    void* pop();
    uint16_t depth() const;

private:
    struct alignas(16) head {
        uint64_t first;   // address of the top block
        uint64_t count;   // depth in bits 0-15, sequence above
    };
    head top{0, 0};
};

// The cache of one size class. A cached block holds the list link in its
// first 8 bytes and, for classes of 24 bytes and more, its tag at offset 16.
// Blocks come from the pool in the class size rounded up to 16.
class slist_allocator final : public allocator_base {
public:
    static constexpr uint16_t max_cached = 32767;
    explicit slist_allocator(uint32_t class_size) : class_size(class_size) {}

    void* alloc(size_t size, uintptr_t argument, uint32_t& tag) override;
    void free(void* block, uint32_t tag) override;
    void release_all() override;
    void print_stats(tracer* list) override;
    void trim() override;
    uint16_t cached_count() override { return list.depth(); }

    uint32_t size() const { return class_size; }
    uint64_t hit_count() const { return hits.load(std::memory_order_relaxed); }
    uint64_t miss_count() const { return misses.load(std::memory_order_relaxed); }

private:
    block_stack list;
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
    uint32_t class_size;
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
    uint64_t requests(uint32_t total_size) const { return request_counters[total_size].load(std::memory_order_relaxed); }

private:
    alignas(16) unsigned char bin_storage[bin_count][sizeof(slist_allocator)];
    slist_allocator* bins[bin_count];
    std::atomic<uint64_t> request_counters[largest_class + 1];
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
