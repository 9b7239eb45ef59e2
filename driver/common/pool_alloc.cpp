// pool_alloc.cpp: the guarded pool allocator and the allocation hooks. Each
// block carries its size, a front guard and a back guard, so that a release
// can tell a clean block from an overrun; the statistics also keep the set of
// live blocks, so that a second release is told from a first one without
// reading memory that may belong to someone else by then.
#include "driver/common/runtime.h"

#include <malloc.h>

#include <cstring>

#include "common/format/format_targets.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "platform/nt/address_table.h"

namespace rt {
namespace {
constexpr uint32_t front_guard = 0xfdfdfdfd;
constexpr uint8_t back_guard_byte = 0xfc;
constexpr size_t header_bytes = 16;
constexpr int pool_attempts = 33;
constexpr uint64_t page = 4096;

alloc_hooks hooks{simple_alloc, simple_free, simple_alloc_stats};

// The largest request whose pool size (n + 32) is representable.
constexpr size_t largest_request = SIZE_MAX - 32;
size_t pool_size(size_t n) noexcept { return n == 0 ? 33 : n + 32; }

enum class release_check { clean, back_trashed, front_trashed, not_live };

// Classifies a release and, unless the front guard is damaged or the block is
// not live, takes the block out of the live set; n is the recorded size.
// Called with the stats lock held.
release_check retire_block(pool_stats* stats, uint8_t* data, uint64_t& n) noexcept
{
    uint8_t* block = data - header_bytes;
    const uint64_t* size = stats->live.find(reinterpret_cast<uintptr_t>(data));
    if (!size)
        return release_check::not_live;
    n = *size;
    uint32_t front;
    std::memcpy(&front, block + 8, 4);
    if (front != front_guard)
        return release_check::front_trashed;   // stays live: released again once whole
    stats->live.erase(reinterpret_cast<uintptr_t>(data));
    static const uint8_t intact[4] = {back_guard_byte, back_guard_byte, back_guard_byte, back_guard_byte};
    return std::memcmp(data + n, intact, 4) == 0 ? release_check::clean : release_check::back_trashed;
}

// What a block counts for in "bytes allocated now".
uint64_t charged(uint64_t n) noexcept { return n > page ? (n + page - 1) / page * page : n; }

void raise_max(uint64_t& max, uint64_t now) noexcept
{
    if (now > max)
        max = now;
}
}  // namespace

namespace {
// The global statistics close their books, under their lock, when the
// image's static objects are destroyed (the image is unloaded, or the process
// ends), and are never destroyed themselves: a process may end while threads
// of the driver (a timer's job) still take and release blocks, and those
// then find closed books instead of a freed live set.
union lasting_stats {
    pool_stats stats;
    constexpr lasting_stats() : stats() {}
    ~lasting_stats()
    {
        cl::mutex_auto g(&stats.lock);
        stats.closed = true;
        stats.live.clear();
    }
};
constinit lasting_stats lasting;
}  // namespace

pool_stats& global_pool_stats = lasting.stats;
nt::pool_type current_pool_type = nt::pool_type::non_paged;
uint32_t current_pool_tag = default_pool_tag;

void set_alloc_hooks(const alloc_hooks& h) noexcept { hooks = h; }
alloc_hooks current_alloc_hooks() noexcept { return hooks; }
alloc_hooks default_alloc_hooks() noexcept { return {simple_alloc, simple_free, simple_alloc_stats}; }

void* kernel_new(size_t bytes) noexcept { return hooks.alloc(bytes); }
void kernel_delete(void* p) noexcept { hooks.free(p); }
void kernel_alloc_stats(cl::tracer* list) { hooks.stats(list); }

void* nonpaged_alloc(pool_stats* stats, size_t n) noexcept
{
    if (n > largest_request) {
        // No pool block can hold it: n + 32 would wrap to a small request.
        {
            cl::mutex_auto g(&stats->lock);
            ++stats->failed_allocations;
        }
        cl::t1format(&cl::error_tracer, "%? for %u bytes failed\n").add("nonpaged_alloc", n);
        return nullptr;
    }
    size_t s = pool_size(n);
    uint8_t* block = nullptr;
    for (int i = 0; i < pool_attempts && !block; ++i)
        block = static_cast<uint8_t*>(nt::allocate_pool_with_tag(current_pool_type, s, current_pool_tag));
    if (block) {
        cl::mutex_auto g(&stats->lock);
        if (stats->closed) {
            // No books after closing: the block is the pool's alone.
        } else if (stats->live.insert(reinterpret_cast<uintptr_t>(block + header_bytes), n)) {
            uint64_t r = charged(n);
            if (n > page) {
                stats->slack_now += r - n;
                raise_max(stats->slack_max, stats->slack_now);
            }
            stats->bytes_now += r;
            ++stats->held_now;
            stats->total_bytes += n;
            ++stats->total_allocations;
            raise_max(stats->bytes_max, stats->bytes_now);
            raise_max(stats->held_max, stats->held_now);
        } else {
            g.unlock();
            nt::free_pool_with_tag(block, current_pool_tag);   // no room to record it: as short as the pool
            block = nullptr;
        }
    }
    if (!block) {
        {
            cl::mutex_auto g(&stats->lock);
            ++stats->failed_allocations;
            stats->failed_bytes += s;
        }
        cl::t1format(&cl::error_tracer, "%? for %u bytes failed\n").add("nonpaged_alloc", s);
        return nullptr;
    }
    uint64_t size = n;
    std::memcpy(block, &size, 8);
    std::memcpy(block + 8, &front_guard, 4);
    std::memset(block + header_bytes + n, back_guard_byte, 4);
    std::memset(block + header_bytes, 0xce, n);
    return block + header_bytes;
}

void nonpaged_free(pool_stats* stats, void* p) noexcept
{
    if (!p)
        return;
    uint8_t* data = static_cast<uint8_t*>(p);
    uint64_t n = 0;
    release_check check;
    {
        cl::mutex_auto g(&stats->lock);
        if (stats->closed) {
            // Books closed: the pool itself still knows its live blocks and
            // stops on anything else.
            g.unlock();
            nt::free_pool_with_tag(data - header_bytes, current_pool_tag);
            return;
        }
        check = retire_block(stats, data, n);
        switch (check) {
        case release_check::not_live:
            // Released before (or never ours): its memory is not read, and
            // the count of held blocks is not touched a second time.
            trace_write_noflush(&cl::error_tracer, "double free\n");
            ++stats->trashed_signatures;
            return;
        case release_check::front_trashed:
            trace_write_noflush(&cl::error_tracer, "front signature trashed\n");
            ++stats->trashed_signatures;
            return;
        case release_check::back_trashed:
            trace_write_noflush(&cl::error_tracer, "back signature trashed\n");
            ++stats->trashed_signatures;
            break;
        case release_check::clean: {
            uint64_t r = charged(n);
            stats->bytes_now -= r;
            if (n > page)
                stats->slack_now -= r - n;
            break;
        }
        }
        --stats->held_now;
    }
    // A block with a damaged front guard stays where it is (and counted as
    // held) until it is released whole; an overrun block is still whole in
    // the pool's eyes and goes back like a clean one.
    uint8_t* block = data - header_bytes;
    std::memset(block, 0xfe, pool_size(n));
    nt::free_pool_with_tag(block, current_pool_tag);
}

void nonpaged_alloc_stats(pool_stats* stats, cl::tracer* list)
{
    std::string text;
    cl::basic_strformat<char>(text,
        "%? stats:\nbytes allocated now/max = %'u / %'u\nallocations held now/max = %'u / %'u\n"
        "bytes slack now/max = %'u / %'u\ntotal allocations = %'?\ntotal bytes allocated = %'?\n"
        "failed allocations = %'?\nfailed allocations bytes = %'?\ndelayed deallocations = %'?\n"
        "trashed signatures = %u\n\n")
        .add("nonpaged_alloc", stats->bytes_now, stats->bytes_max, stats->held_now, stats->held_max,
             stats->slack_now, stats->slack_max, stats->total_allocations, stats->total_bytes,
             stats->failed_allocations, stats->failed_bytes, uint64_t(0), stats->trashed_signatures);
    trace_write(list, text);
}

void* simple_alloc(size_t n) noexcept { return nonpaged_alloc(&global_pool_stats, n); }
void simple_free(void* p) noexcept { nonpaged_free(&global_pool_stats, p); }
void simple_alloc_stats(cl::tracer* list) { nonpaged_alloc_stats(&global_pool_stats, list); }

void heap_give_back() noexcept { malloc_trim(0); }

}  // namespace rt
