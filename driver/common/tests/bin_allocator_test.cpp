// bin_allocator_test.cpp: size classes, the block header, cache reuse with
// tags, statistics, trimming, pool exhaustion, the global hooks and several
// threads allocating at once.
#include "driver/common/bin_allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/packet/transfer_block.h"
#include "common/trace/tracer.h"
#include "driver/common/runtime.h"
#include "common/timer/passive_timer.h"
#include "platform/nt/clock.h"
#include "platform/nt/pool.h"

namespace {

// A trace sink that collects everything written to it in one string, so a test can search the
// printed statistics. Where a test attaches one to a tracer, it declares the sink first, so that
// the tracer is destroyed before it.
struct collect : cl::trace_base {
    std::string text;
    void write(std::string_view t, bool) override { text += t; }
    void flush(bool) override {}
};

// Reads the 8-byte word that starts 16 bytes before the caller's pointer. For a block of a size
// class it holds the address of the class's slist_allocator with a tag in bit 0; for a block taken
// straight from the pool it is 0.
uint64_t owner_word(void* p) { return *reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(p) - 16); }

// Masks the tag off the owner word to get the class. The result is null for a pool block, so it
// may only be dereferenced for requests of up to 4080 bytes.
const cl::slist_allocator* owner_bin(void* p)
{
    return reinterpret_cast<const cl::slist_allocator*>(owner_word(p) & ~uint64_t(1));
}

TEST(bin_allocator, size_classes_by_request)
{
    cl::bin_allocator a;
    // Each class is the smallest that holds the request plus the 16 header bytes: 8 + 16 = 24 fits
    // exactly, 9 + 16 = 25 moves up to 32, 17 + 16 = 33 moves up to 48, and 4080 + 16 = 4096 just
    // fills the largest.
    const std::pair<size_t, uint32_t> rows[] = {{0, 16},   {8, 24},    {9, 32},     {16, 32},  {17, 48},
                                                {100, 128}, {1000, 1024}, {2000, 2048}, {4080, 4096}};
    for (auto [n, cls] : rows) {
        void* p = a.alloc(n);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
        EXPECT_EQ(owner_bin(p)->size(), cls) << n;
        // Writes every requested byte, so a class too small for its request would be overrun here.
        std::memset(p, 0xA5, n);
        a.free(p);
    }
    // With its header this needs 4097 bytes, one more than the largest class holds.
    void* big = a.alloc(4081);
    EXPECT_EQ(owner_word(big), 0u);   // taken from the pool directly
    std::memset(big, 1, 4081);
    a.free(big);
    a.free(nullptr);
    a.release_all();
}

TEST(bin_allocator, a_released_block_comes_back_with_its_tag)
{
    cl::bin_allocator a;
    void* p = a.alloc(8);
    a.free(p);
    EXPECT_EQ(a.bin(1).cached_count(), 1);
    // 5 + 16 = 21 rounds up to 24, so a request of another size still gets the cached block. That
    // is the one hit; the first alloc(8) found the cache empty and is the one miss.
    void* q = a.alloc(5);   // the 24 class again
    EXPECT_EQ(q, p);
    EXPECT_EQ(owner_word(q) & 1, 0u);
    EXPECT_EQ(a.bin(1).hit_count(), 1u);
    EXPECT_EQ(a.bin(1).miss_count(), 1u);
    // A tag set on the block travels through the cache.
    *reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(q) - 16) |= 1;
    a.free(q);
    void* r = a.alloc(8);
    EXPECT_EQ(owner_word(r) & 1, 1u);
    a.free(r);
    a.release_all();
    EXPECT_EQ(a.bin(1).cached_count(), 0);
}

TEST(bin_allocator, statistics_switch_and_text)
{
    cl::bin_allocator a;
    collect out;
    cl::tracer list;
    cl::tracer_add(&list, &out);
    // Prints before any allocation: unused classes are listed too, with a ratio of 0.0%.
    a.print_stats(&list);
    EXPECT_NE(out.text.find("bin_allocator usage (sz: usage; including 16 bytes for a pointer):\n"
                            "slist allocator   16: 0.0%: success 0, failure 0\n"),
              std::string::npos);
    EXPECT_NE(out.text.find("slist allocator 4096: 0.0%: success 0, failure 0\n"), std::string::npos);

    // While the switch is off neither requests nor misses are counted, but the block is cached as
    // usual. The three allocations after it therefore all hit, which gives 3 successes, 0 failures
    // and 100.0%.
    cl::alloc_statistics = false;
    a.free(a.alloc(40));
    // Requests are counted by their size with the header, 40 + 16 = 56, not by the size of the
    // class that serves them, which is 64 (bin 4).
    EXPECT_EQ(a.requests(56), 0u);
    EXPECT_EQ(a.bin(4).miss_count(), 0u);
    // The switch is global to all allocators, so it must be on again for the tests that follow and
    // count hits and misses.
    cl::alloc_statistics = true;
    for (int i = 0; i < 3; ++i) a.free(a.alloc(40));
    EXPECT_EQ(a.requests(56), 3u);
    out.text.clear();
    a.print_stats(&list);
    EXPECT_NE(out.text.find("  56: 3\n"), std::string::npos);
    EXPECT_NE(out.text.find("slist allocator   64: 100.0%: success 3, failure 0\n"), std::string::npos);
    // Blocks that leave the cache other than to a caller are no hits.
    a.trim();
    a.release_all();
    EXPECT_EQ(a.bin(4).hit_count(), 3u);
    EXPECT_EQ(a.bin(4).miss_count(), 0u);
}

TEST(print_hit_ratio, tenths_of_a_percent)
{
    collect out;
    cl::tracer list;
    cl::tracer_add(&list, &out);
    // 987 of 1000 lookups gives 98.7%. The call with two zeros has no lookups to divide by and
    // must print 0.0%.
    cl::print_hit_ratio(987, 13, &list);
    cl::print_hit_ratio(0, 0, &list);
    cl::print_hit_ratio(5, 0, &list);
    EXPECT_EQ(out.text, "98.7%: success 987, failure 13\n0.0%: success 0, failure 0\n100.0%: success 5, failure 0\n");
}

TEST(bin_allocator, trim_halves_an_idle_cache)
{
    cl::bin_allocator a;
    std::vector<void*> blocks;
    // All nine blocks are held at once before any is freed; freeing each at once would reuse a
    // single block and leave only one in the cache.
    for (int i = 0; i < 9; ++i) blocks.push_back(a.alloc(200));
    for (void* p : blocks) a.free(p);
    cl::slist_allocator& b = a.bin(11);   // the 224 class: 200 bytes and the header
    // Each trim keeps half of the cached blocks, rounded down: 9, 4, 2, 1, 0. The count is checked
    // before the trim, so the first value is the untrimmed cache, and the last round trims an
    // empty one.
    const uint16_t expect[] = {9, 4, 2, 1, 0, 0};
    for (uint16_t d : expect) {
        EXPECT_EQ(b.cached_count(), d);
        a.trim();
    }
}

TEST(bin_allocator, a_class_caches_at_most_32767_blocks)
{
    cl::bin_allocator a;
    const uint32_t extra = 10;
    std::vector<void*> blocks;
    for (uint32_t i = 0; i < cl::slist_allocator::max_cached + extra; ++i) blocks.push_back(a.alloc(0));
    // Taken while every block is out, so the later pool counts can be given as differences from
    // it, whatever else the pool holds.
    const uint64_t held = nt::query_pool_usage().blocks;
    for (void* p : blocks) a.free(p);
    EXPECT_EQ(a.bin(0).cached_count(), cl::slist_allocator::max_cached);
    EXPECT_EQ(nt::query_pool_usage().blocks, held - extra);   // the rest went back to the pool
    // Refills only the first max_cached entries, all from the cache. The last 10 entries still
    // point to blocks already freed, so the loop that frees them again must stop at the same
    // bound.
    for (uint32_t i = 0; i < cl::slist_allocator::max_cached; ++i) blocks[i] = a.alloc(0);
    EXPECT_EQ(a.bin(0).cached_count(), 0);
    EXPECT_EQ(a.bin(0).hit_count(), cl::slist_allocator::max_cached);
    for (uint32_t i = 0; i < cl::slist_allocator::max_cached; ++i) a.free(blocks[i]);
    a.release_all();
    EXPECT_EQ(nt::query_pool_usage().blocks, held - extra - cl::slist_allocator::max_cached);
}

TEST(bin_allocator, pool_exhaustion_empties_the_caches_and_retries)
{
    cl::bin_allocator a;
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(a.alloc(500));
    for (void* p : blocks) a.free(p);
    EXPECT_EQ(a.bin(17).cached_count(), 4);   // 640 class

    // Refuses every pool request and counts how often it was asked.
    struct fail_all : nt::pool_faults {
        int asked = 0;
        bool fail(nt::pool_type, size_t, uint32_t) override { ++asked; return true; }
    } faults;
    nt::pool_faults* previous = nt::set_pool_faults(&faults);
    void* p = a.alloc(50);   // 80 class: empty, the pool refuses
    // The previous faults go back before the checks, since the installed object is a local of this
    // test.
    nt::set_pool_faults(previous);
    EXPECT_EQ(p, nullptr);
    EXPECT_GT(faults.asked, 0);
    EXPECT_EQ(a.bin(17).cached_count(), 0);   // given back before the retry
}

// A size that no block can hold is refused, not wrapped into a small block.
TEST(bin_allocator, sizes_past_the_pool_are_refused)
{
    cl::bin_allocator a;
    // Adding the 16 header bytes wraps the first two sizes to 15 and 0, which would look like
    // small requests. The other three stay just below 2^64.
    const size_t rows[] = {SIZE_MAX, SIZE_MAX - 15, SIZE_MAX - 16, SIZE_MAX - 40, SIZE_MAX - 47};
    for (size_t n : rows) EXPECT_EQ(a.alloc(n), nullptr) << n;
    void* p = a.alloc(100);   // and the allocator goes on serving
    ASSERT_NE(p, nullptr);
    a.free(p);
    a.release_all();
}

TEST(bin_allocator, threads_share_the_caches)
{
    cl::bin_allocator a;
    std::atomic<uint64_t> allocations{0};
    // Each thread fills its blocks with its own seed, 1 to 4, and checks the pattern before most
    // frees, so a block handed to two threads at once shows up as a foreign byte.
    auto work = [&a, &allocations](int seed) {
        std::vector<std::pair<uint8_t*, size_t>> held;
        uint32_t r = uint32_t(seed) * 2654435761u;
        for (int i = 0; i < 20000; ++i) {
            r = r * 1103515245u + 12345u;
            // Allocates on about two of three draws while fewer than 64 blocks are held, otherwise
            // frees the newest, so the caches see a mix of both.
            if (held.size() < 64 && (r >> 16) % 3 != 0) {
                // 64 to 1600 bytes, at most 1616 with the header. No request goes past the classes
                // straight to the pool, which the sum of hits and misses at the end relies on.
                const size_t n = 64 + (r >> 8) % 1537;
                auto* p = static_cast<uint8_t*>(a.alloc(n));
                ASSERT_NE(p, nullptr);
                ++allocations;
                std::memset(p, seed, n);
                held.push_back({p, n});
            } else if (!held.empty()) {
                auto [p, n] = held.back();
                held.pop_back();
                for (size_t k = 0; k < n; k += 97) ASSERT_EQ(p[k], uint8_t(seed));   // nobody else wrote here
                a.free(p);
            }
        }
        for (auto [p, n] : held) a.free(p);
    };
    std::vector<std::thread> threads;
    for (int t = 1; t <= 4; ++t) threads.emplace_back(work, t);
    for (auto& t : threads) t.join();
    // Every allocation was a hit or a miss of its class, whichever
    // processor's list served it.
    uint64_t served = 0;
    for (uint32_t i = 0; i < cl::bin_allocator::bin_count; ++i) served += a.bin(i).hit_count() + a.bin(i).miss_count();
    EXPECT_EQ(served, allocations.load());
    a.release_all();
}

TEST(bin_allocator, global_instance_takes_the_hooks_until_exit)
{
    cl::bin_allocator_construct();
    EXPECT_EQ(rt::current_alloc_hooks().alloc, &cl::bin_allocator_alloc_hook);
    void* p = rt::kernel_new(100);
    // 100 + 16 = 116 bytes, served by the 128 class (bin 8); the statistics below list the request
    // as 116.
    EXPECT_EQ(owner_bin(p)->size(), 128u);
    rt::kernel_delete(p);
    EXPECT_EQ(cl::global_bin_allocator()->bin(8).cached_count(), 1);
    collect out;
    cl::tracer list;
    cl::tracer_add(&list, &out);
    rt::kernel_alloc_stats(&list);
    EXPECT_NE(out.text.find(" 116: 1\n"), std::string::npos);
    rt::run_exit_callbacks();   // releases every cached block, then puts the default hooks back
    EXPECT_EQ(rt::current_alloc_hooks().alloc, rt::default_alloc_hooks().alloc);
    EXPECT_EQ(cl::global_bin_allocator(), nullptr);
}

// Sums the cached blocks over all classes, so a test can see a block come back without knowing its
// class.
uint32_t cached_blocks(cl::bin_allocator& a)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < cl::bin_allocator::bin_count; ++i) n += a.bin(i).cached_count();
    return n;
}

// In the driver a packet block is memory of the driver like any other: it
// comes from the size-class allocator and goes back to its cache.
TEST(bin_allocator, transfer_blocks_of_the_driver_come_from_it)
{
    static const rt::init_fn statics[] = {cl::bin_allocator_construct};
    // Constructs the global allocator through the driver's static initializers, so its hooks are
    // in place before the packet block is allocated.
    rt::set_init_tables({{}, statics, {}, {}});
    ASSERT_TRUE(rt::run_static_initializers());
    cl::bin_allocator& a = *cl::global_bin_allocator();
    cl::transfer_block* b = cl::transfer_block_new(54, 1, 288, 0);
    ASSERT_NE(b, nullptr);
    const uint64_t total = cl::transfer_block_header_size() + 16 + 64 + 288;
    // The second 16 is the allocator's own header. One request of the full sum shows that the
    // block was a single allocation.
    EXPECT_EQ(a.requests(uint32_t(total + 16)), 1u);
    const uint32_t cached = cached_blocks(a);
    EXPECT_EQ(b->release(), 0);
    EXPECT_EQ(cached_blocks(a), cached + 1);   // back in its size class
    rt::run_exit_callbacks();
    // Clears the tables so that a later run of the initializers does not construct the allocator
    // again.
    rt::set_init_tables({});
}

TEST(bin_allocator, trim_job_halves_the_caches_every_second)
{
    // Declared before the timer, so it is destroyed after it.
    nt::fake_clock clock;
    cl::passive_timer slow("slow");
    slow.start_thread();
    slow.shutdown(0);   // the thread is in its loop
    cl::bin_allocator_construct();
    cl::bin_allocator_start_trim_timer(&slow);
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(rt::kernel_new(30));
    for (void* p : blocks) rt::kernel_delete(p);
    cl::slist_allocator& b = cl::global_bin_allocator()->bin(3);   // the 48 class
    EXPECT_EQ(b.cached_count(), 8);
    // Starts at 4, not 8, because each round advances the clock by a second before it checks. The
    // shutdown(0) calls only wait here: the timer goes on running the trim job in the next rounds.
    const uint16_t expect[] = {4, 2, 1, 0};
    for (uint16_t d : expect) {
        clock.advance_ms(1000);
        slow.shutdown(0);   // the jobs due by now have run
        EXPECT_EQ(b.cached_count(), d);
    }
    rt::run_exit_callbacks();   // cancels the job, empties the caches, restores the hooks
    EXPECT_EQ(cl::global_bin_allocator(), nullptr);
}

}  // namespace
